// Sixel: a rectangle of the rendered screen as one image at its cell, every
// pixel set (so nothing of an older image shows through), colours defined in
// the image itself as the terminal's registers allow.
#include <cstring>

#include "machine/display/terminal_graphics.h"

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

void sixels(ByteSink& out, char sixel, int repeat) {
  if (repeat >= 4) {
    out.add("!", 1);
    out.number(repeat);
    out.add(&sixel, 1);
    return;
  }
  for (int i = 0; i < repeat; ++i) out.add(&sixel, 1);
}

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
  static uint8_t band[6][kMaxOutputWidth];
  std::memset(palette.defined, 0, sizeof palette.defined);
  for (int x = 0; x < width; ++x)
    sourceX[x] = static_cast<uint16_t>((rect.x0 + x) * kWidth / fit.width);
  out.add("\x1b[", 2);
  out.number(rect.y0 / fit.cellHeight + 1);
  out.add(";", 1);
  out.number(rect.x0 / fit.cellWidth + 1);
  out.text("H\x1bP0;1;0q\"1;1;");
  out.number(width);
  out.add(";", 1);
  out.number(height);
  for (int top = 0; top < height; top += 6) {
    const int lines = height - top < 6 ? height - top : 6;
    bool used[256] = {};
    int lastColumn[256] = {};  // the rightmost column of each colour in the band
    for (int r = 0; r < lines; ++r) {
      const uint32_t* line = pixels + ((rect.y0 + top + r) * kHeight / fit.height) * kWidth;
      uint8_t* indices = band[r];
      for (int x = 0; x < width; ++x) {
        const int i = palette.index(line[sourceX[x]]);
        indices[x] = static_cast<uint8_t>(i);
        used[i] = true;
        if (x > lastColumn[i]) lastColumn[i] = x;
      }
    }
    bool firstColour = true;
    for (int c = 0; c < palette.count; ++c) {
      if (!used[c]) continue;
      if (!firstColour) out.add("$", 1);
      firstColour = false;
      if (!palette.defined[c]) {  // a definition does not select the register
        const uint32_t rgb = palette.colour[c];
        out.add("#", 1);
        out.number(c);
        out.add(";2;", 3);
        out.number(percent(rgb >> 16));
        out.add(";", 1);
        out.number(percent((rgb >> 8) & 0xFF));
        out.add(";", 1);
        out.number(percent(rgb & 0xFF));
        palette.defined[c] = true;
      }
      out.add("#", 1);
      out.number(c);
      char previous = 0;
      int repeat = 0;
      for (int x = 0; x <= lastColumn[c]; ++x) {
        unsigned bits = 0;
        for (int r = 0; r < lines; ++r) bits |= static_cast<unsigned>(band[r][x] == c) << r;
        const char sixel = static_cast<char>(63 + bits);
        if (sixel == previous) {
          ++repeat;
          continue;
        }
        sixels(out, previous, repeat);
        previous = sixel;
        repeat = 1;
      }
      sixels(out, previous, repeat);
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
