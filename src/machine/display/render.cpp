// The renderer: the four planes through the analog palette, and the text
// layer over them by the attribute rules, into 640x400 RGB pixels; and the
// comparison with the last frame that tells which lines of which cells to
// draw again.
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "machine/display/display.h"

namespace machine::display {
namespace {

// Plane bytes become palette indices, indices become RGB, and text pixels go on top, for a whole
// frame, for one 8-pixel segment or for marked lines of marked cells. findChanges compares the
// view with the Shadow, brings the Shadow up to date as it goes and fills DirtyCells, which
// renderCells then draws from the same view. The comparison uses the change up: a second call with
// an unchanged view reports nothing, so marks not drawn are lost unless the caller keeps them.
constexpr uint8_t kVisible = 0x01;  // clear: secret
constexpr uint8_t kBlink = 0x02;
constexpr uint8_t kReverse = 0x04;
constexpr uint8_t kUnderline = 0x08;
constexpr uint8_t kVerticalLine = 0x10;

// Spreads the 8 bits of a plane byte to the low bit of 8 nibbles, leftmost
// pixel in the lowest nibble, so four planes combine with three shifts.
struct Spread {
  uint32_t nibbles[256];
  // Built at compile time. Byte 0xC0, the two leftmost pixels, gives 0x11; byte 0x81 gives
  // 0x10000001.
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

// The plane bytes at [offset, offset + count) of one line into 8 pixels each.
inline void renderPlaneBytes(const GraphicsPlanes& planes, const uint32_t colours[16], int offset,
                             int count, uint32_t* out) {
  for (int end = offset + count; offset < end; ++offset, out += 8) {
    // Each nibble holds only 0 or 1, so shifting by the plane number never spills into the next
    // pixel. With 0x80 in planes 0 and 2 and zero in the others, the lowest nibble is 1 | 4 = 5:
    // the leftmost pixel takes colour 5.
    const uint32_t indices = kSpread.nibbles[planes.plane[0][offset]] |
                             kSpread.nibbles[planes.plane[1][offset]] << 1 |
                             kSpread.nibbles[planes.plane[2][offset]] << 2 |
                             kSpread.nibbles[planes.plane[3][offset]] << 3;
    if (indices == 0) {
      for (int x = 0; x < 8; ++x) out[x] = colours[0];
      continue;
    }
    for (int x = 0; x < 8; ++x) out[x] = colours[(indices >> (4 * x)) & 15];
  }
}

// The glyph pixels of line `y` of a cell (bit 7 leftmost), and their colour.
unsigned textBits(const ScreenView& view, int cell, int y, int glyphTop, uint32_t& colour) {
  const auto attribute = static_cast<uint8_t>(view.text->attrs[cell]);
  // Leaving before the reverse step keeps a secret cell transparent; reversed, its empty bits
  // would fill the cell. `colour` is not set here, which is harmless because callers ignore it
  // when no bits come back.
  if ((attribute & kVisible) == 0) return 0;
  colour = digitalColour(attribute);
  const int glyphRow = y - glyphTop;
  const bool blinkOff = (attribute & kBlink) != 0 && view.blinkHidden;
  unsigned bits = 0;
  if (glyphRow >= 0 && glyphRow < 16 && !blinkOff)
    bits = glyph(static_cast<uint8_t>(view.text->chars[cell]))[glyphRow];
  // Applied after the blink test, so the underline and the vertical line stay while the glyph is
  // off. The vertical line also runs through the padding lines of tall rows.
  if ((attribute & kUnderline) != 0 && glyphRow == 15) bits = 0xFF;
  if ((attribute & kVerticalLine) != 0) bits |= 0x80;
  // Last, so that it inverts the lines as well as the glyph: 0x18 becomes 0xE7, and a blinked-off
  // glyph leaves a solid block. The mask drops the high bits that ~ sets.
  if ((attribute & kReverse) != 0) bits = ~bits & 0xFF;
  return bits;
}

void overlay(unsigned bits, uint32_t colour, uint32_t* out) {
  for (int x = 0; x < 8; ++x) {
    if ((bits & (0x80u >> x)) != 0) out[x] = colour;
  }
}

// The text layer over a cell.
void renderCell(const ScreenView& view, int row, int column, int rowHeight, int glyphTop,
                uint32_t* pixels) {
  const int cell = row * kTextColumns + column;
  if ((view.text->attrs[cell] & kVisible) == 0) return;
  uint32_t* origin = pixels + row * rowHeight * kWidth + column * 8;
  for (int y = 0; y < rowHeight; ++y) {
    uint32_t colour = 0;
    const unsigned bits = textBits(view, cell, y, glyphTop, colour);
    if (bits != 0) overlay(bits, colour, origin + y * kWidth);
  }
}

}  // namespace

uint32_t digitalColour(uint8_t attribute) {
  const uint32_t blue = (attribute & 0x20) != 0 ? 0xFF : 0;
  const uint32_t red = (attribute & 0x40) != 0 ? 0xFF : 0;
  const uint32_t green = (attribute & 0x80) != 0 ? 0xFF : 0;
  return red << 16 | green << 8 | blue;
}

// The guns are stored red, green, blue. 15 x 17 = 255 reaches full brightness exactly, and 8 gives
// 136.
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
  for (int line = 0; line < kHeight; ++line) {
    renderPlaneBytes(*view.planes, colours, line * kTextColumns, kTextColumns,
                     pixels + line * kWidth);
  }
  if (!view.textShown) return;
  const int rows = view.twentyLines ? 20 : 25;
  const int rowHeight = kHeight / rows;
  const int glyphTop = (rowHeight - 16) / 2;  // centred in the 20-pixel rows
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < kTextColumns; ++column) {
      renderCell(view, row, column, rowHeight, glyphTop, pixels);
    }
  }
}

// With graphics hidden every entry is black, so the plane pass still runs and wipes what the
// pixels held before. Text colours come from the attribute and are unaffected.
void paletteColours(const ScreenView& view, uint32_t colours[16]) {
  for (int i = 0; i < 16; ++i) colours[i] = view.graphicsShown ? analogColour(view, i) : 0;
}

// `y` counts from the top of the cell, and `colours` must come from paletteColours for the same
// view. `out` needs no clearing, since the planes write all eight pixels first.
void renderSegment(const ScreenView& view, const uint32_t colours[16], int row, int column, int y,
                   uint32_t out[8]) {
  const int rowHeight = view.twentyLines ? 20 : 16;
  const int line = row * rowHeight + y;
  renderPlaneBytes(*view.planes, colours, line * kTextColumns + column, 1, out);
  if (!view.textShown) return;
  uint32_t colour = 0;
  const unsigned bits =
      textBits(view, row * kTextColumns + column, y, (rowHeight - 16) / 2, colour);
  if (bits != 0) overlay(bits, colour, out);
}

// Unmarked lines are left alone, so `pixels` must still hold the previous frame unless `dirty.all`
// is set.
void renderCells(const ScreenView& view, const DirtyCells& dirty, uint32_t* pixels) {
  // Tested before the count, because findChanges leaves the count at 0 and the cell marks stale
  // when it asks for a whole frame.
  if (dirty.all) {
    render(view, pixels);
    return;
  }
  if (dirty.count == 0) return;
  uint32_t colours[16];
  paletteColours(view, colours);
  const int rows = view.twentyLines ? 20 : 25;
  const int rowHeight = kHeight / rows;
  const int glyphTop = (rowHeight - 16) / 2;
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < kTextColumns; ++column) {
      uint32_t lines = dirty.cell[row][column];
      if (lines == 0) continue;
      const int cell = row * kTextColumns + column;
      const bool text = view.textShown && (view.text->attrs[cell] & kVisible) != 0;
      const int top = row * rowHeight;
      for (; lines != 0; lines &= lines - 1) {
        const int y = __builtin_ctz(lines);
        uint32_t* out = pixels + (top + y) * kWidth + column * 8;
        // Repainting the planes first removes the old text pixels, as overlay only adds set bits.
        renderPlaneBytes(*view.planes, colours, (top + y) * kTextColumns + column, 1, out);
        if (!text) continue;
        uint32_t colour = 0;
        const unsigned bits = textBits(view, cell, y, glyphTop, colour);
        if (bits != 0) overlay(bits, colour, out);
      }
    }
  }
}

bool findChanges(const ScreenView& view, Shadow& shadow, DirtyCells& dirty) {
  // A palette or switch change can alter any pixel without changing a byte of memory, so it forces
  // a whole frame. The blink phase is left out because it is handled cell by cell below.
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
  const auto mark = [&dirty](int row, int column, uint32_t lines) {
    // Counted before the bits are merged in, so a cell counts once however many of its lines
    // change.
    dirty.count += dirty.cell[row][column] == 0;
    dirty.cell[row][column] |= lines;
  };
  // Planes: the touched lines, 8 bytes at a time (a line is 10 of them); a
  // byte that differs marks its line in the cell it lies in.
  for (int plane = 0; plane < 4; ++plane) {
    const uint8_t* now = view.planes->plane[plane];
    uint8_t* was = shadow.planes.plane[plane];
    for (int line = 0; line < kPlaneBytes / kTextColumns; ++line) {
      // A null table means every line is compared. A zero flag skips the comparison and the shadow
      // update alike, so a change on an unflagged line goes unseen.
      if (view.touchedLines != nullptr && view.touchedLines[line] == 0) continue;
      const int row = line / rowHeight;
      const uint32_t bit = 1u << (line - row * rowHeight);
#if defined(__SSE2__)
      // 16 bytes at a time: the mask of the bytes that differ.
      for (int column = 0; column < kTextColumns; column += 16) {
        const int offset = line * kTextColumns + column;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(now + offset));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(was + offset));
        // The compare sets a mask bit for each equal byte, hence the inversion. If bytes 0 and 3
        // differ, the result is 0x0009 and marks `column` and `column + 3`.
        unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) & 0xFFFFu;
        if (differ == 0) continue;
        for (; differ != 0; differ &= differ - 1) mark(row, column + __builtin_ctz(differ), bit);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(was + offset), a);
      }
#else
      for (int column = 0; column < kTextColumns; column += 8) {
        const int offset = line * kTextColumns + column;
        uint64_t a, b;
        std::memcpy(&a, now + offset, 8);
        std::memcpy(&b, was + offset, 8);
        if (a == b) continue;
        for (uint64_t differ = a ^ b; differ != 0;) {
          // Rounds the lowest differing bit down to its byte: bit 19 gives shift 16, which is byte
          // 2 in memory on a little-endian machine and byte 5 on a big-endian one. Clearing that
          // whole byte afterwards marks it just once.
          const int shift = __builtin_ctzll(differ) & ~7;
          const int byte = std::endian::native == std::endian::little ? shift / 8 : 7 - shift / 8;
          mark(row, column + byte, bit);
          differ &= ~(0xFFull << shift);
        }
        std::memcpy(was + offset, &a, 8);
      }
#endif
    }
  }
  // Text: characters and attributes of the cells on screen, and blinking
  // glyphs when their phase turned.
  const bool blinkTurned = shadow.blinkHidden != view.blinkHidden;
  // Must follow the comparison above, or a turned phase would never be noticed.
  shadow.blinkHidden = view.blinkHidden;
  const std::size_t rowBytes = sizeof(uint16_t) * kTextColumns;
  for (int row = 0; row < rows; ++row) {
    const int first = row * kTextColumns;
    // After a phase turn even an unchanged row has to be walked, since its blinking glyphs look
    // different.
    if (!blinkTurned &&
        std::memcmp(&shadow.text.chars[first], &view.text->chars[first], rowBytes) == 0 &&
        std::memcmp(&shadow.text.attrs[first], &view.text->attrs[first], rowBytes) == 0) {
      continue;
    }
    for (int column = 0; column < kTextColumns; ++column) {
      const int cell = first + column;
      const uint16_t attribute = view.text->attrs[cell];
      const bool changed =
          shadow.text.chars[cell] != view.text->chars[cell] || shadow.text.attrs[cell] != attribute;
      // Both bits are needed: a secret cell draws nothing in either phase.
      const bool blinking = blinkTurned && (attribute & 0x03) == 0x03;
      // Marks every line of the cell, 0xFFFF for 16-pixel rows and 0xFFFFF for 20. While text is
      // hidden nothing is marked, yet the shadow below still follows; showing text again changes
      // the mode and redraws everything.
      if (view.textShown && (changed || blinking)) mark(row, column, (1u << rowHeight) - 1);
      shadow.text.chars[cell] = view.text->chars[cell];
      shadow.text.attrs[cell] = attribute;
    }
  }
  return dirty.count > 0;
}

}  // namespace machine::display
