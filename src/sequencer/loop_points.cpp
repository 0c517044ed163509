#include "sequencer/loop_points.h"

#include <strings.h>

#include <cstdlib>

#include "common/common.h"
#include "machine/machine.h"
#include "sequencer/scheduler.h"
#include "sequencer/song_map.h"
#include "sequencer/track_reader.h"
#include "textui/text_panels.h"

namespace sequencer {

using common::TrackState;

namespace {

struct LoopSearch {
  bool startSeen = false;
  bool endSeen = false;
  uint64_t startTick = 0;
  uint64_t endTick = 0;
};
LoopSearch search;
LoopPoints loop;

// The tracks at the loop's start, taken as the song is loaded.
struct LoopStart {
  TrackState* tracks = nullptr;
  bool* queued = nullptr;
  void* memory = nullptr;
};
LoopStart start;

struct LoopPlay {
  uint32_t jumps = 0;  // as told, for each song
  uint32_t loops = 1;
  uint64_t fadeNs = 0;
  uint64_t endNs = UINT64_MAX;  // song time where the fade ends
  uint64_t startNs = 0;         // clock time of the song's start
  uint32_t jumpsLeft = 0;       // in this song
  uint64_t offset = 0;          // ticks of the loops jumped back over
};
LoopPlay play;

void markStart(uint64_t tick) {
  if (search.startSeen) return;  // the first mark is the loop's start
  search.startSeen = true;
  search.startTick = tick;
}

void markEnd(uint64_t tick) {
  if (!search.startSeen || search.endSeen || tick <= search.startTick) return;
  search.endSeen = true;
  search.endTick = tick;
}

// Whether the text at the track's position, `length` bytes, is `word` in any case.
bool textIs(TrackState& track, uint32_t length, const char* word) {
  char text[16] = {};
  if (length >= sizeof text) return false;
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t byte = 0;
    if (!takeByte(track, byte)) return false;
    text[i] = static_cast<char>(byte);
  }
  return strcasecmp(text, word) == 0;
}

// Whether the event at the track's position, at a marked loop end, is
// after the loop: a channel message or system exclusive, but not one that
// ends a note (8n, or 9n at velocity 0); those, meta events and bad data
// play as the loop's last.
bool afterLoop(TrackState track) {
  if (!takeByte(track, track.status)) return false;
  const EventKind kind = takeEventStatus(track);
  if (kind == EventKind::SystemExclusive) return true;
  if (kind != EventKind::Channel) return false;
  const int type = track.status >> 4;
  if (type == 0x8) return false;
  uint8_t note = 0;
  uint8_t velocity = 0;
  return type != 0x9 || !takeByte(track, note) || !takeByte(track, velocity) ||
         (velocity & 0x7F) != 0;
}

}  // namespace

void setLoopJumps(uint32_t jumps) {
  play.jumps = jumps;
}

uint32_t loopJumps() {
  return play.jumps;
}

void setLoopPlays(uint32_t loops, uint64_t fadeNs) {
  play.loops = loops < 1 ? 1 : loops;
  play.fadeNs = fadeNs;
}

void beginLoopSearch() {
  search = LoopSearch{};
  loop = LoopPoints{};
}

void noteLoopController(uint64_t tick, uint8_t controller) {
  if (controller == 111 || controller == 116) markStart(tick);
  if (controller == 117) markEnd(tick);
}

void noteLoopMeta(uint64_t tick, TrackState track) {
  uint8_t type = 0;
  uint32_t length = 0;
  if (!takeByte(track, type) || type != 0x06 || !takeVarLen(track, length)) return;
  TrackState text = track;
  if (textIs(text, length, "loopStart")) markStart(tick);
  if (textIs(track, length, "loopEnd")) markEnd(tick);
}

void finishLoopSearch(uint64_t songEndTick) {
  loop = LoopPoints{};
  if (!search.startSeen) return;
  const uint64_t end = search.endSeen ? search.endTick : songEndTick;
  if (end <= search.startTick) return;  // a loop of no length: none
  loop.found = true;
  loop.endMarked = search.endSeen;
  loop.startTick = search.startTick;
  loop.endTick = end;
}

const LoopPoints& songLoop() {
  return loop;
}

bool reserveLoopStart(uint32_t trackCount) {
  std::free(start.memory);
  start = LoopStart{};
  start.memory = std::malloc(trackCount * (sizeof(TrackState) + sizeof(bool)) + 1);
  if (start.memory == nullptr) return false;
  start.tracks = static_cast<TrackState*>(start.memory);
  start.queued = reinterpret_cast<bool*>(start.tracks + trackCount);
  return true;
}

void releaseLoopStart() {
  std::free(start.memory);
  start = LoopStart{};
  loop = LoopPoints{};
}

void keepLoopStart(const TrackState* tracks, const bool* queued) {
  for (uint32_t i = 0; i < common::trackCount; ++i) {
    start.queued[i] = queued[i];
    if (queued[i]) start.tracks[i] = tracks[i];
  }
}

void beginLoopPlay(uint64_t startNs) {
  play.offset = 0;
  play.endNs = UINT64_MAX;
  play.jumpsLeft = play.jumps > play.loops - 1 ? play.jumps : play.loops - 1;
  // The intro once, then the loop: where it lies however often it plays.
  if (loop.found) {
    machine::markSoundLoop(startNs + songTimeNs(loop.startTick),
                           startNs + songTimeNs(loop.endTick));
  }
  if (!loop.found || play.jumps == kEndlessLoop || play.fadeNs == 0) return;
  // Intro, the loops, and the fade: the loop goes on until it ends.
  const uint64_t loopNs = songTimeNs(loop.endTick) - songTimeNs(loop.startTick);
  play.jumpsLeft = kEndlessLoop;
  play.endNs = songTimeNs(loop.endTick) + (play.loops - 1) * loopNs + play.fadeNs;
  machine::fadeSoundOut(startNs + play.endNs - play.fadeNs, startNs + play.endNs);
  play.startNs = startNs;
}

bool loopFadeEnded(const TrackState* track) {
  // An empty queue jumps back to the loop's start, which goes on while it fades.
  if (play.endNs == UINT64_MAX || track == nullptr) return false;
  const uint64_t length = loop.endTick - loop.startTick;
  const uint64_t passes = play.offset / length;
  const uint64_t loopNs = songTimeNs(loop.endTick) - songTimeNs(loop.startTick);
  const uint64_t at = songTimeNs(track->eventTime - play.offset) + passes * loopNs;
  if (at < play.endNs) return false;
  const uint64_t until = play.startNs + play.endNs;
  while (machine::nowNs() < until) {
    machine::waitForTimeOrInput(until);
    machine::readKey();  // the song ends at the fade's end whatever is typed
  }
  return true;
}

void restartLoop() {
  play.offset = 0;
}

uint64_t loopTickOffset() {
  return play.offset;
}

uint64_t songTickOf(uint64_t tick) {
  if (!loop.found) return tick;
  uint64_t own = tick;
  if (play.offset != 0 && tick >= play.offset) {
    own = tick - play.offset;
    // Between the loop's last event and the jump's tick the loop's end still plays.
    if (own < loop.startTick) own += loop.endTick - loop.startTick;
  }
  // A loop's end that playing jumps back from is its start: the time goes on from there.
  const bool jumping = play.jumpsLeft != 0 && start.memory != nullptr;
  return jumping && own >= loop.endTick ? loop.startTick + (own - loop.endTick) : own;
}

LoopStep loopStep(const TrackState* track) {
  if (!loop.found || play.jumpsLeft == 0 || start.memory == nullptr) return LoopStep::Play;
  const uint64_t end = loop.endTick + play.offset;
  if (track == nullptr || track->eventTime > end) return LoopStep::Jump;
  if (track->eventTime == end && loop.endMarked && afterLoop(*track)) return LoopStep::Skip;
  return LoopStep::Play;
}

void skipEvent(TrackState& track) {
  track.status = fetchByte(track);
  if (takeEventStatus(track) == EventKind::Channel) {
    for (int n = channelDataBytes(track.status); n > 0; --n) fetchByte(track);
    return;
  }
  const uint32_t length = readVarLen(track);
  if (!skipBytes(track, static_cast<uint16_t>(length)))
    reportTrackError(track, "Unexpected data end");
}

void jumpToLoopStart() {
  const uint64_t jumpTick = loop.endTick + play.offset;
  if (play.jumpsLeft != kEndlessLoop) --play.jumpsLeft;
  play.offset += loop.endTick - loop.startTick;
  for (uint32_t i = 0; i < common::trackCount; ++i) {
    if (!start.queued[i]) continue;
    common::tracks[i] = start.tracks[i];
    common::tracks[i].eventTime += play.offset;
  }
  restartTrackQueue(start.queued);
  const uint32_t microseconds = common::fileTempoMicroseconds;
  const int16_t bpm = common::fileTempo;
  setTempoBefore(loop.startTick);
  if (common::fileTempoMicroseconds != microseconds || common::fileTempo != bpm) {
    applyTempoFromTick(jumpTick);
    textui::drawTempoRows();
  }
}

}  // namespace sequencer
