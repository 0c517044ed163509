// What the pixel modes share: where the screen goes in the terminal and at
// what scale, the rectangles a frame sends again, a bounded byte buffer,
// base64, and the bytes that may reach a title.
#include <cstring>

#include "host/displays/terminal_graphics.h"

namespace machine::display {

// Works out where the 640x400 screen lands in a terminal and turns changed cells into output
// rectangles, then supplies the pieces that carry them as text. A fit from fitScreen sets the
// scale that changedRects uses to convert source coordinates. ByteSink collects output in a fixed
// buffer and stays full after the first piece that does not fit, so a caller can check once at the
// end. base64 and safeTitle write straight into the caller's memory: base64 relies on enough room
// being there, safeTitle keeps to its cap.
PixelFit fitScreen(int pixelWidth, int pixelHeight, int columns, int rows, int spareRows,
                   int maxScale, int maxWidth, int maxHeight) {
  PixelFit fit;
  if (pixelWidth <= 0 || pixelHeight <= 0 || columns <= 0 || rows <= spareRows) return fit;
  fit.cellWidth = pixelWidth / columns;
  fit.cellHeight = pixelHeight / rows;
  if (fit.cellWidth <= 0 || fit.cellHeight <= 0) return PixelFit{};
  // The cells' own area: a terminal's pixel size may count its border too
  // (xterm's), where an image is cut off.
  int width = fit.cellWidth * columns;
  int height = fit.cellHeight * (rows - spareRows);
  if (maxWidth > 0 && maxWidth < width) width = maxWidth;
  if (maxHeight > 0 && maxHeight < height) height = maxHeight;
  // Whole scales come first, limited by the tighter side: 1400x850 gives min(2, 2), so 1280x800.
  // Below 1 the image shrinks in proportion instead: 500x390 is bound by its width and becomes
  // 500x312.
  int scale = width / kWidth < height / kHeight ? width / kWidth : height / kHeight;
  if (scale > maxScale) scale = maxScale;
  if (scale >= 1) {
    fit.width = kWidth * scale;
    fit.height = kHeight * scale;
  } else if (width * kHeight <= height * kWidth) {
    fit.width = width;
    fit.height = width * kHeight / kWidth;
  } else {
    fit.height = height;
    fit.width = height * kWidth / kHeight;
  }
  if (fit.width <= 0 || fit.height <= 0) return PixelFit{};
  // Rounded up, so a partly covered row counts: 800 pixels over 17-pixel cells take 48 rows.
  fit.rows = (fit.height + fit.cellHeight - 1) / fit.cellHeight;
  return fit;
}

// Returns how many entries of `rects` were filled, 0 when no cell is marked. `rects` needs room
// for kMaxRects, and `fit` must come from a successful fitScreen, since its cell sizes are
// divisors here.
int changedRects(const DirtyCells& dirty, bool twentyLines, const PixelFit& fit, bool align,
                 Rect* rects) {
  const Rect whole{0, 0, fit.width, fit.height};
  if (dirty.all) {
    rects[0] = whole;
    return 1;
  }
  const int rowHeight = twentyLines ? 20 : 16;
  const int rowCount = twentyLines ? 20 : 25;
  constexpr int kJoinGap = 2;  // cells between two runs that still make one rectangle
  // Past half of the image, one whole rectangle replaces the pieces.
  const long limit = static_cast<long>(fit.width) * fit.height / 2;
  long area = 0;
  int count = 0;
  for (int row = 0; row < rowCount; ++row) {
    for (int column = 0; column < kTextColumns;) {
      if (dirty.cell[row][column] == 0) {
        ++column;
        continue;
      }
      uint32_t lines = 0;
      int last = column;
      // `last` moves along with each marked cell, so the reach grows with the run. Marked columns
      // 3 and 6 join over two clean cells; 3 and 7 stay apart.
      for (int c = column; c < kTextColumns && c <= last + kJoinGap + 1; ++c) {
        if (dirty.cell[row][c] == 0) continue;
        lines |= dirty.cell[row][c];
        last = c;
      }
      // `lines` holds at least the starting cell's bits, so it is not zero, for which both
      // builtins are undefined. Bits 4 to 7 give top 4 and bottom 7.
      const int top = __builtin_ctz(lines);
      const int bottom = 31 - __builtin_clz(lines);
      const int x0 = column * 8, x1 = (last + 1) * 8;
      const int y0 = row * rowHeight + top, y1 = row * rowHeight + bottom + 1;
      column = last + 1;
      // The output pixels whose source pixel lies in the rectangle.
      Rect rect{(x0 * fit.width + kWidth - 1) / kWidth, (y0 * fit.height + kHeight - 1) / kHeight,
                (x1 * fit.width + kWidth - 1) / kWidth, (y1 * fit.height + kHeight - 1) / kHeight};
      if (rect.x1 <= rect.x0 || rect.y1 <= rect.y0) continue;
      if (align) {
        // Only the left and top edges move, outwards to a cell corner, so the rectangle can grow
        // but loses nothing.
        rect.x0 -= rect.x0 % fit.cellWidth;
        rect.y0 -= rect.y0 % fit.cellHeight;
      }
      area += static_cast<long>(rect.x1 - rect.x0) * (rect.y1 - rect.y0);
      // Tested before the store, which keeps `count` within the array; rectangles already stored
      // are dropped for the whole image.
      if (count == kMaxRects || area > limit) {
        rects[0] = whole;
        return 1;
      }
      rects[count++] = rect;
    }
  }
  return count;
}

// A piece goes in whole or not at all. Once `full` is set, later shorter pieces are refused too,
// so nothing follows a gap.
void ByteSink::add(const char* bytes, std::size_t length) {
  if (full || used + length > cap) {
    full = true;
    return;
  }
  std::memcpy(data + used, bytes, length);
  used += length;
}

void ByteSink::text(const char* zeroTerminated) {
  add(zeroTerminated, std::strlen(zeroTerminated));
}

void ByteSink::number(long value) {
  char digits[24];
  int length = 0;
  const bool negative = value < 0;
  // Negating in unsigned arithmetic also handles the lowest long, whose positive value does not
  // fit a long.
  unsigned long magnitude =
      negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    digits[sizeof digits - 1 - length++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits[sizeof digits - 1 - length++] = '-';
  add(digits + sizeof digits - length, static_cast<std::size_t>(length));
}

// Writes (count + 2) / 3 * 4 characters and no terminating zero.
std::size_t base64(const uint8_t* bytes, std::size_t count, char* out) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t used = 0;
  std::size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    const uint32_t group = static_cast<uint32_t>(bytes[i]) << 16 |
                           static_cast<uint32_t>(bytes[i + 1]) << 8 | bytes[i + 2];
    out[used++] = kDigits[group >> 18];
    out[used++] = kDigits[(group >> 12) & 63];
    out[used++] = kDigits[(group >> 6) & 63];
    out[used++] = kDigits[group & 63];
  }
  // One or two bytes remain, padded to four characters: the single byte 'M' becomes "TQ==".
  if (i < count) {
    const bool two = i + 1 < count;
    const uint32_t group = static_cast<uint32_t>(bytes[i]) << 16 |
                           (two ? static_cast<uint32_t>(bytes[i + 1]) << 8 : 0);
    out[used++] = kDigits[group >> 18];
    out[used++] = kDigits[(group >> 12) & 63];
    out[used++] = two ? kDigits[(group >> 6) & 63] : '=';
    out[used++] = '=';
  }
  return used;
}

namespace {

// The cells a terminal gives a character: two for the wide East Asian ones
// (kanji, kana, full-width forms), one for the rest (half-width katakana too).
int cellsOf(uint32_t code) {
  constexpr uint32_t kWide[][2] = {
      {0x1100, 0x115F}, {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},  {0x4E00, 0x9FFF},
      {0xA000, 0xA4CF}, {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},  {0xFF00, 0xFF60},
      {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD}};
  for (const auto& range : kWide) {
    if (code >= range[0] && code <= range[1]) return 2;
  }
  return 1;
}

}  // namespace

// `cap` counts the terminating zero, the returned length does not. `columns` of 0 or less sets no
// width limit.
std::size_t safeTitle(const char* text, int columns, char* out, std::size_t cap) {
  if (cap == 0) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  std::size_t used = 0;
  int shown = 0;
  while (*p != 0 && (columns <= 0 || shown < columns)) {
    int length = 1;
    uint32_t code = *p;
    if (code >= 0xF0 && code <= 0xF4) {
      length = 4;
      code &= 0x07;
    } else if (code >= 0xE0 && code < 0xF0) {
      length = 3;
      code &= 0x0F;
    } else if (code >= 0xC2 && code < 0xE0) {
      length = 2;
      code &= 0x1F;
    } else if (code >= 0x80) {
      length = 0;  // a continuation byte or a byte no UTF-8 has
    }
    for (int i = 1; i < length; ++i) {
      // The terminating zero fails this test as well, so a sequence cut off by the end of the text
      // is not read past it.
      if ((p[i] & 0xC0) != 0x80) {
        length = 0;
        break;
      }
      code = code << 6 | (p[i] & 0x3F);
    }
    // The smallest code each length may carry, which rejects overlong forms: E0 80 80 decodes to
    // 0, below 0x800.
    const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    const bool valid = length > 0 && code >= least[length] && code <= 0x10FFFF &&
                       !(code >= 0xD800 && code <= 0xDFFF) && code >= 0x20 && code != 0x7F &&
                       !(code >= 0x80 && code <= 0x9F);
    // A broken sequence advances one byte, while a well-formed but refused one is skipped whole:
    // C2 9B, a control code, gives one '?'.
    const std::size_t step = length > 0 ? static_cast<std::size_t>(length) : 1;
    const int cells = valid ? cellsOf(code) : 1;
    // A wide character with one column left ends the title; narrower ones after it are not tried.
    if (columns > 0 && shown + cells > columns) break;
    if (used + (valid ? step : 1) + 1 > cap) break;
    if (valid) {
      std::memcpy(out + used, p, step);
      used += step;
    } else {
      out[used++] = '?';
    }
    p += step;
    shown += cells;
  }
  out[used] = '\0';
  return used;
}

}  // namespace machine::display
