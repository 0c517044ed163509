#include "interaction/wait_loop.h"

#include "common/common.h"
#include "machine/machine.h"
#include "sequencer/scheduler.h"
#include "textui/text_panels.h"
#include "visual/note_list.h"
#include "visual/visualizer.h"

namespace interaction {

namespace {

[[noreturn]] void endSong(common::PlayOutcome outcome) {
  throw common::AbortTrap{outcome};
}

void changeTempo(int16_t offset) {
  common::tempoOffset = offset;
  sequencer::applyTempo();
  textui::drawNumbersColumn();
}

}  // namespace

int16_t pollKey() {
  return machine::readKey();
}

void handleKey(int16_t key) {
  switch (key) {
    case 0x08:  // Backspace
      textui::clearMessage();
      endSong(common::kOutcomePrevious);
    case 0x0D:  // Return
      textui::clearMessage();
      endSong(common::kOutcomeSame);
    case 0x1B:  // Escape
      textui::clearMessage();
      endSong(common::kOutcomeEscape);
    case 'q':
    case 'Q':
      endSong(common::kOutcomeQuit);
    case '+':
      changeTempo(static_cast<int16_t>(common::tempoOffset + 20));
      break;
    case '-':
      changeTempo(static_cast<int16_t>(common::tempoOffset - 20));
      break;
    case '=':
      changeTempo(0);
      break;
    default:
      break;
  }
}

void waitForEventTime(const common::TrackState& track) {
  const int16_t entryCount = visual::activeNoteCount();
  if (track.eventTime <= machine::readTickCount()) return;
  for (;;) {
    visual::visualStep(entryCount);
    handleKey(pollKey());
    if (track.eventTime <= machine::readTickCount()) return;
    machine::waitForTickOrInput(track.eventTime);
  }
}

}  // namespace interaction
