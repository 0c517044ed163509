// A settings file from arbitrary bytes, read over the defaults. Afterwards
// every value the reader clamps lies within its range, and what no command
// sets is as the defaults left it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/common.h"
#include "fuzz_support.h"
#include "settings/settings.h"

namespace {

std::string settingsPath;

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz: settings out of range: %s\n", what);
  std::abort();
}

bool within(int16_t value, int low, int high) {
  return value >= low && value <= high;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Named after the private directory, so that the current directory, looked
  // in first, holds no file of that name.
  const std::string& dir = fuzzsupport::makePrivateDir();
  settingsPath = dir + dir.substr(dir.rfind('/')) + ".cfg";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzzsupport::writeInput(settingsPath, data, size);
  common::resetSharedState();
  // Fields of the channels that only the MIDI stream sets.
  for (common::ChannelState& channel : common::channels) {
    channel.program = 0xFF;
    channel.volume = 100;
    channel.expression = 127;
    channel.pitchBend = 0;
  }
  settings::setDefaults();
  settings::loadSettings(settingsPath.c_str());

  const common::VisualSettings& s = common::visualSettings;
  check(within(s.trailGain, 1, 15), "trailGain");
  check(within(s.releaseLength, 1, 15), "releaseLength");
  check(within(s.decayStep, 1, 15), "decayStep");
  check(within(s.notePoolSize, 4, 100), "notePoolSize");
  for (int channel = 0; channel < 16; ++channel) {
    const common::ChannelState& state = common::channels[channel];
    check(state.isDrum == (channel == 9 ? 1 : 0), "isDrum");
    check(state.program == 0xFF && state.volume == 100 && state.expression == 127 &&
              state.pitchBend == 0,
          "channel values of the MIDI stream");
  }
  check(common::division == 0 && common::fileTempo == 120 && common::tempoOffset == 0,
        "song values");
  return 0;
}
