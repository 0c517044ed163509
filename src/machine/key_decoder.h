// Turns the bytes a terminal sends into the player's key codes: Backspace as
// 08h, Return as 0Dh, a lone Escape as 1Bh, other keys' escape sequences and
// Alt chords (ESC followed by a key) swallowed whole, and so are the strings
// a terminal answers in (ESC _, ESC P, ESC ], ESC ^, ESC X up to ESC \ or
// BEL). An ESC counts as the Escape key only when nothing follows it before
// the wait for the rest of a sequence runs out.
#pragma once

#include <cstdint>

namespace machine {

struct KeyDecoder {
  uint8_t state = 0;      // 0: between keys; otherwise inside an escape sequence
  uint8_t parameter = 0;  // a CSI sequence's first number (5 and 6 of the page keys)
};

// Feeds one byte; writes the key codes it completes (0 to 2) to `keys` and
// returns their number. The arrows Right and Left and the page keys give
// their codes of machine.h.
int decodeTerminalByte(KeyDecoder& decoder, uint8_t byte, uint16_t keys[2]);
// True while the decoder holds the start of an escape sequence.
bool decoderPending(const KeyDecoder& decoder);
// How long the rest of the pending sequence may take to come: a key's
// sequence comes whole, a string's pieces may be far apart.
uint64_t decoderWaitNs(const KeyDecoder& decoder);
// No more bytes came in time: a lone ESC becomes Escape, an unfinished
// sequence (ESC ESC included) is dropped. Returns the number of key codes
// written (0 or 1).
int decodeTerminalTimeout(KeyDecoder& decoder, uint16_t keys[2]);

}  // namespace machine
