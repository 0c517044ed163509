// Palette and plane drawing primitives.
#pragma once

#include <cstdint>

namespace visual {

// Palette word 0RGB, four bits a gun.
void setPaletteEntry(int index, uint16_t word);
void clearPlanes();

// Rebuilds the sprite's shift table from visualSettings.spriteRows.
void buildSpriteTable();
// Left and right byte of row byte `row` shifted right by `shift` pixels.
struct SpritePair {
  uint8_t left;
  uint8_t right;
};
extern SpritePair spriteTable[4][8];

// The 8 x 7 sprite with its top-left corner at (x, y), taken as unsigned
// 16-bit: nothing happens unless x <= 630 and y <= 390. Set sprite pixels
// take exactly `colour` (low 4 bits); the others keep theirs. Nothing is
// written while no display shows the planes (machine::planesShown()).
void plotSprite(int x, int y, int colour);
// Whether a sprite's pixels go anywhere (machine::planesShown()): when not,
// the eight mirror positions need not be worked out.
bool spritesDrawn();
// Clears the sprite's pixels to colour 0 in every plane.
void eraseSprite(int x, int y);
// plotSprite or eraseSprite at the eight mirror positions of (u, v) about
// (318, 198), in mirrorPoints' order.
void plotSprite8(int u, int v, int colour);
void eraseSprite8(int u, int v);

inline constexpr int kCentreX = 318;
inline constexpr int kCentreY = 198;
// The eight mirror positions of offsets (u, v), in drawing order.
struct MirrorPoints {
  int x[8];
  int y[8];
};
MirrorPoints mirrorPoints(int u, int v);

}  // namespace visual
