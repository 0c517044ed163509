#include "driver/driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "interaction/wait_loop.h"
#include "machine/machine.h"
#include "sequencer/event_output.h"
#include "sequencer/loop_points.h"
#include "song/song_playback.h"
#include "textui/screen.h"

namespace driver {

bool copyProgramPath(const char* argv0) {
  const char* path = machine::executablePath();
  if (path == nullptr && argv0 != nullptr) {
    path = copyNameText(argv0);
    if (path == nullptr) return false;
  }
  common::programPath = path != nullptr ? path : "";
  return true;
}

void breakTrap() {
  machine::stopTickTimer();
  sequencer::sendResetMessages();
  textui::restoreScreen();
  machine::endProgram(130);
}

// Linux has no critical-error prompt to silence: a failing open simply fails,
// so the break trap is the only one to install.
void installTraps() {
  machine::setBreakHandler(breakTrap);
  // Ctrl-Z pauses the song (silence, its clock still) before the stop.
  machine::setSuspendHandlers(interaction::suspendPause, interaction::suspendResume);
}

namespace {

constexpr uint64_t kShortestPassNs = 1'000'000'000;

// Waits until clock time `until` between two passes of a repeat, so that a
// list of short songs (or of files that do not play) never spins. Returns
// true when q or Q asks for the end; other keys have no song to act on.
bool restBeforePass(uint64_t until) {
  while (machine::nowNs() < until) {
    machine::waitForTimeOrInput(until);
    const int16_t key = machine::readKey();
    if (key == 'q' || key == 'Q') return true;
  }
  return false;
}

}  // namespace

void runFileLoop(int argc, char** argv, char** typed, RepeatMode repeat) {
  const int count = argc - 1;
  int position = 1;
  // One song again and again: a song with a loop plays its loop for ever;
  // otherwise each song's loop plays as the render asks (set for each list).
  sequencer::setLoopJumps(repeat == RepeatMode::One ? sequencer::kEndlessLoop : 0);
  // A pass is one play of the song (One) or of the list (All).
  uint64_t passStartNs = machine::nowNs();
  while (position < argc) {
    common::toUpperAscii(argv[position]);
    if (repeat == RepeatMode::One) passStartNs = machine::nowNs();
    const common::PlayOutcome outcome =
        song::playSong(typed[position], argv[position], position, count);
    if (outcome == common::kOutcomeQuit) break;
    bool newPass = false;
    if (outcome == common::kOutcomeNext && song::lastSongPlayedThrough() &&
        repeat == RepeatMode::One) {
      newPass = true;  // the same song again
    } else {
      if (outcome == common::kOutcomeSame) {
        position -= 1;
      } else if (outcome == common::kOutcomePrevious) {
        position -= 2;
        if (position < 0) position = 0;
      }
      position += 1;
      if (position >= argc && repeat == RepeatMode::All) {
        position = 1;
        newPass = true;
      }
    }
    if (newPass) {
      if (restBeforePass(passStartNs + kShortestPassNs)) break;
      passStartNs = machine::nowNs();
    }
  }
}

}  // namespace driver
