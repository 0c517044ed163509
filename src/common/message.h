// Messages of the player: formatted whole into a buffer of the caller's,
// none of their control bytes reaching a terminal, the reason kept however
// long the rest. Header-only, so that a module without the program's own
// functions formats its messages alike.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace common {

// Every control byte of `text` (below 20h, and 7Fh) as "?", in place.
inline void maskControlBytes(char* text) {
  for (; *text != '\0'; ++text) {
    const auto byte = static_cast<unsigned char>(*text);
    if (byte < 0x20 || byte == 0x7F) *text = '?';
  }
}

// The message of `format` in `out` (`size` bytes), its control bytes as "?"
// (an ESC typed in an argument among them). One too long for `out` keeps its
// start and its end, where the reason stands, with "..." for what lies
// between: a long path shortened, its reason kept.
inline void formatMessageList(char* out, std::size_t size, const char* format, va_list arguments) {
  if (out == nullptr || size == 0) return;
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(out, size, format, arguments);
  constexpr char kGap[] = "...";
  constexpr std::size_t kGapLength = sizeof kGap - 1;
  if (length >= 0 && static_cast<std::size_t>(length) >= size && size > 4 * kGapLength) {
    // The whole message once more, to keep its end: a command line's argument
    // is at most 128 KiB, and a message names one a few times at most.
    static char whole[1 << 20];
    std::vsnprintf(whole, sizeof whole, format, again);
    const std::size_t wholeLength = std::strlen(whole);
    // Cut between characters: a UTF-8 sequence is kept whole or left out.
    const auto continues = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    std::size_t head = (size - 1) / 4;
    while (head > 0 && continues(out[head])) --head;
    std::size_t from = wholeLength - (size - 1 - head - kGapLength);
    while (from < wholeLength && continues(whole[from])) ++from;
    std::memcpy(out + head, kGap, kGapLength);
    std::memcpy(out + head + kGapLength, whole + from, wholeLength - from + 1);
  }
  va_end(again);
  maskControlBytes(out);
}

}  // namespace common
