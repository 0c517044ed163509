// A song's loop: where it starts and ends, found by the quiet reading
// before it plays, and the seamless jump back to its start as it plays.
#pragma once

#include <cstdint>

#include "common/tracks.h"

namespace sequencer {

// The loop the song marks: CC 111 or CC 116 or a "loopStart" marker at its
// start, a later CC 117 or "loopEnd" marker at its end, else the song's end
// (its last event the play loop waits for). A loop of no length is none.
struct LoopPoints {
  bool found = false;
  bool endMarked = false;  // ended by a mark, not by the song's end
  uint64_t startTick = 0;
  uint64_t endTick = 0;
};

// How many times playing jumps back to the loop's start: none unless told,
// kEndlessLoop for a repeat of the one song.
inline constexpr uint32_t kEndlessLoop = UINT32_MAX;
void setLoopJumps(uint32_t jumps);
uint32_t loopJumps();
// The loop played `loops` times (1: the song as written), then, with a fade,
// on for `fadeNs` while the sound fades out, the song ending there.
void setLoopPlays(uint32_t loops, uint64_t fadeNs);

// The song map's reading, in playing order: forgets the last song's loop,
// notes each mark, and fixes the loop once the song's end is known.
void beginLoopSearch();
void noteLoopController(uint64_t tick, uint8_t controller);
// A meta event at `tick`, the track's copy at its type byte (after FFh):
// a marker (06) "loopStart" or "loopEnd", in any case, is a mark.
void noteLoopMeta(uint64_t tick, common::TrackState track);
void finishLoopSearch(uint64_t songEndTick);
const LoopPoints& songLoop();

// Room for every track's position at the loop's start, taken as the song is
// loaded; false when memory is short. Released with the song map.
bool reserveLoopStart(uint32_t trackCount);
void releaseLoopStart();
// Keeps the tracks as they stand at the loop's start (`queued`: which are
// still playing), as the quiet reading to that tick leaves them.
void keepLoopStart(const common::TrackState* tracks, const bool* queued);

// As the song starts, its tick timer started at clock time `startNs`: the
// jumps told, the tracks at their own ticks, the fade's times given to the
// output.
void beginLoopPlay(uint64_t startNs);
// Whether the fade has ended before the track's event (null: the queue is
// empty); the clock is then let run to the fade's end.
bool loopFadeEnded(const common::TrackState* track);
// After a seek: the tracks play at their own ticks again.
void restartLoop();
// Ticks playing has gone past the song's own: the loops jumped back over.
uint64_t loopTickOffset();
// The song's own tick of the tick timer's `tick`.
uint64_t songTickOf(uint64_t tick);

// What the play loop does with the track it took from its queue (null: the
// queue was empty): plays its event, steps over it (at a marked end, what
// comes after the loop), or jumps back to the loop's start.
enum class LoopStep : uint8_t { Play, Skip, Jump };
LoopStep loopStep(const common::TrackState* track);
// Steps over the track's event without sending it.
void skipEvent(common::TrackState& track);
// The jump: every track queued again at its position at the loop's start,
// one loop's length later than it played there, the tempo of the loop's
// start in force from the jump's tick. Nothing is sent: the song carries on.
void jumpToLoopStart();

}  // namespace sequencer
