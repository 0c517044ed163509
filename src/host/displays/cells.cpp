// The cells mode's mosaic: each cell of the text grid without visible text
// shows its 8 x 16 (or 8 x 20) pixels as 2 x 3, 2 x 2 or 1 x 2 blocks in two
// colours. A block shows the colour that stands out in it (its commonest
// colour other than the cell's background), so that a small lit point keeps
// its full colour instead of fading into a mean with the black around it.
#include <cstdlib>

#include "host/displays/terminal_graphics.h"

namespace machine::display {
namespace {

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

// Adds the colours of the pixels `valid` marks in the four plane words `p`
// to `counts` (by `canon`) and marks them in `present`: each colour found
// takes its pixels out at once.
inline void countBlock(const uint64_t p[4], uint64_t valid, int pixels, const uint8_t canon[16],
                       uint16_t counts[16], unsigned& present) {
  if (((p[0] | p[1] | p[2] | p[3]) & valid) == 0) {
    counts[canon[0]] = static_cast<uint16_t>(counts[canon[0]] + pixels);
    present |= 1u << canon[0];
    return;
  }
  uint64_t remaining = valid;
  while (remaining != 0) {
    const int at = __builtin_ctzll(remaining);
    const unsigned colour = static_cast<unsigned>((p[0] >> at & 1) | (p[1] >> at & 1) << 1 |
                                                  (p[2] >> at & 1) << 2 | (p[3] >> at & 1) << 3);
    const uint64_t same = remaining & ((colour & 1) != 0 ? p[0] : ~p[0]) &
                          ((colour & 2) != 0 ? p[1] : ~p[1]) & ((colour & 4) != 0 ? p[2] : ~p[2]) &
                          ((colour & 8) != 0 ? p[3] : ~p[3]);
    const uint8_t index = canon[colour];
    counts[index] = static_cast<uint16_t>(counts[index] + __builtin_popcountll(same));
    present |= 1u << index;
    remaining &= ~same;
  }
}

// `count` plane lines from `bytes`, line i in bits 8 * i.
template <int kCount>
inline uint64_t planeLines(const uint8_t* bytes) {
  uint64_t word = 0;
#pragma GCC unroll 8
  for (int i = 0; i < kCount; ++i)
    word |= static_cast<uint64_t>(bytes[i * kTextColumns]) << (8 * i);
  return word;
}

// A cell's plane bytes, a byte a line: line y of plane k in bits 8 * (y % 8)
// of words[k][y / 8].
template <int kLines>
void gatherCell(const GraphicsPlanes& planes, int offset, uint64_t words[4][3]) {
  for (int k = 0; k < 4; ++k) {
    const uint8_t* bytes = planes.plane[k] + offset;
    words[k][0] = planeLines<8>(bytes);
    words[k][1] = planeLines<8>(bytes + 8 * kTextColumns);
    words[k][2] = kLines > 16 ? planeLines<kLines - 16>(bytes + 16 * kTextColumns) : 0;
  }
}

// `count` (at most 8) lines from line `first` of one plane's words.
inline uint64_t linesOf(const uint64_t words[3], int first, int count) {
  const int word = first / 8;
  const int shift = 8 * (first % 8);
  uint64_t bits = words[word] >> shift;
  if (shift != 0 && word < 2) bits |= words[word + 1] << (64 - shift);
  return count == 8 ? bits : bits & ((1ull << (8 * count)) - 1);
}

// The colours of one row of blocks, lines [first, end) of the cell: up to 8
// lines at a time.
template <int kColumns>
void countBlockRow(const uint64_t words[4][3], int first, int end, const uint8_t canon[16],
                   uint16_t (*counts)[16], unsigned* present) {
  for (int line = first; line < end; line += 8) {
    const int count = end - line < 8 ? end - line : 8;
    const uint64_t p[4] = {linesOf(words[0], line, count), linesOf(words[1], line, count),
                           linesOf(words[2], line, count), linesOf(words[3], line, count)};
    const uint64_t valid = count == 8 ? ~0ull : (1ull << (8 * count)) - 1;
    if constexpr (kColumns == 1) {
      countBlock(p, valid, 8 * count, canon, counts[0], present[0]);
    } else {  // the left half is the high nibble of each byte
      countBlock(p, valid & 0xF0F0F0F0F0F0F0F0ull, 4 * count, canon, counts[0], present[0]);
      countBlock(p, valid & 0x0F0F0F0F0F0F0F0Full, 4 * count, canon, counts[1], present[1]);
    }
  }
}

// The blocks of one cell. `canon` maps each palette index to the first index
// of the same colour, so that equal colours count as one.
CellColours mosaicOf(const ScreenView& view, const uint32_t colours[16], const uint8_t canon[16],
                     Mosaic mosaic, int column, int top, int height) {
  uint64_t words[4][3];
  if (height == 20) {
    gatherCell<20>(*view.planes, top * kTextColumns + column, words);
  } else {
    gatherCell<16>(*view.planes, top * kTextColumns + column, words);
  }
  uint64_t anyBits = 0;
  for (const auto& plane : words) anyBits |= plane[0] | plane[1] | plane[2];
  if (anyBits == 0) return CellColours{colours[0], colours[0], 0};  // all of colour 0
  const int columns = mosaic == Mosaic::Halves ? 1 : 2;
  const int rows = mosaic == Mosaic::Sextants ? 3 : 2;
  const int split1 = rows == 3 ? (height + 1) / 3 : height / 2;
  const int split2 = rows == 3 ? height - split1 : height;
  const int bounds[4] = {0, split1, split2, height};
  uint16_t counts[6][16] = {};
  unsigned present[6] = {};
  for (int blockRow = 0; blockRow < rows; ++blockRow) {
    const int first = blockRow * columns;
    if (columns == 1) {
      countBlockRow<1>(words, bounds[blockRow], bounds[blockRow + 1], canon, counts + first,
                       present + first);
    } else {
      countBlockRow<2>(words, bounds[blockRow], bounds[blockRow + 1], canon, counts + first,
                       present + first);
    }
  }
  const int blocks = rows * columns;
  unsigned any = 0;
  for (int b = 0; b < blocks; ++b) any |= present[b];
  int total[16] = {};
  for (unsigned left = any; left != 0; left &= left - 1) {
    const int i = __builtin_ctz(left);
    for (int b = 0; b < blocks; ++b) total[i] += counts[b][i];
  }
  int background = 0;
  for (unsigned left = any; left != 0; left &= left - 1) {
    const int i = __builtin_ctz(left);
    if (total[i] > total[background]) background = i;
  }
  // Each block's colour: its commonest one other than the background (the
  // lowest index of equal ones).
  int shown[6];
  int votes[16] = {};
  unsigned voted = 0;
  for (int b = 0; b < blocks; ++b) {
    int best = background;
    for (unsigned left = present[b] & ~(1u << background); left != 0; left &= left - 1) {
      const int i = __builtin_ctz(left);
      if (best == background || counts[b][i] > counts[b][best]) best = i;
    }
    shown[b] = best;
    if (best != background) {
      ++votes[best];
      voted |= 1u << best;
    }
  }
  int foreground = background;
  for (unsigned left = voted; left != 0; left &= left - 1) {
    const int i = __builtin_ctz(left);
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
