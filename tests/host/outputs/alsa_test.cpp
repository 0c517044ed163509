// The ALSA output: which sequencer ports auto takes.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include "host/outputs/backend.h"

namespace {

// Runs a table of made-up ports through alsaPortRank and compares the rank returned: 2 for the
// hardware interface, 1 for the synthesizers and 0 for a port that must not be taken.
TEST(AlsaAuto, TakesHardwareInterfacesAndSynthesizersButNeverMidiThrough) {
  // Both bits matter: the row with SND_SEQ_PORT_CAP_WRITE alone expects 0.
  constexpr unsigned kWritable = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
  constexpr unsigned kHardware = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE;
  constexpr unsigned kSoftSynth = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SYNTHESIZER |
                                  SND_SEQ_PORT_TYPE_APPLICATION;
  const struct {
    const char* client;
    unsigned capability;
    unsigned type;
    // The hardware bit alone does not earn a 2: the Emu10k1 row has it and expects 1, and Midi
    // Through has every kHardware bit and expects 0.
    int rank;
  } cases[] = {
      {"UM-ONE", kWritable | SND_SEQ_PORT_CAP_READ, kHardware, 2},
      {"FLUID Synth (1234)", kWritable, kSoftSynth, 1},
      {"Emu10k1 WaveTable", kWritable, SND_SEQ_PORT_TYPE_SYNTH | SND_SEQ_PORT_TYPE_HARDWARE, 1},
      {"Midi Through", kWritable, kHardware | SND_SEQ_PORT_TYPE_SOFTWARE, 0},
      {"UM-ONE", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ, kHardware, 0},  // input only
      {"UM-ONE", SND_SEQ_PORT_CAP_WRITE, kHardware, 0},  // not open to subscription
      {"vkeybd", kWritable, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(machine::detail::alsaPortRank(c.client, c.capability, c.type), c.rank) << c.client;
  }
}

}  // namespace
