// The renderer: the four planes through the analog palette, and the text
// layer over them by the attribute rules, into 640x400 RGB pixels.
#include "machine/display.h"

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
  // Byte 0x81 has its leftmost and rightmost pixels set, so it becomes 0x10000001: nibbles 0 and
  // 7.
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

void renderPlanes(const ScreenView& view, uint32_t* pixels, int top, int bottom) {
  uint32_t colours[16];
  // Hidden graphics turn all 16 colours black instead of skipping the pass, so old pixels are
  // still cleared.
  for (int i = 0; i < 16; ++i) colours[i] = view.graphicsShown ? analogColour(view, i) : 0;
  const GraphicsPlanes& planes = *view.planes;
  for (int offset = top * kTextColumns; offset < bottom * kTextColumns; ++offset) {
    uint32_t* out = pixels + offset * 8;
    // Plane p gives bit p of each pixel's colour index: a pixel set in planes 0 and 2 alone gets
    // nibble 1 + 4 = 5.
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

void renderCell(const ScreenView& view, int row, int column, int rowHeight, int glyphTop,
                uint32_t* pixels) {
  const int cell = row * kTextColumns + column;
  const auto attribute = static_cast<uint8_t>(view.text->attrs[cell]);
  if ((attribute & kVisible) == 0) return;
  const uint8_t* bitmap = glyph(static_cast<uint8_t>(view.text->chars[cell]));
  const uint32_t colour = digitalColour(attribute);
  const bool blinkOff = (attribute & kBlink) != 0 && view.blinkHidden;
  uint32_t* origin = pixels + row * rowHeight * kWidth + column * 8;
  for (int y = 0; y < rowHeight; ++y) {
    const int glyphRow = y - glyphTop;
    // Lines outside the 16 glyph rows stay blank, as does the whole glyph in the hidden half of a
    // blink.
    unsigned bits = glyphRow >= 0 && glyphRow < 16 && !blinkOff ? bitmap[glyphRow] : 0u;
    if ((attribute & kUnderline) != 0 && glyphRow == 15) bits = 0xFF;
    if ((attribute & kVerticalLine) != 0) bits |= 0x80;
    // Reversing comes last, so the underline and vertical line are cut out of the block too, and a
    // blinked-off reversed cell becomes solid apart from them.
    if ((attribute & kReverse) != 0) bits = ~bits & 0xFF;
    if (bits == 0) continue;
    uint32_t* out = origin + y * kWidth;
    for (int x = 0; x < 8; ++x) {
      if ((bits & (0x80u >> x)) != 0) out[x] = colour;
    }
  }
}

}  // namespace

// The top three bits choose green, red and blue: 0x41 gives pure red, 0xFF0000.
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
  int top = 0;
  int bottom = kHeight;
  renderBand(view, pixels, top, bottom);
}

// Takes lines [top, bottom) and hands back the range really drawn, rounded outwards to rows: with
// 16-line rows, 20 to 40 becomes 16 to 48.
void renderBand(const ScreenView& view, uint32_t* pixels, int& top, int& bottom) {
  const int rowHeight = view.twentyLines ? 20 : 16;
  const int firstRow = top / rowHeight;
  const int endRow = (bottom + rowHeight - 1) / rowHeight;
  top = firstRow * rowHeight;
  bottom = endRow * rowHeight < kHeight ? endRow * rowHeight : kHeight;
  renderPlanes(view, pixels, top, bottom);
  if (!view.textShown) return;
  const int rows = view.twentyLines ? 20 : 25;
  const int glyphTop = (rowHeight - 16) / 2;  // centred in the 20-pixel rows
  for (int row = firstRow; row < endRow && row < rows; ++row) {
    for (int column = 0; column < kTextColumns; ++column) {
      renderCell(view, row, column, rowHeight, glyphTop, pixels);
    }
  }
}

}  // namespace machine::display
