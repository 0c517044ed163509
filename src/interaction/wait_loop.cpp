#include "interaction/wait_loop.h"

#include "common/common.h"
#include "machine/machine.h"
#include "sequencer/event_output.h"
#include "sequencer/loop_points.h"
#include "sequencer/scheduler.h"
#include "sequencer/song_map.h"
#include "sequencer/song_text.h"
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
  // The titles show the song's time: looked at again at this clock time (the
  // next whole second of song time), or at once when `timeStale`.
  uint64_t nextTitleNs = 0;
  bool timeStale = true;
  bool titleShown = false;
  bool shownPaused = false;
  uint32_t shownElapsed = 0;
  uint32_t shownTotal = 0;
  // The lyric line shown (-1: none) and the clock time the next begins.
  int shownLine = -1;
  uint64_t nextLineNs = UINT64_MAX;
};
PlaybackState playback;

constexpr uint64_t kSecondNs = 1'000'000'000;
constexpr uint64_t kNever = UINT64_MAX;

bool paused() {
  return machine::tickTimerPaused();
}

// The song's time now, from the clock: the tick in progress and the part of
// it gone by, so that a second shows when it is reached however long the
// ticks are.
uint64_t songNowNs() {
  const machine::TickPosition position = machine::readTickPosition();
  const uint64_t tick = sequencer::songTickOf(position.tick);  // within a loop played again
  const uint64_t start = sequencer::songTimeNs(tick);
  if (tick == UINT64_MAX) return start;
  const uint64_t length = sequencer::songTimeNs(tick + 1) - start;
  __extension__ typedef unsigned __int128 Wide;
  return start + static_cast<uint64_t>(static_cast<Wide>(length) * position.fraction >> 32);
}

// Shows the lyric line in force at the tick in progress when it changed,
// and notes when the next begins on the clock.
void refreshLyric() {
  playback.nextLineNs = kNever;
  if (sequencer::lyricLineCount() == 0 || !machine::displayShown()) return;
  const int line = sequencer::lyricLineAt(machine::readTickCount());
  if (line != playback.shownLine) {
    machine::setLyricLine(line >= 0 ? sequencer::lyricLine(line) : "");
    playback.shownLine = line;
  }
  if (line + 1 >= sequencer::lyricLineCount() || paused()) return;
  const uint64_t songNs = songNowNs();
  const uint64_t startNs = sequencer::songTimeNs(sequencer::lyricLineTick(line + 1));
  playback.nextLineNs = machine::nowNs() + (startNs > songNs ? startNs - songNs : 0);
}

// Puts the song's time (and whether it is paused) in the titles when its
// whole seconds have changed. `atEnd`: the song has played to its end.
void refreshSongTime(bool atEnd = false) {
  if (!machine::displayShown()) return;  // no title is seen: no clock reading for it
  if (playback.timeStale || machine::nowNs() >= playback.nextLineNs) refreshLyric();
  const uint64_t now = machine::nowNs();
  if (!atEnd && !playback.timeStale && now < playback.nextTitleNs) return;
  playback.timeStale = false;
  const uint64_t totalNs = sequencer::songTimeNs(sequencer::songEndTick());
  uint64_t songNs = atEnd ? totalNs : songNowNs();
  if (songNs > totalNs) songNs = totalNs;
  const auto elapsed = static_cast<uint32_t>(songNs / kSecondNs);
  const auto total = static_cast<uint32_t>(totalNs / kSecondNs);
  // Song time runs with the clock while playing; paused, nothing changes
  // until the resume looks again.
  const uint64_t nextSecondNs = (elapsed + 1ull) * kSecondNs;
  playback.nextTitleNs =
      paused() || atEnd || songNs >= totalNs ? kNever : now + (nextSecondNs - songNs);
  if (playback.titleShown && elapsed == playback.shownElapsed && total == playback.shownTotal &&
      paused() == playback.shownPaused) {
    return;
  }
  textui::showSongTime(elapsed, total, paused());
  playback.titleShown = true;
  playback.shownElapsed = elapsed;
  playback.shownTotal = total;
  playback.shownPaused = paused();
}

void pausePlayback() {
  if (paused() || !machine::tickTimerStarted()) return;
  machine::hushSound();
  sequencer::silenceSoundedChannels();
  machine::pauseTickTimer();
  playback.timeStale = true;
  refreshSongTime();
}

void resumePlayback() {
  machine::resumeTickTimer();
  playback.timeStale = true;
  refreshSongTime();
}

void requestSeek(int32_t seconds) {
  playback.seekWanted = true;
  playback.seekSeconds += seconds;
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
    refreshSongTime();  // a tempo key changes the times while paused too
  }
}

// The bound's rewrite takes the offset as far as the bound in the key's
// direction (on a 1,200 BPM song "-" sets -600: 600 BPM, then 580) but never
// back against it: "+" at the upper bound keeps the offset it had, so the
// next song is not left at 1 BPM. "=" is the file's own tempo, offset 0.
void changeTempo(int16_t offset) {
  const int16_t before = common::tempoOffset;
  common::tempoOffset = offset;
  playback.timeStale = true;  // the song's times at the new tempo
  sequencer::applyTempo();
  const bool against = offset == 0 || (offset > before ? common::tempoOffset < before
                                                       : common::tempoOffset > before);
  if (against && common::tempoOffset != offset) {
    common::tempoOffset = offset == 0 ? int16_t{0} : before;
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
  playback.timeStale = true;  // the time at the new position, at once
  return seconds;
}

void beginSong() {
  playback = PlaybackState{};
  machine::setLyricLine("");  // nothing of the last song's words
  machine::setSongClock(songNowNs);
  refreshSongTime();
}

void endSong() {
  refreshSongTime(true);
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

// The looks of the wait between its steps: window events and a due frame, a
// key, the pause, the song's time. A seek or the event's time ends the wait.
enum class Look : uint8_t { Waiting, Seek, Event };
Look lookAround(const common::TrackState& track, uint64_t& now) {
  machine::serviceWait();
  handleKey(pollKey());
  if (paused()) waitWhilePaused();
  if (playback.seekWanted) return Look::Seek;
  now = machine::readTickCount();
  refreshSongTime();
  return track.eventTime <= now ? Look::Event : Look::Waiting;
}

// The wait when nothing shows the planes: the pool walk and its sprites
// would be seen by no one, so each pass only takes a key and the time, then
// sleeps until the event. The decay passes still run at their ticks (the
// tick source runs them as it catches up), and the bytes leave at the same
// clock times as after a walk.
bool waitUnseen(const common::TrackState& track) {
  for (;;) {
    uint64_t now = 0;
    const Look look = lookAround(track, now);
    if (look != Look::Waiting) return look == Look::Seek;
    if (machine::idleSleepAllowed()) {
      if (playback.nextLineNs != kNever) machine::wakeNextTickWaitBy(playback.nextLineNs);
      machine::waitForTickOrInput(track.eventTime);
    } else if (machine::clockKind() == machine::ClockKind::Virtual) {
      machine::waitForTickOrInput(now + 1);  // the busy loop's passes, as below
    }
  }
}

}  // namespace

bool waitForEventTime(const common::TrackState& track) {
  const int16_t entryCount = visual::activeNoteCount();
  refreshSongTime();  // after a seek, paused too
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
  uint64_t stillFromPass = 0;  // the pass that was next when `still` began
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
    uint64_t now = 0;
    const Look look = lookAround(track, now);
    if (look != Look::Waiting) return look == Look::Seek;
    // A whole sweep of the pool that changed nothing: nothing can change
    // before the next decay pass, the event, or a key, so sleep until then.
    if (wrapped && quietSteps >= common::visualSettings.notePoolSize) {
      afterWait = true;
      // A long rest on screen still shows its seconds go by.
      if (machine::displayShown()) {
        machine::wakeNextTickWaitBy(playback.nextTitleNs < playback.nextLineNs
                                        ? playback.nextTitleNs
                                        : playback.nextLineNs);
      }
      if (machine::idleSleepAllowed()) {
        const uint64_t decay = machine::nextDecayPassTick();
        const bool wasStill = still;
        still = visual::activeNoteCount() == 0 && visual::trailLength() == 0;
        if (still && !wasStill) stillFromPass = decay;
        const bool settled = still && decay != stillFromPass;
        if (!settled && decay - now < track.eventTime - now) {
          machine::waitForTickBeforeEvent(decay, track.eventTime);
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
