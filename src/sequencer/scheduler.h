// Merges the tracks of a song by time and applies the tempo.
#pragma once

#include "common/tracks.h"
#include "machine/machine.h"

namespace sequencer {

// Plays the loaded tracks until every track has ended. A key or bad data
// leaves through common::AbortTrap.
void playTracks();

// Room in the queue for `count` tracks, taken as the song is loaded (none
// for up to 32); false when memory is short. The release gives it back.
bool reserveTrackQueue(uint32_t count);
void releaseTrackQueue();
void initTrackQueue();
// Empties the queue and queues again the tracks marked in `queued` (one
// flag a track), at the positions their TrackStates hold.
void restartTrackQueue(const bool* queued);
void queueInsert(common::TrackState& track);
// The earliest queued track, or null when the queue is empty.
common::TrackState* queuePop();

// The tick period of a beat of `microseconds` whose whole BPM is `bpm`, with
// the user's `offset`, at the song's division. The exact tempo 60,000,000 /
// microseconds + offset is played, within 1..600 BPM; the whole number `bpm`,
// which may have wrapped, serves only a beat of 0.
machine::TickPeriod tempoPeriod(uint32_t microseconds, int16_t bpm, int16_t offset);

// Rewrites tempoOffset so that fileTempo + tempoOffset lies within 1..600 BPM.
void boundTempoOffset();
// At a song's start and after a tempo key: bounds fileTempo + tempoOffset to 1..600 BPM by
// rewriting tempoOffset, so the key stops at the bound, and sets the tick
// timer to the tempo in force.
void applyTempo();
// The song's own tempo, at its start or after a seek: the tempo in force
// (common::tempoInForce: one out of bounds is played at the bound, the
// offset left as the user set it).
void applySongTempo();
// For a tempo event at `tick`: the tempo in force (common::tempoInForce, the
// offset left as the user set it) counts from that tick.
void applyTempoFromTick(uint64_t tick);

}  // namespace sequencer
