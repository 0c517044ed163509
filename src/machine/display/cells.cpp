// The cells mode's mosaic: each cell of the text grid without visible text
// shows its 8 x 16 (or 8 x 20) pixels as 2 x 3, 2 x 2 or 1 x 2 blocks in two
// colours. A block shows the colour that stands out in it (its commonest
// colour other than the cell's background), so that a small lit point keeps
// its full colour instead of fading into a mean with the black around it.
#include <cstdlib>

#include "machine/display/terminal_graphics.h"

namespace machine::display {
namespace {

// Leftmost pixel in the lowest nibble; four planes combine with three shifts.
struct Spread {
  uint32_t nibbles[256];
  constexpr Spread() : nibbles() {
    for (int byte = 0; byte < 256; ++byte) {
      for (int pixel = 0; pixel < 8; ++pixel) {
        if ((byte & (0x80 >> pixel)) != 0) nibbles[byte] |= 1u << (4 * pixel);
      }
    }
  }
};
constexpr Spread kSpread;

constexpr uint32_t kQuadrants[16] = {' ',    0x2598, 0x259D, 0x2580, 0x2596, 0x258C,
                                     0x259E, 0x259B, 0x2597, 0x259A, 0x2590, 0x259C,
                                     0x2584, 0x2599, 0x259F, 0x2588};

// The character of a block pattern (bit 0 the top left block, then left to
// right and down); 0 and the full pattern are drawn as spaces by the caller.
uint32_t mosaicCharacter(Mosaic mosaic, unsigned mask) {
  switch (mosaic) {
    case Mosaic::Sextants:
      if (mask == 21) return 0x258C;  // the left half
      if (mask == 42) return 0x2590;  // the right half
      return 0x1FB00 + mask - 1 - (mask > 21) - (mask > 42);
    case Mosaic::Quadrants:
      return kQuadrants[mask & 15];
    default:
      return mask == 1 ? 0x2580 : 0x2584;
  }
}

int distance(uint32_t a, uint32_t b) {
  const int red = static_cast<int>(a >> 16) - static_cast<int>(b >> 16);
  const int green = static_cast<int>((a >> 8) & 0xFF) - static_cast<int>((b >> 8) & 0xFF);
  const int blue = static_cast<int>(a & 0xFF) - static_cast<int>(b & 0xFF);
  return red * red + green * green + blue * blue;
}

struct CellColours {
  uint32_t fg, bg;
  unsigned mask;  // blocks in fg
};

// The blocks of one cell. `canon` maps each palette index to the first index
// of the same colour, so that equal colours count as one.
CellColours mosaicOf(const ScreenView& view, const uint32_t colours[16], const uint8_t canon[16],
                     Mosaic mosaic, int column, int top, int height) {
  const int columns = mosaic == Mosaic::Halves ? 1 : 2;
  const int rows = mosaic == Mosaic::Sextants ? 3 : 2;
  const int split1 = rows == 3 ? (height + 1) / 3 : height / 2;
  const int split2 = rows == 3 ? height - split1 : height;
  uint16_t counts[6][16] = {};
  uint16_t total[16] = {};
  const GraphicsPlanes& planes = *view.planes;
  for (int y = 0; y < height; ++y) {
    const int offset = (top + y) * kTextColumns + column;
    const uint32_t indices = kSpread.nibbles[planes.plane[0][offset]] |
                             kSpread.nibbles[planes.plane[1][offset]] << 1 |
                             kSpread.nibbles[planes.plane[2][offset]] << 2 |
                             kSpread.nibbles[planes.plane[3][offset]] << 3;
    const int first = (y < split1 ? 0 : (y < split2 ? 1 : 2)) * columns;
    if (indices == 0) {
      for (int block = 0; block < columns; ++block) counts[first + block][canon[0]] += 8 / columns;
      continue;
    }
    for (int x = 0; x < 8; ++x) {
      const int block = first + (columns == 2 && x >= 4 ? 1 : 0);
      ++counts[block][canon[(indices >> (4 * x)) & 15]];
    }
  }
  const int blocks = rows * columns;
  for (int b = 0; b < blocks; ++b) {
    for (int i = 0; i < 16; ++i) total[i] = static_cast<uint16_t>(total[i] + counts[b][i]);
  }
  int background = 0;
  for (int i = 1; i < 16; ++i) {
    if (total[i] > total[background]) background = i;
  }
  // Each block's colour: its commonest one other than the background.
  int shown[6];
  int votes[16] = {};
  for (int b = 0; b < blocks; ++b) {
    int best = background;
    for (int i = 0; i < 16; ++i) {
      if (i != background && counts[b][i] > 0 &&
          (best == background || counts[b][i] > counts[b][best]))
        best = i;
    }
    shown[b] = best;
    if (best != background) ++votes[best];
  }
  int foreground = background;
  for (int i = 0; i < 16; ++i) {
    if (votes[i] == 0) continue;
    if (foreground == background || votes[i] > votes[foreground] ||
        (votes[i] == votes[foreground] && total[i] > total[foreground])) {
      foreground = i;
    }
  }
  const uint32_t fg = colours[foreground];
  const uint32_t bg = colours[background];
  unsigned mask = 0;
  for (int b = 0; b < blocks; ++b) {
    const bool lit = shown[b] == foreground ||
                     (shown[b] != background &&
                      distance(colours[shown[b]], fg) < distance(colours[shown[b]], bg));
    if (lit) mask |= 1u << b;
  }
  return CellColours{fg, bg, mask};
}

}  // namespace

void buildMosaicCells(const ScreenView& view, Mosaic mosaic, TermCell* cells,
                      const DirtyCells* dirty) {
  if (dirty != nullptr && dirty->all) dirty = nullptr;
  if (dirty != nullptr && dirty->count == 0) return;
  uint32_t colours[16];
  paletteColours(view, colours);
  uint8_t canon[16];
  for (int i = 0; i < 16; ++i) {
    canon[i] = static_cast<uint8_t>(i);
    for (int j = 0; j < i; ++j) {
      if (colours[j] == colours[i]) {
        canon[i] = static_cast<uint8_t>(j);
        break;
      }
    }
  }
  const int rows = view.twentyLines ? 20 : 25;
  const int rowHeight = view.twentyLines ? 20 : 16;
  const unsigned allBlocks =
      mosaic == Mosaic::Sextants ? 63 : (mosaic == Mosaic::Quadrants ? 15 : 3);
  for (int row = 0; row < kMaxRows; ++row) {
    for (int column = 0; column < kTextColumns; ++column) {
      // Unmarked cells stand as they were.
      if (dirty != nullptr && (row >= rows || dirty->cell[row][column] == 0)) continue;
      TermCell& cell = cells[row * kTextColumns + column];
      if (row >= rows) {
        cell = TermCell{' ', 0, 0, false};
        continue;
      }
      const CellColours blocks =
          mosaicOf(view, colours, canon, mosaic, column, row * rowHeight, rowHeight);
      const int index = row * kTextColumns + column;
      const auto byte = static_cast<uint8_t>(view.text->chars[index]);
      const auto attribute = static_cast<uint8_t>(view.text->attrs[index]);
      const bool reverse = (attribute & 0x04) != 0;
      const bool underline = (attribute & 0x08) != 0;
      const bool blank = byte == ' ' || byte == 0;
      const bool shown =
          view.textShown && (attribute & 0x01) != 0 && (!blank || reverse || underline);
      if (!shown) {  // an even cell is a space in its colour
        if (blocks.mask == 0 || blocks.mask == allBlocks) {
          const uint32_t even = blocks.mask == 0 ? blocks.bg : blocks.fg;
          cell = TermCell{' ', even, even, false};
        } else {
          cell = TermCell{mosaicCharacter(mosaic, blocks.mask), blocks.fg, blocks.bg, false};
        }
        continue;
      }
      // Text over the graphics' background.
      const uint32_t colour = digitalColour(attribute);
      cell = TermCell{codepointOf(byte), reverse ? blocks.bg : colour, reverse ? colour : blocks.bg,
                      underline};
    }
  }
}

void buildCells(const ScreenView& view, TermCell* cells, const DirtyCells* dirty) {
  buildMosaicCells(view, Mosaic::Halves, cells, dirty);
}

}  // namespace machine::display
