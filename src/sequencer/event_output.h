// Turns one track event into MIDI bytes, and the two reset messages.
#pragma once

#include <cstdint>

#include "common/tracks.h"

namespace sequencer {

// Status byte sent last, for running status on output; 0 = none.
extern uint8_t lastSentStatus;

// Reads the rest of the event whose first byte is in track.status, sends it
// and records what the display needs. Reports "Illegal event" for a byte
// that starts no event.
void outputEvent(common::TrackState& track);

// GM System On, then GS reset.
void sendResetMessages();

}  // namespace sequencer
