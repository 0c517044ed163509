#include "settings/settings.h"

#include <cstring>

#include "common/common.h"
#include "visual/graphics.h"

namespace settings {

namespace {

constexpr uint16_t kDefaultPalette[16] = {0x000, 0x00F, 0xF00, 0xF0F, 0x0F0, 0x0FF, 0xFF0, 0xFFF,
                                          0x888, 0x00A, 0xA00, 0xA0A, 0x0A0, 0x0AA, 0xAA0, 0xAAA};

}  // namespace

void setDefaults() {
  common::VisualSettings& s = common::visualSettings;
  s.trailGain = 3;
  s.releaseLength = 10;
  s.periodOffset = 0;
  s.decayStep = 1;
  s.notePoolSize = 100;
  constexpr uint8_t kRows[4] = {0x00, 0x00, 0x38, 0x38};
  std::memcpy(s.spriteRows, kRows, sizeof kRows);
  visual::buildSpriteTable();
  std::memcpy(s.palette, kDefaultPalette, sizeof kDefaultPalette);
  for (int program = 0; program < 128; ++program) {
    s.programColourMap[program] = static_cast<uint8_t>((program / 8) % 13 + 1);
  }
  std::memset(s.drumColourMap, 14, sizeof s.drumColourMap);
  for (common::ChannelState& channel : common::channels) {
    channel.enabled = 1;
    channel.isDrum = 0;
  }
  common::channels[9].isDrum = 1;
  std::memset(common::trackEnable, 1, sizeof common::trackEnable);
}

// Settings files are read with the kaleidoscope's settings; until then only
// the defaults apply.
void loadSettings(const char*) {}

}  // namespace settings
