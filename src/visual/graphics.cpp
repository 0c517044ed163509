#include "visual/graphics.h"

#include <bit>
#include <cstring>

#include "common/common.h"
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
  machine::planeLinesChanged(0, machine::kPlaneBytes / 80);
}

namespace {

constexpr int kLineBytes = 80;
constexpr int kSpriteLines = 7;
// Row byte used by each of the sprite's seven lines: symmetric top to bottom.
constexpr int kLineRow[kSpriteLines] = {0, 1, 2, 3, 2, 1, 0};

// Each line's byte pair as one 16-bit word in memory order, per shift.
uint16_t lineMasks[8][kSpriteLines] = {};

uint16_t inMemoryOrder(SpritePair pair) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<uint16_t>(pair.left | pair.right << 8);
  } else {
    return static_cast<uint16_t>(pair.left << 8 | pair.right);
  }
}

// Byte offset and shift of a sprite at (x, y); false when it lies off screen.
bool spriteOrigin(int x, int y, int& offset, int& shift) {
  const auto ux = static_cast<uint16_t>(x);
  const auto uy = static_cast<uint16_t>(y);
  if (ux >= 631 || uy >= 391) return false;
  offset = uy * kLineBytes + ux / 8;
  shift = ux % 8;
  return true;
}

}  // namespace

SpritePair spriteTable[4][8] = {};

void buildSpriteTable() {
  for (int row = 0; row < 4; ++row) {
    const uint8_t r = common::visualSettings.spriteRows[row];
    for (int shift = 0; shift < 8; ++shift) {
      spriteTable[row][shift] = {static_cast<uint8_t>(r >> shift),
                                 static_cast<uint8_t>((r << (8 - shift)) & 0xFF)};
    }
  }
  for (int shift = 0; shift < 8; ++shift) {
    for (int line = 0; line < kSpriteLines; ++line) {
      lineMasks[shift][line] = inMemoryOrder(spriteTable[kLineRow[line]][shift]);
    }
  }
}

bool spritesDrawn() {
  return machine::planesShown();
}

namespace {

// The sprite's seven lines at `offset` in each plane: set where the colour
// has the plane's bit, cleared elsewhere.
inline void drawSprite(machine::GraphicsPlanes& planes, int offset, int shift, int colour) {
  const uint16_t* masks = lineMasks[shift];
  for (int plane = 0; plane < 4; ++plane) {
    uint8_t* at = planes.plane[plane] + offset;
    const bool set = ((colour >> plane) & 1) != 0;
#pragma GCC unroll 7
    for (int line = 0; line < kSpriteLines; ++line, at += kLineBytes) {
      uint16_t word;
      std::memcpy(&word, at, sizeof word);
      word = static_cast<uint16_t>(set ? word | masks[line] : word & ~masks[line]);
      std::memcpy(at, &word, sizeof word);
    }
  }
}

// The sprites at the eight mirror positions in order (a later one wins where
// they overlap), with their lines marked once for each distinct row.
void drawMirrored(const MirrorPoints& points, int colour) {
  machine::GraphicsPlanes& planes = machine::planes();
  int markedLine = -1;
  for (int i = 0; i < 8; ++i) {
    int offset = 0;
    int shift = 0;
    if (!spriteOrigin(points.x[i], points.y[i], offset, shift)) continue;
    drawSprite(planes, offset, shift, colour);
    const int line = offset / kLineBytes;
    if (line != markedLine) machine::planeLinesChanged(line, kSpriteLines);
    markedLine = line;
  }
}

}  // namespace

void plotSprite(int x, int y, int colour) {
  if (!machine::planesShown()) return;  // no display: the state is kept, the pixels are not
  int offset = 0;
  int shift = 0;
  if (!spriteOrigin(x, y, offset, shift)) return;
  drawSprite(machine::planes(), offset, shift, colour);
  machine::planeLinesChanged(offset / kLineBytes, kSpriteLines);
}

void plotSprite8(int u, int v, int colour) {
  if (!spritesDrawn()) return;
  drawMirrored(mirrorPoints(u, v), colour);
}

void eraseSprite(int x, int y) {
  plotSprite(x, y, 0);
}

MirrorPoints mirrorPoints(int u, int v) {
  return {{kCentreX + u, kCentreX - u, kCentreX + u, kCentreX - u, kCentreX + v, kCentreX - v,
           kCentreX + v, kCentreX - v},
          {kCentreY + v, kCentreY + v, kCentreY - v, kCentreY - v, kCentreY + u, kCentreY + u,
           kCentreY - u, kCentreY - u}};
}

void eraseSprite8(int u, int v) {
  if (!spritesDrawn()) return;
  drawMirrored(mirrorPoints(u, v), 0);
}

}  // namespace visual
