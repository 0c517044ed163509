#include "common/text_decode.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace common {

namespace {

// The length of the whole UTF-8 sequence at `p` (shortest form, no
// surrogates, at most U+10FFFF), 0 when there is none.
int utf8Length(const uint8_t* p, std::size_t left) {
  const uint8_t lead = p[0];
  if (lead < 0x80) return 1;
  int length = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < static_cast<std::size_t>(length)) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (int i = 2; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return length;
}

bool validUtf8(const uint8_t* bytes, std::size_t count) {
  for (std::size_t at = 0; at < count;) {
    const int length = utf8Length(bytes + at, count - at);
    if (length == 0) return false;
    at += static_cast<std::size_t>(length);
  }
  return true;
}

// CP932 to UTF-8 through the C library's converter, opened once and kept.
// False when it is missing or the bytes are no CP932.
bool fromCp932(const uint8_t* bytes, std::size_t count, char* out, std::size_t cap,
               std::size_t& used) {
  static iconv_t converter = iconv_open("UTF-8", "CP932");
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  iconv(converter, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes));
  std::size_t inLeft = count;
  char* to = out;
  std::size_t toLeft = cap;
  const std::size_t result = iconv(converter, &in, &inLeft, &to, &toLeft);
  used = cap - toLeft;
  // Out of room is a text cut at a whole character; anything else is no CP932.
  return result != static_cast<std::size_t>(-1) || errno == E2BIG;
}

std::size_t fromLatin1(const uint8_t* bytes, std::size_t count, char* out, std::size_t cap) {
  std::size_t used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const uint8_t byte = bytes[i];
    const std::size_t length = byte < 0x80 ? 1 : 2;
    if (used + length > cap) break;
    if (byte < 0x80) {
      out[used++] = static_cast<char>(byte);
    } else {
      out[used++] = static_cast<char>(0xC0 | (byte >> 6));
      out[used++] = static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return used;
}

// Rewrites the control characters of UTF-8 `text` in place (C1 ones take
// two bytes and become one).
std::size_t makeHarmless(char* text, std::size_t length) {
  std::size_t to = 0;
  for (std::size_t at = 0; at < length; ++at) {
    const auto byte = static_cast<uint8_t>(text[at]);
    if (byte == '\t' || byte == '\n' || byte == '\r') {
      text[to++] = ' ';
    } else if (byte < 0x20 || byte == 0x7F) {
      text[to++] = '?';
    } else if (byte == 0xC2 && at + 1 < length && static_cast<uint8_t>(text[at + 1]) < 0xA0) {
      text[to++] = '?';
      ++at;
    } else {
      text[to++] = text[at];
    }
  }
  return to;
}

}  // namespace

std::size_t decodeText(const uint8_t* bytes, std::size_t count, char* out, std::size_t cap) {
  if (cap == 0) return 0;
  while (count > 0 && bytes[count - 1] == 0) --count;
  const std::size_t room = cap - 1;
  std::size_t used = 0;
  if (validUtf8(bytes, count)) {
    used = count < room ? count : room;
    while (used > 0 && used < count && (bytes[used] & 0xC0) == 0x80) --used;  // a whole character
    std::memcpy(out, bytes, used);
  } else if (!fromCp932(bytes, count, out, room, used)) {
    used = fromLatin1(bytes, count, out, room);
  }
  used = makeHarmless(out, used);
  out[used] = '\0';
  return used;
}

}  // namespace common
