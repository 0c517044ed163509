// Turns one track event into MIDI bytes, and the two reset messages.
#pragma once

#include <cstdint>

#include "common/common.h"
#include "common/tracks.h"

namespace sequencer {

// Status byte sent last, for running status on output; 0 = none.
extern uint8_t lastSentStatus;

// Reads the rest of the event whose first byte is in track.status, sends it
// and records what the display needs. Reports "Illegal event" for a byte
// that starts no event.
void outputEvent(common::TrackState& track);

// What a channel message sent on an enabled channel leaves in its
// ChannelState (volume, expression, pitch bend), its data bytes as 7 bits.
inline void recordChannelState(common::ChannelState& state, uint8_t status, uint8_t low,
                               uint8_t high) {
  switch (status >> 4) {
    case 0xB:
      if (low == 7) state.volume = high;
      if (low == 11) state.expression = high;
      break;
    case 0xE:
      state.pitchBend = static_cast<int16_t>((high - 64) * 128 + low);
      break;
    default:
      break;
  }
}

// GM System On, then GS reset. No channel has sounded after them.
void sendResetMessages();

// A channel message of 1 or 2 data bytes, its status left out when it
// repeats the last one sent.
void sendChannelMessage(uint8_t status, uint8_t first, uint8_t second, int dataBytes);
// All Notes Off (controller 123) and Sustain Off (controller 64, 0) on every
// channel that has sounded a note since the reset messages.
void silenceSoundedChannels();

}  // namespace sequencer
