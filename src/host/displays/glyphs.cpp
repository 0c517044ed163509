// Character glyphs: bytes map to characters by JIS X 0201, and each byte's
// 8x16 bitmap comes from unifont's halfwidth glyphs, read once.
#include <cstdio>
#include <cstring>

#include "host/displays/display.h"

namespace machine::display {
namespace {

constexpr uint32_t kStandIn = 0x00B7;  // middle dot for control and unassigned bytes

struct GlyphTable {
  uint8_t rows[256][16];
  bool loaded = false;
};
GlyphTable table;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A hollow box, for a byte whose character the font lacks.
void boxGlyph(uint8_t rows[16]) {
  for (int y = 0; y < 16; ++y) rows[y] = (y == 2 || y == 13) ? 0x7E : (y > 2 && y < 13 ? 0x42 : 0);
}

}  // namespace

uint32_t codepointOf(uint8_t byte) {
  if (byte == 0x00) return 0x0020;  // an empty cell
  if (byte == 0x5C) return 0x00A5;  // YEN SIGN
  if (byte == 0x7E) return 0x203E;  // OVERLINE
  if (byte >= 0x20 && byte < 0x7F) return byte;
  if (byte >= 0xA1 && byte <= 0xDF) return 0xFF61 + (byte - 0xA1);
  return kStandIn;
}

int encodeUtf8(uint32_t code, char* out) {
  if (code < 0x80) {
    out[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code >> 6));
    out[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code >> 12));
    out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code >> 18));
  out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code & 0x3F));
  return 4;
}

int utf8Of(uint8_t byte, char out[4]) {
  return encodeUtf8(codepointOf(byte), out);
}

bool loadGlyphs(const char* path) {
  if (table.loaded) return true;
  for (auto& rows : table.rows) boxGlyph(rows);
  std::FILE* file = std::fopen(path, "r");
  table.loaded = true;  // once, found or not
  if (file == nullptr) return false;
  // The file holds some 57,000 glyphs, of which few are wanted: it is read
  // in large blocks, and a line is looked at no further than its code.
  static char block[1 << 16];
  std::setvbuf(file, block, _IOFBF, sizeof block);
  // Several bytes may share one character (the stand-in).
  char line[160];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    const char* colon = std::strchr(line, ':');
    if (colon == nullptr || colon - line > 6) continue;
    uint32_t code = 0;
    for (const char* p = line; p < colon; ++p)
      code = code * 16 + static_cast<uint32_t>(hexValue(*p));
    const bool wanted = code < 0x100 || code == 0x203E || (code >= 0xFF61 && code <= 0xFF9F);
    if (!wanted) continue;
    const char* bits = colon + 1;
    std::size_t digits = 0;
    while (hexValue(bits[digits]) >= 0) ++digits;
    if (digits != 32) continue;  // only halfwidth 8x16 glyphs
    for (int byte = 0; byte < 256; ++byte) {
      if (codepointOf(static_cast<uint8_t>(byte)) != code) continue;
      for (int y = 0; y < 16; ++y) {
        table.rows[byte][y] =
            static_cast<uint8_t>(hexValue(bits[2 * y]) * 16 + hexValue(bits[2 * y + 1]));
      }
    }
  }
  std::fclose(file);
  return true;
}

const uint8_t* glyph(uint8_t byte) {
  if (!table.loaded) loadGlyphs();
  return table.rows[byte];
}

}  // namespace machine::display
