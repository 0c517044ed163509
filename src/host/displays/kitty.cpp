// The kitty graphics protocol: the rendered screen as one RGB image (zlib
// compressed when large, base64 in chunks), transmitted once and then edited
// in place, rectangle by rectangle, each edit in one chunk: kitty 0.26
// replaces the whole image with an edit that comes in several. Answers are
// suppressed (q=2): they would arrive among the keys.
#include <zlib.h>

#include <cstring>

#include "host/displays/terminal_graphics.h"

namespace machine::display {
namespace {

constexpr std::size_t kChunk = 4096;  // base64 bytes a chunk, as the protocol asks
// Rectangles whose pixels fit one chunk as they are go uncompressed: setting
// up a deflate stream costs more than their bytes.
constexpr std::size_t kCompressFrom = kChunk / 4 * 3 + 1;

// The output pixels an edit tries at first, learnt from how well the last
// ones compressed: most edits then fit their chunk at the first try.
std::size_t editPixels = kChunk / 4;

std::size_t rawSize(const PixelFit& fit) {
  return static_cast<std::size_t>(fit.width) * static_cast<std::size_t>(fit.height) * 3;
}

// The output pixels of `rect` as RGB bytes.
std::size_t scaledRgb(const uint32_t* pixels, const PixelFit& fit, const Rect& rect, uint8_t* rgb) {
  std::size_t used = 0;
  for (int y = rect.y0; y < rect.y1; ++y) {
    const uint32_t* line = pixels + (y * kHeight / fit.height) * kWidth;
    for (int x = rect.x0; x < rect.x1; ++x) {
      const uint32_t pixel = line[x * kWidth / fit.width];
      rgb[used++] = static_cast<uint8_t>(pixel >> 16);
      rgb[used++] = static_cast<uint8_t>(pixel >> 8);
      rgb[used++] = static_cast<uint8_t>(pixel);
    }
  }
  return used;
}

// The pixels of `rect` in base64 (zlib compressed when large) at `encoded`;
// their length, 0 when compression failed.
std::size_t pack(const uint32_t* pixels, const PixelFit& fit, const Rect& rect, uint8_t* scratch,
                 bool& compressed, char*& encoded) {
  const std::size_t raw = scaledRgb(pixels, fit, rect, scratch);
  const std::size_t bound = compressBound(static_cast<uLong>(rawSize(fit)));
  uint8_t* packed = scratch + rawSize(fit);
  uLongf packedSize = static_cast<uLongf>(raw);
  compressed = raw >= kCompressFrom;
  if (compressed) {
    packedSize = static_cast<uLongf>(bound);
    if (compress2(packed, &packedSize, scratch, static_cast<uLong>(raw), 1) != Z_OK) return 0;
  }
  encoded = reinterpret_cast<char*>(packed + bound);
  return base64(compressed ? packed : scratch, packedSize, encoded);
}

// `keys` then the pixels of `rect`, in as many chunks as they take.
void send(const uint32_t* pixels, const PixelFit& fit, const Rect& rect, const char* keys,
          uint8_t* scratch, ByteSink& out) {
  bool compressed = false;
  char* encoded = nullptr;
  const std::size_t length = pack(pixels, fit, rect, scratch, compressed, encoded);
  if (length == 0) {
    out.full = true;
    return;
  }
  for (std::size_t at = 0; at < length; at += kChunk) {
    const bool more = at + kChunk < length;
    out.add("\x1b_G", 3);
    if (at == 0) {
      out.text(keys);
      out.add(compressed ? ",o=z," : ",", compressed ? 5 : 1);
    }
    out.add(more ? "m=1;" : "m=0;", 4);
    out.add(encoded + at, more ? kChunk : length - at);
    out.add("\x1b\\", 2);
  }
}

// One edit of `rect` in a single chunk; a rectangle whose pixels do not fit
// one goes as its two halves.
void sendEdit(const uint32_t* pixels, const PixelFit& fit, const Rect& rect, uint8_t* scratch,
              ByteSink& out) {
  bool compressed = false;
  char* encoded = nullptr;
  const std::size_t length = pack(pixels, fit, rect, scratch, compressed, encoded);
  if (length == 0) {
    out.full = true;
    return;
  }
  const auto pixelCount =
      static_cast<std::size_t>(rect.x1 - rect.x0) * static_cast<std::size_t>(rect.y1 - rect.y0);
  if (length > kChunk && pixelCount > 1) {
    Rect first = rect, second = rect;
    if (rect.y1 - rect.y0 > 1) {
      first.y1 = second.y0 = rect.y0 + (rect.y1 - rect.y0) / 2;
    } else {
      first.x1 = second.x0 = rect.x0 + (rect.x1 - rect.x0) / 2;
    }
    editPixels = pixelCount / 2 > kChunk / 4 ? pixelCount / 2 : kChunk / 4;
    sendEdit(pixels, fit, first, scratch, out);
    sendEdit(pixels, fit, second, scratch, out);
    return;
  }
  // A compressed edit tells how many pixels the next may try (a tenth spare).
  if (compressed) editPixels = pixelCount * kChunk / length * 9 / 10;
  if (editPixels < kChunk / 4) editPixels = kChunk / 4;
  out.text("\x1b_Ga=f,i=1,r=1,f=24,q=2,x=");
  out.number(rect.x0);
  out.text(",y=");
  out.number(rect.y0);
  out.text(",s=");
  out.number(rect.x1 - rect.x0);
  out.text(",v=");
  out.number(rect.y1 - rect.y0);
  out.text(compressed ? ",o=z;" : ";");
  out.add(encoded, length);
  out.add("\x1b\\", 2);
}

}  // namespace

const char kKittyDelete[] = "\x1b_Ga=d,d=I,i=1,q=2\x1b\\";

void encodeKittyImage(const uint32_t* pixels, const PixelFit& fit, uint8_t* scratch,
                      ByteSink& out) {
  char keys[96];
  ByteSink k{keys, sizeof keys - 1};
  k.text("a=T,i=1,f=24,q=2,C=1,s=");
  k.number(fit.width);
  k.text(",v=");
  k.number(fit.height);
  keys[k.used] = '\0';
  out.text("\x1b[1;1H");
  send(pixels, fit, Rect{0, 0, fit.width, fit.height}, keys, scratch, out);
}

void encodeKittyEdit(const uint32_t* pixels, const PixelFit& fit, const Rect& rect,
                     uint8_t* scratch, ByteSink& out) {
  // Strips of whole lines of the rectangle, as many pixels as an edit may try.
  const int width = rect.x1 - rect.x0;
  if (width <= 0) return;
  for (int top = rect.y0; top < rect.y1 && !out.full;) {
    int lines = static_cast<int>(editPixels / static_cast<std::size_t>(width));
    if (lines < 1) lines = 1;
    if (lines > rect.y1 - top) lines = rect.y1 - top;
    sendEdit(pixels, fit, Rect{rect.x0, top, rect.x1, top + lines}, scratch, out);
    top += lines;
  }
}

std::size_t kittyScratch(const PixelFit& fit) {
  const std::size_t bound = compressBound(static_cast<uLong>(rawSize(fit)));
  return rawSize(fit) + bound + (bound + 2) / 3 * 4;
}

std::size_t kittyBound(const PixelFit& fit) {
  const std::size_t encoded = (compressBound(static_cast<uLong>(rawSize(fit))) + 2) / 3 * 4;
  // Every edit holds at least a chunk's worth of pixels but a last strip of
  // each rectangle, and the halves of one: a few hundred keys' bytes each.
  const std::size_t edits = encoded / (kChunk / 8) + static_cast<std::size_t>(kMaxRects) * 4;
  return 2 * encoded + (encoded / kChunk + 1) * 16 + edits * 96 + 4096;
}

}  // namespace machine::display
