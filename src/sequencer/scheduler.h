// Merges the tracks of a song by time and applies the tempo.
#pragma once

#include "common/tracks.h"

namespace sequencer {

// Plays the loaded tracks until every track has ended. A key or bad data
// leaves through common::AbortTrap.
void playTracks();

void initTrackQueue();
// Empties the queue and queues again the tracks marked in `queued`, at the
// positions their TrackStates hold.
void restartTrackQueue(const bool queued[common::kMaxTracks]);
void queueInsert(common::TrackState& track);
// The earliest queued track, or null when the queue is empty.
common::TrackState* queuePop();

// After a tempo key: bounds fileTempo + tempoOffset to 1..600 BPM by
// rewriting tempoOffset, so the key stops at the bound, and sets the tick
// timer to division x tempo ticks per minute.
void applyTempo();
// The song's own tempo, at its start or after a seek: the tempo in force
// (common::tempoInForce: one out of bounds is played at the bound, the
// offset left as the user set it).
void applySongTempo();
// For a tempo event at `tick`: the tempo in force (common::tempoInForce, the
// offset left as the user set it) counts from that tick.
void applyTempoFromTick(uint32_t tick);

}  // namespace sequencer
