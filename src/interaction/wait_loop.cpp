#include "interaction/wait_loop.h"

#include "common/common.h"
#include "machine/machine.h"
#include "sequencer/event_output.h"
#include "sequencer/scheduler.h"
#include "sequencer/song_map.h"
#include "textui/screen.h"
#include "textui/text_panels.h"
#include "visual/graphics.h"
#include "visual/note_list.h"
#include "visual/visualizer.h"

namespace interaction {

namespace {

[[noreturn]] void endSong(common::PlayOutcome outcome) {
  throw common::AbortTrap{outcome};
}

// The pause is the tick timer's (machine::tickTimerPaused()): the song's
// clock stands still exactly while it holds.
struct PlaybackState {
  bool pausedBySuspend = false;
  bool seekWanted = false;
  int32_t seekSeconds = 0;
  // The title shows the elapsed time; it is looked at again from this tick
  // (the next whole second of song time) and no sooner than a second of
  // clock time after it last changed.
  uint32_t nextTitleTick = 0;
  uint64_t lastTitleNs = 0;
  bool titleShown = false;
  uint32_t shownElapsed = 0;
  uint32_t shownTotal = 0;
};
PlaybackState playback;

constexpr uint64_t kSecondNs = 1'000'000'000;

bool paused() {
  return machine::tickTimerPaused();
}

void pausePlayback() {
  if (paused() || !machine::tickTimerStarted()) return;
  sequencer::silenceSoundedChannels();
  machine::pauseTickTimer();
}

void resumePlayback() {
  machine::resumeTickTimer();
}

void requestSeek(int32_t seconds) {
  playback.seekWanted = true;
  playback.seekSeconds += seconds;
}

// Puts the song's time in the title when its whole seconds have changed.
void refreshSongTime(uint32_t tick, bool force) {
  if (!force && tick < playback.nextTitleTick) return;
  const uint64_t now = machine::nowNs();
  if (!force && playback.titleShown && now - playback.lastTitleNs < kSecondNs) {
    // Too soon after the last one: the next try comes when the second is
    // over (song time runs with the clock), never at once again.
    const uint64_t rest = kSecondNs - (now - playback.lastTitleNs);
    const uint32_t later = sequencer::tickAtSongTime(sequencer::songTimeNs(tick) + rest);
    playback.nextTitleTick = later > tick ? later : tick + 1;
    return;
  }
  const uint64_t elapsedNs = sequencer::songTimeNs(tick);
  const auto elapsed = static_cast<uint32_t>(elapsedNs / kSecondNs);
  const auto total =
      static_cast<uint32_t>(sequencer::songTimeNs(sequencer::songEndTick()) / kSecondNs);
  playback.nextTitleTick = sequencer::tickAtSongTime((elapsed + 1ull) * kSecondNs);
  if (playback.titleShown && elapsed == playback.shownElapsed && total == playback.shownTotal) {
    return;
  }
  textui::showSongTime(elapsed, total);
  playback.titleShown = true;
  playback.shownElapsed = elapsed;
  playback.shownTotal = total;
  playback.lastTitleNs = now;
}

// Waits for keys while paused; returns when playing on or a seek is asked.
void waitWhilePaused() {
  while (paused() && !playback.seekWanted) {
    if (!machine::keysCanCome()) {
      resumePlayback();  // nothing could ever end the pause
      break;
    }
    machine::waitForInput();
    handleKey(pollKey());
  }
}

// The bound's rewrite never moves the offset past where the key started or
// meant to go: with a song's own tempo beyond the bounds, "+" at 1,200 BPM
// would otherwise set -600 and leave the next song at 1 BPM.
void changeTempo(int16_t offset) {
  const int16_t before = common::tempoOffset;
  common::tempoOffset = offset;
  sequencer::applyTempo();
  const int16_t low = offset < before ? offset : before;
  const int16_t high = offset < before ? before : offset;
  if (common::tempoOffset < low || common::tempoOffset > high) {
    common::tempoOffset = offset == 0 ? int16_t{0} : common::tempoOffset < low ? low : high;
    sequencer::applySongTempo();
  }
  textui::drawNumbersColumn();
}

void changePeriodOffset(int16_t offset) {
  common::visualSettings.periodOffset = offset;
  machine::computeDecayPeriod(common::division);
  textui::drawNumbersColumn();
}

// Rows 0 and 1 of the numbers column, in the current text attribute.
void refreshNumberRows() {
  // Written after every sweep of the pool, so without printf.
  char row[32] = "g=";
  char* at = common::putLeftAligned(row + 2, common::visualSettings.trailGain, 4);
  *at++ = 'b';
  *at++ = 'l';
  *at++ = '=';
  common::putLeftAligned(at, visual::trailLength(), 3);
  textui::putText(68, 0, row);
  at = common::putLeftAligned(row + 2, common::visualSettings.releaseLength, 4);
  row[0] = 's';
  *at++ = 'v';
  *at++ = 'c';
  *at++ = '=';
  common::putLeftAligned(at, visual::activeNoteCount(), 3);
  textui::putText(68, 1, row);
}

}  // namespace

int16_t pollKey() {
  return machine::readKey();
}

void handleKey(int16_t key) {
  common::VisualSettings& s = common::visualSettings;
  switch (key) {
    case 0x08:  // Backspace
      textui::clearMessage();
      endSong(common::kOutcomePrevious);
    case 0x09:  // Tab
      common::playerFlags ^= common::kFlagTextLayerShown;
      if ((common::playerFlags & common::kFlagTextLayerShown) != 0) {
        textui::showTextLayer();
      } else {
        textui::hideTextLayer();
      }
      break;
    case 0x0D:  // Return
      textui::clearMessage();
      endSong(common::kOutcomeSame);
    case 0x1B:  // Escape
      textui::clearMessage();
      endSong(common::kOutcomeEscape);
    case ' ':
      if (paused()) {
        resumePlayback();
      } else {
        pausePlayback();
      }
      break;
    case machine::kKeyRight:
      requestSeek(5);
      break;
    case machine::kKeyLeft:
      requestSeek(-5);
      break;
    case machine::kKeyPageDown:
      requestSeek(30);
      break;
    case machine::kKeyPageUp:
      requestSeek(-30);
      break;
    case '+':
      changeTempo(static_cast<int16_t>(common::tempoOffset + 20));
      break;
    case '-':
      changeTempo(static_cast<int16_t>(common::tempoOffset - 20));
      break;
    case '=':
      changeTempo(0);
      break;
    case '.':
    case 'D':
      if (s.decayStep < 15) ++s.decayStep;
      textui::drawNumbersColumn();
      break;
    case '0':
    case 'd':
      if (s.decayStep > 1) --s.decayStep;
      textui::drawNumbersColumn();
      break;
    case '1':
    case 'm':
      changePeriodOffset(s.periodOffset > -10 ? static_cast<int16_t>(s.periodOffset - 1)
                                              : s.periodOffset);
      break;
    case '3':
    case 'M':
      changePeriodOffset(static_cast<int16_t>(s.periodOffset + 1));
      break;
    case '4':
    case 's':
      if (s.releaseLength > 1) --s.releaseLength;
      break;
    case '6':
    case 'S':
      if (s.releaseLength < 15) ++s.releaseLength;
      break;
    case '7':
    case 'g':
      if (s.trailGain > 1) --s.trailGain;
      break;
    case '9':
    case 'G':
      if (s.trailGain < 15) ++s.trailGain;
      break;
    case 'q':
    case 'Q':
      endSong(common::kOutcomeQuit);
    case 'i':
      common::playerFlags ^= common::kFlagPanelShown;
      if ((common::playerFlags & common::kFlagPanelShown) != 0) {
        textui::drawChannelPanel();
      } else {
        textui::clearChannelPanel();
      }
      break;
    default:
      break;
  }
}

int32_t takeSeek() {
  const int32_t seconds = playback.seekSeconds;
  playback.seekWanted = false;
  playback.seekSeconds = 0;
  playback.nextTitleTick = 0;  // the time at the new position, once a second allows
  return seconds;
}

void beginSong() {
  playback = PlaybackState{};
  refreshSongTime(0, true);
}

bool playbackPaused() {
  return paused();
}

void suspendPause() {
  if (!machine::tickTimerStarted() || paused()) return;
  pausePlayback();
  playback.pausedBySuspend = true;
}

void suspendResume() {
  if (!playback.pausedBySuspend) return;
  playback.pausedBySuspend = false;
  resumePlayback();
}

namespace {

// The wait when nothing shows the planes: the pool walk and its sprites
// would be seen by no one, so each pass only takes a key and the time, then
// sleeps until the event. The decay passes still run at their ticks (the
// tick source runs them as it catches up), and the bytes leave at the same
// clock times as after a walk.
bool waitUnseen(const common::TrackState& track) {
  for (;;) {
    machine::serviceWait();
    handleKey(pollKey());
    if (paused()) waitWhilePaused();
    if (playback.seekWanted) return true;
    const uint32_t now = machine::readTickCount();
    refreshSongTime(now, false);
    if (track.eventTime <= now) return false;
    if (machine::idleSleepAllowed()) {
      machine::waitForTickOrInput(track.eventTime);
    } else if (machine::clockKind() == machine::ClockKind::Virtual) {
      machine::waitForTickOrInput(now + 1);  // the busy loop's passes, as below
    }
  }
}

}  // namespace

bool waitForEventTime(const common::TrackState& track) {
  const int16_t entryCount = visual::activeNoteCount();
  if (paused()) waitWhilePaused();
  if (playback.seekWanted) return true;
  if (track.eventTime <= machine::readTickCount()) return false;
  if (!visual::spritesDrawn()) return waitUnseen(track);
  // Steps of this wait since the last one that drew, erased or changed the
  // trail; the event before this wait may have changed what is drawn.
  int quietSteps = 0;
  // With no note sounding and no trail, a decay pass only has the idle visits
  // erase the trail's oldest point again; once a pass has done that, nothing
  // can change before the event, so the sleep need not stop at later passes.
  bool still = false;
  uint32_t stillFromPass = 0;  // the pass that was next when `still` began
  // The first step after a wait is taken alone: keys, a frame and the ticks
  // are looked at after it. Later steps that would change nothing are taken
  // together, up to the next that would or the sweep's end: looks between
  // them would find what the one after them does, a few microseconds later.
  bool afterWait = true;
  for (;;) {
    bool wrapped = false;
    const int run = afterWait || machine::keyWaiting() ? 0 : visual::quietRun(entryCount);
    afterWait = false;
    if (run > 0) {
      wrapped = visual::visualCursor() == 0;
      quietSteps += run;
    } else {
      wrapped = visual::visualStep(entryCount);
      quietSteps = visual::visualStepChanged() ? 0 : quietSteps + 1;
    }
    if (wrapped && (common::playerFlags & common::kFlagTextLayerShown) != 0) refreshNumberRows();
    machine::serviceWait();  // window events, the frame when due
    handleKey(pollKey());
    if (paused()) waitWhilePaused();
    if (playback.seekWanted) return true;
    const uint32_t now = machine::readTickCount();
    refreshSongTime(now, false);
    if (track.eventTime <= now) return false;
    // A whole sweep of the pool that changed nothing: nothing can change
    // before the next decay pass, the event, or a key, so sleep until then.
    if (wrapped && quietSteps >= common::visualSettings.notePoolSize) {
      afterWait = true;
      if (machine::idleSleepAllowed()) {
        const uint32_t decay = machine::nextDecayPassTick();
        const bool wasStill = still;
        still = visual::activeNoteCount() == 0 && visual::trailLength() == 0;
        if (still && !wasStill) stillFromPass = decay;
        const bool settled = still && decay != stillFromPass;
        if (!settled && decay - now < track.eventTime - now) {
          machine::waitForTickBeforeEvent(decay, track.eventTime);
        } else if (machine::displayShown() &&
                   playback.nextTitleTick - now < track.eventTime - now) {
          // A long rest on screen still shows its seconds go by.
          machine::waitForTickOrInput(playback.nextTitleTick, false);
          refreshSongTime(machine::readTickCount(), false);
        } else {
          machine::waitForTickOrInput(track.eventTime);
        }
      } else if (machine::clockKind() == machine::ClockKind::Virtual) {
        // A busy loop's passes, one tick at a time; on the real clock it
        // never sleeps.
        machine::waitForTickOrInput(now + 1);
      }
    }
  }
}

}  // namespace interaction
