// Waiting for each event's time while the display moves and keys are obeyed.
#pragma once

#include <cstdint>

#include "common/tracks.h"

namespace interaction {

// Returns once TickCounter has reached track.eventTime. A key that ends the
// song leaves through common::AbortTrap instead.
void waitForEventTime(const common::TrackState& track);

// The next key code 0..255, or -1 when none is waiting; never blocks.
int16_t pollKey();

// Acts on one key code as the key table says (tests drive it directly).
void handleKey(int16_t key);

}  // namespace interaction
