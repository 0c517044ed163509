#include "visual/graphics.h"

#include <cstring>

#include "machine/machine.h"

namespace visual {

void setPaletteEntry(int index, uint16_t word) {
  machine::writePalette(index & 0x0F, static_cast<uint8_t>((word >> 8) & 0x0F),
                        static_cast<uint8_t>((word >> 4) & 0x0F),
                        static_cast<uint8_t>(word & 0x0F));
  machine::screenChanged();
}

void clearPlanes() {
  std::memset(machine::planes().plane, 0, sizeof machine::planes().plane);
  machine::screenChanged();
}

}  // namespace visual

#include "common/common.h"

namespace visual {

SpritePair spriteTable[4][8] = {};

void buildSpriteTable() {
  for (int row = 0; row < 4; ++row) {
    const uint8_t r = common::visualSettings.spriteRows[row];
    for (int shift = 0; shift < 8; ++shift) {
      spriteTable[row][shift] = {static_cast<uint8_t>(r >> shift),
                                 static_cast<uint8_t>((r << (8 - shift)) & 0xFF)};
    }
  }
}

}  // namespace visual
