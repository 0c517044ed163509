// The one parser of the outgoing MIDI byte stream: ALSA's MIDI event
// encoder, which needs no sound card. It keeps running status and splits
// long system exclusives into pieces.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>

namespace machine::midiparse {

struct Parser {
  snd_midi_event_t* encoder = nullptr;
};

// False when the encoder cannot be had (out of memory).
bool open(Parser& parser);
void close(Parser& parser);
// True when `byte` completed a message (or a piece of a system exclusive,
// F0 first, F7 last), which is then in `event`; the data of a system
// exclusive stays valid until the next call.
bool feed(Parser& parser, uint8_t byte, snd_seq_event_t& event);

}  // namespace machine::midiparse
