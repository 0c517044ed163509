// Text from a song's text events as UTF-8: the bytes as they are when they
// are UTF-8, else Shift-JIS (CP932, as PC-98 songs store their titles and
// lyrics), else Latin-1.
#pragma once

#include <cstddef>
#include <cstdint>

namespace common {

// Decodes `count` bytes into `out` (always terminated when `cap` > 0) and
// returns the length written. Control characters come out harmless: tab,
// line feed and carriage return as a space, the others as "?"; NULs at the
// end (padding) are dropped. A text longer than `cap` is cut at a whole
// character.
std::size_t decodeText(const uint8_t* bytes, std::size_t count, char* out, std::size_t cap);

}  // namespace common
