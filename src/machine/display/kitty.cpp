// The kitty graphics protocol: the rendered screen as one RGB image (zlib
// compressed when large, base64 in chunks), transmitted once and then edited in place,
// rectangle by rectangle. Answers are suppressed (q=2): they would arrive
// among the keys.
#include <zlib.h>

#include <cstring>

#include "machine/display/terminal_graphics.h"

namespace machine::display {
namespace {

constexpr std::size_t kChunk = 4096;  // base64 bytes a chunk, as the protocol asks
// Smaller rectangles go uncompressed: setting up a deflate stream costs more
// than their bytes.
constexpr std::size_t kCompressFrom = 16384;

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

// `keys` then the compressed pixels of `rect`, in as many chunks as they take.
void send(const uint32_t* pixels, const PixelFit& fit, const Rect& rect, const char* keys,
          uint8_t* scratch, ByteSink& out) {
  const std::size_t raw = scaledRgb(pixels, fit, rect, scratch);
  const std::size_t bound = compressBound(static_cast<uLong>(rawSize(fit)));
  uint8_t* packed = scratch + rawSize(fit);
  uLongf packedSize = static_cast<uLongf>(raw);
  const bool compressed = raw >= kCompressFrom;
  if (compressed) {
    packedSize = static_cast<uLongf>(bound);
    if (compress2(packed, &packedSize, scratch, static_cast<uLong>(raw), 1) != Z_OK) {
      out.full = true;
      return;
    }
  }
  char* encoded = reinterpret_cast<char*>(packed + bound);
  const std::size_t length = base64(compressed ? packed : scratch, packedSize, encoded);
  for (std::size_t at = 0; at < length || at == 0; at += kChunk) {
    const bool more = at + kChunk < length;
    out.add("\x1b_G", 3);
    if (at == 0) {
      out.text(keys);
      out.add(compressed ? ",o=z," : ",", compressed ? 5 : 1);
    }
    out.add(more ? "m=1;" : "m=0;", 4);
    out.add(encoded + at, more ? kChunk : length - at);
    out.add("\x1b\\", 2);
    if (length == 0) break;
  }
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
  char keys[128];
  ByteSink k{keys, sizeof keys - 1};
  k.text("a=f,i=1,r=1,f=24,q=2,x=");
  k.number(rect.x0);
  k.text(",y=");
  k.number(rect.y0);
  k.text(",s=");
  k.number(rect.x1 - rect.x0);
  k.text(",v=");
  k.number(rect.y1 - rect.y0);
  keys[k.used] = '\0';
  send(pixels, fit, rect, keys, scratch, out);
}

std::size_t kittyScratch(const PixelFit& fit) {
  const std::size_t bound = compressBound(static_cast<uLong>(rawSize(fit)));
  return rawSize(fit) + bound + (bound + 2) / 3 * 4;
}

std::size_t kittyBound(const PixelFit& fit) {
  const std::size_t encoded = (compressBound(static_cast<uLong>(rawSize(fit))) + 2) / 3 * 4;
  return encoded + (encoded / kChunk + 1) * 16 + static_cast<std::size_t>(kMaxRects) * 256 + 4096;
}

}  // namespace machine::display
