// Palette and plane drawing primitives.
#pragma once

#include <cstdint>

namespace visual {

// Palette word 0RGB, four bits a gun.
void setPaletteEntry(int index, uint16_t word);
void clearPlanes();

}  // namespace visual

namespace visual {

// Rebuilds the sprite's shift table from visualSettings.spriteRows.
void buildSpriteTable();
// Left and right byte of row byte `row` shifted right by `shift` pixels.
struct SpritePair {
  uint8_t left;
  uint8_t right;
};
extern SpritePair spriteTable[4][8];

}  // namespace visual
