// Sixel: a rectangle of the rendered screen as one image at its cell, every
// pixel set (so nothing of an older image shows through), colours defined in
// the image itself as the terminal's registers allow.
#include <cstring>

#include "host/displays/terminal_graphics.h"

namespace machine::display {
namespace {

constexpr int kMaxOutputWidth = kWidth * 4;

// Colours keep their register for as long as the screen is drawn afresh:
// terminals that share registers between images (as the VT340 did) show the
// pixels of an older image in the register's present colour.
struct Palette {
  uint32_t colour[256];
  bool defined[256];  // in the image being written
  int count = 0;
  int limit = 256;
  int last = -1;

  int nearest(uint32_t rgb) const {
    int best = 0;
    long bestDistance = -1;
    for (int i = 0; i < count; ++i) {
      const long red = static_cast<long>(colour[i] >> 16) - static_cast<long>(rgb >> 16);
      const long green =
          static_cast<long>((colour[i] >> 8) & 0xFF) - static_cast<long>((rgb >> 8) & 0xFF);
      const long blue = static_cast<long>(colour[i] & 0xFF) - static_cast<long>(rgb & 0xFF);
      const long d = red * red + green * green + blue * blue;
      if (bestDistance < 0 || d < bestDistance) {
        bestDistance = d;
        best = i;
      }
    }
    return best;
  }
  // The register of `rgb`: the one that has it, a new one, or the nearest
  // when all are taken.
  int index(uint32_t rgb) {
    if (last >= 0 && colour[last] == rgb) return last;
    for (int i = 0; i < count; ++i) {
      if (colour[i] == rgb) return last = i;
    }
    if (count == limit) return nearest(rgb);
    colour[count] = rgb;
    return last = count++;
  }
};

// A gun of 0..255 as the percentage sixel colours are given in.
long percent(uint32_t gun) {
  return static_cast<long>((gun * 100 + 127) / 255);
}

// A number of at most 4 digits (registers, percentages, repeats) at `p`.
char* putNumber(char* p, int value) {
  if (value >= 1000) *p++ = static_cast<char>('0' + value / 1000);
  if (value >= 100) *p++ = static_cast<char>('0' + value / 100 % 10);
  if (value >= 10) *p++ = static_cast<char>('0' + value / 10 % 10);
  *p++ = static_cast<char>('0' + value % 10);
  return p;
}

// `repeat` times `sixel`: a repeat from 4 on.
char* putSixels(char* p, char sixel, int repeat) {
  if (repeat >= 4) {
    *p++ = '!';
    p = putNumber(p, repeat);
    *p++ = sixel;
    return p;
  }
  for (int i = 0; i < repeat; ++i) *p++ = sixel;
  return p;
}

// One band's sixels of each register, a byte a column (bit r: line r of the
// band); all zero between bands. The columns each register lies in.
uint8_t bandBits[256][kMaxOutputWidth];
int firstColumn[256];
int lastColumn[256];
bool inBand[256];

}  // namespace

Palette palette;

void resetSixelRegisters(int registers) {
  palette.count = 0;
  palette.last = -1;
  palette.limit = registers > 0 && registers < 256 ? registers : 256;
}

void encodeSixel(const uint32_t* pixels, const PixelFit& fit, const Rect& rect, ByteSink& out) {
  const int width = rect.x1 - rect.x0;
  const int height = rect.y1 - rect.y0;
  if (width <= 0 || height <= 0 || width > kMaxOutputWidth) return;
  static uint16_t sourceX[kMaxOutputWidth];
  static uint32_t row[kMaxOutputWidth];  // a line's output pixels when scaled
  std::memset(palette.defined, 0, sizeof palette.defined);
  for (int x = 0; x < width; ++x)
    sourceX[x] = static_cast<uint16_t>((rect.x0 + x) * kWidth / fit.width);
  const bool identity = fit.width == kWidth;
  out.add("\x1b[", 2);
  out.number(rect.y0 / fit.cellHeight + 1);
  out.add(";", 1);
  out.number(rect.x0 / fit.cellWidth + 1);
  out.text("H\x1bP0;1;0q\"1;1;");
  out.number(width);
  out.add(";", 1);
  out.number(height);
  // The most one register of a band writes: its selection and definition,
  // then at most a byte a column.
  const std::size_t registerBytes = 32 + static_cast<std::size_t>(width);
  for (int top = 0; top < height; top += 6) {
    const int lines = height - top < 6 ? height - top : 6;
    for (int r = 0; r < lines; ++r) {
      const int source = (rect.y0 + top + r) * kHeight / fit.height;
      // Lines of the band that show the same source line (a scaled screen)
      // take their bits together.
      unsigned mask = 1u << r;
      while (r + 1 < lines && (rect.y0 + top + r + 1) * kHeight / fit.height == source)
        mask |= 1u << ++r;
      const auto bit = static_cast<uint8_t>(mask);
      const uint32_t* line = pixels + source * kWidth;
      if (identity) {
        line += rect.x0;
      } else {
        for (int x = 0; x < width; ++x) row[x] = line[sourceX[x]];
        line = row;
      }
      uint32_t rgb = line[0];
      int c = palette.index(rgb);
      int x = 0;
      while (x < width) {  // runs of one colour
        if (!inBand[c]) {
          inBand[c] = true;
          firstColumn[c] = x;
          lastColumn[c] = x;
        } else if (x < firstColumn[c]) {
          firstColumn[c] = x;
        }
        uint8_t* bits = bandBits[c];
        int end = x;
        bits[end++] |= bit;
        // Four pixels at a time while they all have the run's colour.
        const uint64_t pair = static_cast<uint64_t>(rgb) << 32 | rgb;
        const uint32_t bits4 = 0x01010101u * bit;
        while (end + 4 <= width) {
          uint64_t first, second;
          std::memcpy(&first, line + end, 8);
          std::memcpy(&second, line + end + 2, 8);
          if (first != pair || second != pair) break;
          uint32_t word;
          std::memcpy(&word, bits + end, 4);
          word |= bits4;
          std::memcpy(bits + end, &word, 4);
          end += 4;
        }
        while (end < width && line[end] == rgb) bits[end++] |= bit;
        if (end - 1 > lastColumn[c]) lastColumn[c] = end - 1;
        if (end < width) {
          rgb = line[end];
          c = palette.index(rgb);
        }
        x = end;
      }
    }
    bool firstColour = true;
    for (int c = 0; c < palette.count; ++c) {
      if (!inBand[c]) continue;
      inBand[c] = false;
      uint8_t* bits = bandBits[c];
      const int first = firstColumn[c];
      const int last = lastColumn[c];
      if (out.full || out.used + registerBytes > out.cap) {
        out.full = true;
        std::memset(bits + first, 0, static_cast<std::size_t>(last - first + 1));
        continue;
      }
      char* p = out.data + out.used;
      if (!firstColour) *p++ = '$';
      firstColour = false;
      if (!palette.defined[c]) {  // a definition does not select the register
        const uint32_t rgb = palette.colour[c];
        *p++ = '#';
        p = putNumber(p, c);
        *p++ = ';';
        *p++ = '2';
        *p++ = ';';
        p = putNumber(p, static_cast<int>(percent(rgb >> 16)));
        *p++ = ';';
        p = putNumber(p, static_cast<int>(percent((rgb >> 8) & 0xFF)));
        *p++ = ';';
        p = putNumber(p, static_cast<int>(percent(rgb & 0xFF)));
        palette.defined[c] = true;
      }
      *p++ = '#';
      p = putNumber(p, c);
      p = putSixels(p, '?', first);  // the empty columns before the register's first
      int x = first;
      while (x <= last) {
        const uint8_t value = bits[x];
        int end = x + 1;
        const uint64_t eight = 0x0101010101010101ull * value;
        for (uint64_t word; end + 8 <= last + 1; end += 8) {
          std::memcpy(&word, bits + end, 8);
          if (word != eight) break;
        }
        while (end <= last && bits[end] == value) ++end;
        p = putSixels(p, static_cast<char>(63 + value), end - x);
        x = end;
      }
      std::memset(bits + first, 0, static_cast<std::size_t>(last - first + 1));
      out.used = static_cast<std::size_t>(p - out.data);
    }
    if (top + 6 < height) out.add("-", 1);
  }
  out.add("\x1b\\", 2);
}

std::size_t sixelBound(const PixelFit& fit) {
  const std::size_t bands = static_cast<std::size_t>(fit.height) / 6 + 2;
  // Each colour of a band writes at most one sixel a column; a frame holds at
  // most 24 colours (16 of the palette, 8 of the text).
  const std::size_t frame = bands * 24 * (static_cast<std::size_t>(fit.width) + 24);
  return 2 * frame + static_cast<std::size_t>(kMaxRects) * (1024 + 24 * 24);
}

}  // namespace machine::display
