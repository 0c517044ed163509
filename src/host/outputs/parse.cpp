// ALSA's MIDI event encoder as the stream parser of the MIDI outputs.
#include "host/outputs/parse.h"

namespace machine::midiparse {

namespace {
// Long enough for the system exclusives of General MIDI and GS; longer ones
// come out in pieces of this size.
constexpr std::size_t kEncoderBuffer = 512;
}  // namespace

bool open(Parser& parser) {
  close(parser);
  return snd_midi_event_new(kEncoderBuffer, &parser.encoder) == 0;
}

void close(Parser& parser) {
  if (parser.encoder != nullptr) snd_midi_event_free(parser.encoder);
  parser.encoder = nullptr;
}

bool feed(Parser& parser, uint8_t byte, snd_seq_event_t& event) {
  if (parser.encoder == nullptr) return false;
  snd_seq_ev_clear(&event);
  return snd_midi_event_encode_byte(parser.encoder, byte, &event) == 1 &&
         event.type != SND_SEQ_EVENT_NONE;
}

}  // namespace machine::midiparse
