// The renderer: the four planes through the analog palette, and the text
// layer over them by the attribute rules, into 640x400 RGB pixels; and the
// comparison with the last frame that tells which lines of which cells to
// draw again.
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/displays/display.h"

namespace machine::display {
namespace {

constexpr uint8_t kVisible = 0x01;  // clear: secret
constexpr uint8_t kBlink = 0x02;
constexpr uint8_t kReverse = 0x04;
constexpr uint8_t kUnderline = 0x08;
constexpr uint8_t kVerticalLine = 0x10;

// Spreads the 8 bits of a plane byte to the low bit of 8 nibbles, leftmost
// pixel in the lowest nibble, so four planes combine with three shifts.
struct Spread {
  uint32_t nibbles[256];
  constexpr Spread() : nibbles() {
    for (int byte = 0; byte < 256; ++byte) {
      uint32_t value = 0;
      for (int pixel = 0; pixel < 8; ++pixel) {
        if ((byte & (0x80 >> pixel)) != 0) value |= 1u << (4 * pixel);
      }
      nibbles[byte] = value;
    }
  }
};
constexpr Spread kSpread;

// The palette index of each of the 8 pixels of a plane byte column, a nibble
// each, leftmost pixel in the lowest nibble.
inline uint32_t pixelIndices(const GraphicsPlanes& planes, int offset) {
  return kSpread.nibbles[planes.plane[0][offset]] | kSpread.nibbles[planes.plane[1][offset]] << 1 |
         kSpread.nibbles[planes.plane[2][offset]] << 2 |
         kSpread.nibbles[planes.plane[3][offset]] << 3;
}

// The colours of two neighbouring pixels at once, indexed by their two
// nibbles: the left pixel in the low half, as it lies in memory.
struct PixelPairs {
  uint64_t pair[256];
  explicit PixelPairs(const uint32_t colours[16]) {
    for (int right = 0; right < 16; ++right) {
      for (int left = 0; left < 16; ++left)
        pair[right * 16 + left] = colours[left] | static_cast<uint64_t>(colours[right]) << 32;
    }
  }
};

// Both halves of a pair set where text bits 1 and 0 are set (bit 1 the left
// pixel).
constexpr uint64_t kPairMask[4] = {0, 0xFFFFFFFF00000000ull, 0x00000000FFFFFFFFull, ~0ull};

// The text pixels `bits` (bit 7 leftmost) in `colour` over 8 pixels held as
// four pairs.
inline void overlayPairs(uint64_t pixels[4], unsigned bits, uint32_t colour) {
  if (bits == 0) return;
  const uint64_t text = colour * 0x0000000100000001ull;
  for (int k = 0; k < 4; ++k) {
    const uint64_t mask = kPairMask[(bits >> (6 - 2 * k)) & 3];
    pixels[k] = (pixels[k] & ~mask) | (text & mask);
  }
}

// The 8 pixels of a plane byte column with the text pixels over them.
inline void drawColumn(const PixelPairs& pairs, uint32_t indices, unsigned bits, uint32_t colour,
                       uint32_t* out) {
#if defined(__SSE2__)
  const auto pair = [&](int k) {
    return _mm_loadl_epi64(
        reinterpret_cast<const __m128i*>(&pairs.pair[(indices >> (8 * k)) & 0xFF]));
  };
  __m128i left = _mm_unpacklo_epi64(pair(0), pair(1));
  __m128i right = _mm_unpacklo_epi64(pair(2), pair(3));
  // Each pixel's text bit spread over its 32 bits, then the text colour
  // where it is set.
  const __m128i leftBits = _mm_set_epi32(0x10, 0x20, 0x40, 0x80);
  const __m128i rightBits = _mm_set_epi32(0x01, 0x02, 0x04, 0x08);
  const __m128i spread = _mm_set1_epi32(static_cast<int>(bits));
  const __m128i text = _mm_set1_epi32(static_cast<int>(colour));
  const __m128i leftMask = _mm_cmpeq_epi32(_mm_and_si128(spread, leftBits), leftBits);
  const __m128i rightMask = _mm_cmpeq_epi32(_mm_and_si128(spread, rightBits), rightBits);
  left = _mm_or_si128(_mm_andnot_si128(leftMask, left), _mm_and_si128(leftMask, text));
  right = _mm_or_si128(_mm_andnot_si128(rightMask, right), _mm_and_si128(rightMask, text));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), left);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), right);
#else
  uint64_t pixels[4];
  for (int k = 0; k < 4; ++k) pixels[k] = pairs.pair[(indices >> (8 * k)) & 0xFF];
  overlayPairs(pixels, bits, colour);
  for (int k = 0; k < 4; ++k) std::memcpy(out + 2 * k, &pixels[k], 8);
#endif
}

// What a cell's attribute and character make of its text pixels, worked out
// once for all its lines.
struct CellText {
  bool shown;  // false: the graphics alone
  uint32_t colour;
  const uint8_t* glyph;  // null while a blinking glyph is off
  int glyphTop;
  bool underline;
  unsigned vertical;  // 0x80 with the vertical line
  unsigned reverse;   // 0xFF when reversed
};

inline CellText cellText(const ScreenView& view, int cell, int glyphTop) {
  const auto attribute = static_cast<uint8_t>(view.text->attrs[cell]);
  CellText text{};
  text.shown = view.textShown && (attribute & kVisible) != 0;
  if (!text.shown) return text;
  text.colour = digitalColour(attribute);
  const bool blinkOff = (attribute & kBlink) != 0 && view.blinkHidden;
  text.glyph = blinkOff ? nullptr : glyph(static_cast<uint8_t>(view.text->chars[cell]));
  text.glyphTop = glyphTop;
  text.underline = (attribute & kUnderline) != 0;
  text.vertical = (attribute & kVerticalLine) != 0 ? 0x80 : 0;
  text.reverse = (attribute & kReverse) != 0 ? 0xFF : 0;
  return text;
}

// The glyph pixels of line `y` of the cell (bit 7 leftmost).
inline unsigned textBits(const CellText& text, int y) {
  if (!text.shown) return 0;
  const int glyphRow = y - text.glyphTop;
  unsigned bits = 0;
  if (text.glyph != nullptr && glyphRow >= 0 && glyphRow < 16) bits = text.glyph[glyphRow];
  if (text.underline && glyphRow == 15) bits = 0xFF;
  return (bits | text.vertical) ^ text.reverse;
}

// Adds `lines` to the cells of a text row whose columns are set in `low`
// (columns 0..63) and `high` (64..79).
inline void markColumns(uint32_t* cells, uint64_t low, uint64_t high, uint32_t lines) {
  for (; low != 0; low &= low - 1) cells[__builtin_ctzll(low)] |= lines;
  for (; high != 0; high &= high - 1) cells[64 + __builtin_ctzll(high)] |= lines;
}

// The columns of a text row whose cells are marked: bit c of `low` for
// columns 0..63, of `high` for 64..79.
struct Columns {
  uint64_t low, high;
};
inline Columns markedColumns(const uint32_t* cells) {
  Columns columns{0, 0};
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (int column = 0; column < kTextColumns; column += 16) {
    const auto* at = reinterpret_cast<const __m128i*>(cells + column);
    const __m128i a = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_loadu_si128(at), zero),
                                      _mm_cmpeq_epi32(_mm_loadu_si128(at + 1), zero));
    const __m128i b = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_loadu_si128(at + 2), zero),
                                      _mm_cmpeq_epi32(_mm_loadu_si128(at + 3), zero));
    const uint64_t marked =
        ~static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(a, b))) & 0xFFFFu;
    if (column < 64) {
      columns.low |= marked << column;
    } else {
      columns.high = marked;
    }
  }
#else
  for (int column = 0; column < kTextColumns; ++column) {
    const uint64_t marked = cells[column] != 0;
    if (column < 64) {
      columns.low |= marked << column;
    } else {
      columns.high |= marked << (column - 64);
    }
  }
#endif
  return columns;
}

}  // namespace

uint32_t digitalColour(uint8_t attribute) {
  const uint32_t blue = (attribute & 0x20) != 0 ? 0xFF : 0;
  const uint32_t red = (attribute & 0x40) != 0 ? 0xFF : 0;
  const uint32_t green = (attribute & 0x80) != 0 ? 0xFF : 0;
  return red << 16 | green << 8 | blue;
}

uint32_t analogColour(const ScreenView& view, int index) {
  const uint8_t* guns = view.palette[index & 15];
  // 4 bits a gun: 0..15 spread over 0..255 (x 17).
  return static_cast<uint32_t>((guns[0] & 15) * 17) << 16 |
         static_cast<uint32_t>((guns[1] & 15) * 17) << 8 |
         static_cast<uint32_t>((guns[2] & 15) * 17);
}

void render(const ScreenView& view, uint32_t* pixels) {
  uint32_t colours[16];
  paletteColours(view, colours);
  const PixelPairs pairs(colours);
  const int rows = view.twentyLines ? 20 : 25;
  const int rowHeight = kHeight / rows;
  const int glyphTop = (rowHeight - 16) / 2;  // centred in the 20-pixel rows
  CellText texts[kTextColumns];
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < kTextColumns; ++column)
      texts[column] = cellText(view, row * kTextColumns + column, glyphTop);
    for (int y = 0; y < rowHeight; ++y) {
      const int line = row * rowHeight + y;
      uint32_t* out = pixels + line * kWidth;
      for (int column = 0; column < kTextColumns; ++column, out += 8) {
        drawColumn(pairs, pixelIndices(*view.planes, line * kTextColumns + column),
                   textBits(texts[column], y), texts[column].colour, out);
      }
    }
  }
}

void paletteColours(const ScreenView& view, uint32_t colours[16]) {
  for (int i = 0; i < 16; ++i) colours[i] = view.graphicsShown ? analogColour(view, i) : 0;
}

void renderSegment(const ScreenView& view, const uint32_t colours[16], int row, int column, int y,
                   uint32_t out[8]) {
  const int rowHeight = view.twentyLines ? 20 : 16;
  const int line = row * rowHeight + y;
  const uint32_t indices = pixelIndices(*view.planes, line * kTextColumns + column);
  uint64_t pixels[4];
  for (int k = 0; k < 4; ++k) {
    pixels[k] = colours[(indices >> (8 * k)) & 15] |
                static_cast<uint64_t>(colours[(indices >> (8 * k + 4)) & 15]) << 32;
  }
  const CellText text = cellText(view, row * kTextColumns + column, (rowHeight - 16) / 2);
  overlayPairs(pixels, textBits(text, y), text.colour);
  std::memcpy(out, pixels, sizeof pixels);
}

void renderCells(const ScreenView& view, const DirtyCells& dirty, uint32_t* pixels) {
  if (dirty.all) {
    render(view, pixels);
    return;
  }
  if (dirty.count == 0) return;
  uint32_t colours[16];
  paletteColours(view, colours);
  const PixelPairs pairs(colours);
  const int rows = view.twentyLines ? 20 : 25;
  const int rowHeight = kHeight / rows;
  const int glyphTop = (rowHeight - 16) / 2;
  for (int row = 0; row < rows; ++row) {
    const Columns marked = markedColumns(dirty.cell[row]);
    for (int half = 0; half < 2; ++half) {
      for (uint64_t bits = half == 0 ? marked.low : marked.high; bits != 0; bits &= bits - 1) {
        const int column = 64 * half + __builtin_ctzll(bits);
        const CellText text = cellText(view, row * kTextColumns + column, glyphTop);
        const int top = row * rowHeight;
        for (uint32_t lines = dirty.cell[row][column]; lines != 0; lines &= lines - 1) {
          const int y = __builtin_ctz(lines);
          const int line = top + y;
          drawColumn(pairs, pixelIndices(*view.planes, line * kTextColumns + column),
                     textBits(text, y), text.colour, pixels + line * kWidth + column * 8);
        }
      }
    }
  }
}

bool findChanges(const ScreenView& view, Shadow& shadow, DirtyCells& dirty) {
  const bool sameMode = shadow.valid && shadow.textShown == view.textShown &&
                        shadow.graphicsShown == view.graphicsShown &&
                        shadow.twentyLines == view.twentyLines &&
                        std::memcmp(shadow.palette, view.palette, sizeof shadow.palette) == 0;
  dirty.count = 0;
  if (!sameMode) {
    dirty.all = true;
    shadow.valid = true;
    shadow.textShown = view.textShown;
    shadow.graphicsShown = view.graphicsShown;
    shadow.twentyLines = view.twentyLines;
    shadow.blinkHidden = view.blinkHidden;
    std::memcpy(shadow.palette, view.palette, sizeof shadow.palette);
    std::memcpy(&shadow.text, view.text, sizeof shadow.text);
    std::memcpy(&shadow.planes, view.planes, sizeof shadow.planes);
    return true;
  }
  dirty.all = false;
  std::memset(dirty.cell, 0, sizeof dirty.cell);
  const int rows = view.twentyLines ? 20 : 25;
  const int rowHeight = kHeight / rows;
  // Per row, bit c: the cell in column c is marked (columns 64..79 in `high`);
  // the marked cells are counted from them at the end.
  uint64_t markedLow[kMaxRows] = {}, markedHigh[kMaxRows] = {};
  // Planes: each touched line of the four planes at once; a byte column that
  // differs in any plane marks its line in the cell it lies in.
  for (int line = 0, row = 0, y = 0; line < kHeight; ++line, ++y) {
    if (y == rowHeight) y = 0, ++row;
    if (view.touchedLines != nullptr && view.touchedLines[line] == 0) continue;
    const int offset = line * kTextColumns;
    // Bit c: column c differs (columns 0..63 in `low`, 64..79 in `high`).
    uint64_t low = 0, high = 0;
#if defined(__SSE2__)
    const auto same = [&](int plane, int column) {
      const auto* a = reinterpret_cast<const __m128i*>(view.planes->plane[plane] + offset + column);
      const auto* b =
          reinterpret_cast<const __m128i*>(shadow.planes.plane[plane] + offset + column);
      return _mm_cmpeq_epi8(_mm_loadu_si128(a), _mm_loadu_si128(b));
    };
    const auto differ = [&](int column) -> uint64_t {
      const __m128i all = _mm_and_si128(_mm_and_si128(same(0, column), same(1, column)),
                                        _mm_and_si128(same(2, column), same(3, column)));
      return ~static_cast<unsigned>(_mm_movemask_epi8(all)) & 0xFFFFu;
    };
    low = differ(0) | differ(16) << 16 | differ(32) << 32 | differ(48) << 48;
    high = differ(64);
#else
    for (int column = 0; column < kTextColumns; column += 8) {
      uint64_t differ = 0;
      for (int plane = 0; plane < 4; ++plane) {
        uint64_t a, b;
        std::memcpy(&a, view.planes->plane[plane] + offset + column, 8);
        std::memcpy(&b, shadow.planes.plane[plane] + offset + column, 8);
        differ |= a ^ b;
      }
      if (differ == 0) continue;
      // One bit a byte that differs, in memory order: each byte folded into
      // its low bit, and the eight low bits gathered by one multiplication.
      if constexpr (std::endian::native == std::endian::big) differ = __builtin_bswap64(differ);
      differ |= differ >> 4;
      differ |= differ >> 2;
      differ |= differ >> 1;
      const uint64_t bytes = ((differ & 0x0101010101010101ull) * 0x0102040810204080ull) >> 56;
      if (column < 64) {
        low |= bytes << column;
      } else {
        high |= bytes << (column - 64);
      }
    }
#endif
    if ((low | high) == 0) continue;
    // The 16-byte pieces that differ are copied to the shadow.
    for (int column = 0; column < kTextColumns; column += 16) {
      if ((column < 64 ? low >> column & 0xFFFF : high) == 0) continue;
      for (int plane = 0; plane < 4; ++plane) {
        std::memcpy(shadow.planes.plane[plane] + offset + column,
                    view.planes->plane[plane] + offset + column, 16);
      }
    }
    markedLow[row] |= low;
    markedHigh[row] |= high;
    markColumns(dirty.cell[row], low, high, 1u << y);
  }
  // Text: characters and attributes of the cells on screen, and blinking
  // glyphs when their phase turned.
  const bool blinkTurned = shadow.blinkHidden != view.blinkHidden;
  shadow.blinkHidden = view.blinkHidden;
  const std::size_t rowBytes = sizeof(uint16_t) * kTextColumns;
  for (int row = 0; row < rows; ++row) {
    const int first = row * kTextColumns;
    if (!blinkTurned &&
        std::memcmp(&shadow.text.chars[first], &view.text->chars[first], rowBytes) == 0 &&
        std::memcmp(&shadow.text.attrs[first], &view.text->attrs[first], rowBytes) == 0) {
      continue;
    }
    uint64_t low = 0, high = 0;  // bit c: the cell in column c is drawn again
    for (int column = 0; column < kTextColumns; ++column) {
      const int cell = first + column;
      const uint16_t attribute = view.text->attrs[cell];
      const bool changed =
          shadow.text.chars[cell] != view.text->chars[cell] || shadow.text.attrs[cell] != attribute;
      const bool blinking = blinkTurned && (attribute & 0x03) == 0x03;
      const uint64_t redraw = changed || blinking;
      if (column < 64) {
        low |= redraw << column;
      } else {
        high |= redraw << (column - 64);
      }
    }
    std::memcpy(&shadow.text.chars[first], &view.text->chars[first], rowBytes);
    std::memcpy(&shadow.text.attrs[first], &view.text->attrs[first], rowBytes);
    if (!view.textShown) continue;
    markedLow[row] |= low;
    markedHigh[row] |= high;
    markColumns(dirty.cell[row], low, high, (1u << rowHeight) - 1);
  }
  for (int row = 0; row < rows; ++row)
    dirty.count += std::popcount(markedLow[row]) + std::popcount(markedHigh[row]);
  return dirty.count > 0;
}

}  // namespace machine::display
