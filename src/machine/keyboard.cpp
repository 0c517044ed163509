// The keyboard: a terminal in raw mode (keys decoded) or a pipe or file (plain
// bytes), read without blocking into a small ring of key codes.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/displays/display.h"
#include "machine/key_decoder.h"
#include "machine/machine_internal.h"

namespace machine {

// ---------------------------------------------------------------------------
// Terminal key decoding

namespace {

enum DecoderState : uint8_t {
  kGround = 0,
  kEscape,        // ESC seen
  kAltEscape,     // ESC ESC seen: Alt with Escape, or with a sequence that follows
  kCsiStart,      // ESC [ seen, nothing after it yet
  kCsi,           // inside ESC [ ... before the final byte
  kSingleByte,    // ESC [ [ : one more byte ends the sequence
  kSs3,           // ESC O : one more byte ends the sequence (arrows in keypad mode)
  kString,        // inside a string (ESC _, ESC P, ESC ], ESC ^, ESC X): up to ST or BEL
  kStringEscape,  // an ESC inside a string: ST when a backslash follows
};

bool startsString(uint8_t byte) {
  return byte == '_' || byte == 'P' || byte == ']' || byte == '^' || byte == 'X';
}

// The code of a finished CSI or SS3 sequence that is a key of the player, or 0.
uint16_t sequenceKey(uint8_t final, uint8_t parameter) {
  if (final == 'C') return static_cast<uint16_t>(kKeyRight);
  if (final == 'D') return static_cast<uint16_t>(kKeyLeft);
  if (final == '~' && parameter == 5) return static_cast<uint16_t>(kKeyPageUp);
  if (final == '~' && parameter == 6) return static_cast<uint16_t>(kKeyPageDown);
  return 0;
}

int groundByte(uint8_t byte, uint16_t keys[2], int count) {
  keys[count++] = byte == 0x7F ? 0x08 : byte;
  return count;
}

}  // namespace

int decodeTerminalByte(KeyDecoder& decoder, uint8_t byte, uint16_t keys[2]) {
  switch (decoder.state) {
    case kString:
      if (byte == 0x1B) decoder.state = kStringEscape;
      if (byte == 0x07) decoder.state = kGround;
      return 0;
    case kStringEscape:
      if (byte == '\\') {
        decoder.state = kGround;
        return 0;
      }
      decoder.state = kEscape;  // the string was cut off: a new sequence starts
      return decodeTerminalByte(decoder, byte, keys);
    case kEscape:
    case kAltEscape:
      if (startsString(byte)) {
        decoder.state = kString;
        return 0;
      }
      if (byte == '[') {
        decoder.state = kCsiStart;
        decoder.parameter = 0;
        return 0;
      }
      if (byte == 'O') {
        decoder.state = kSs3;
        return 0;
      }
      // Any other byte that came with the ESC makes an Alt chord (ESC g),
      // swallowed whole: the Escape key arrives alone.
      decoder.state = decoder.state == kEscape && byte == 0x1B ? kAltEscape : kGround;
      return 0;
    case kCsiStart:
    case kCsi:
      if (decoder.state == kCsiStart && byte == '[') {  // Linux console F1..F5: ESC [ [ A
        decoder.state = kSingleByte;
        return 0;
      }
      if (byte >= 0x20 && byte <= 0x3F) {
        if (byte >= '0' && byte <= '9' && decoder.state == kCsiStart && decoder.parameter < 100) {
          decoder.parameter = static_cast<uint8_t>(decoder.parameter * 10 + (byte - '0'));
        } else {
          decoder.state = kCsi;  // the first number has ended
        }
        return 0;
      }
      if (byte >= 0x40 && byte <= 0x7E) {
        decoder.state = kGround;
        keys[0] = sequenceKey(byte, decoder.parameter);
        return keys[0] != 0 ? 1 : 0;
      }
      // A control byte breaks the sequence off and counts on its own.
      decoder.state = kGround;
      if (byte == 0x1B) {
        decoder.state = kEscape;
        return 0;
      }
      return groundByte(byte, keys, 0);
    case kSingleByte:
      decoder.state = kGround;
      return 0;
    case kSs3:
      decoder.state = kGround;
      keys[0] = sequenceKey(byte, 0);
      return keys[0] == static_cast<uint16_t>(kKeyRight) ||
                     keys[0] == static_cast<uint16_t>(kKeyLeft)
                 ? 1
                 : 0;
    default:
      if (byte == 0x1B) {
        decoder.state = kEscape;
        return 0;
      }
      return groundByte(byte, keys, 0);
  }
}

bool decoderPending(const KeyDecoder& decoder) {
  return decoder.state != kGround;
}

uint64_t decoderWaitNs(const KeyDecoder& decoder) {
  constexpr uint64_t kSequenceWaitNs = 25'000'000;  // a key's sequence arrives within 25 ms
  constexpr uint64_t kStringWaitNs = 1'000'000'000;
  return decoder.state == kString || decoder.state == kStringEscape ? kStringWaitNs
                                                                    : kSequenceWaitNs;
}

int decodeTerminalTimeout(KeyDecoder& decoder, uint16_t keys[2]) {
  const bool loneEscape = decoder.state == kEscape;
  decoder.state = kGround;
  if (!loneEscape) return 0;
  keys[0] = 0x1B;
  return 1;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// The start of a terminal's answer at the end of a read waits this long for
// its rest before it is decoded as it stands.
constexpr uint64_t kAnswerHoldNs = 1'000'000'000;
constexpr std::size_t kHeldMax = 1024;

struct KeyboardState {
  int fd = -1;
  bool terminal = false;
  bool rawApplied = false;
  bool endSeen = true;  // no keyboard before prepare()
  bool letGo = false;   // a terminal that is another job's now: not read until taken
  termios saved{};
  termios raw{};
  KeyDecoder decoder;
  uint64_t pendingSinceNs = 0;
  uint64_t lastPollNs = 0;
  // False while the last look (a sleep's or a poll's) found the descriptor
  // quiet: a byte arriving since wakes the next sleep at once.
  bool mayHoldBytes = true;
  uint16_t ring[256] = {};
  uint16_t head = 0;
  uint16_t count = 0;
  // Cuts the terminal's answers to the display's queries out of what is read.
  detail::AnswerFilter answerFilter = nullptr;
  // The start of an answer whose rest has not come yet, kept from the keys.
  uint8_t held[kHeldMax] = {};
  std::size_t heldCount = 0;
  uint64_t heldSinceNs = 0;
};
KeyboardState keyboard;

// Restores the terminal modes from a crash-signal handler (break.cpp runs it).
void restoreModesInHandler() {
  if (keyboard.rawApplied) tcsetattr(keyboard.fd, TCSANOW, &keyboard.saved);
}

// The modes of `saved` with the keys coming one by one, unechoed.
termios rawFrom(const termios& saved) {
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  return raw;
}

// A terminal keyboard is read while the terminal is the player's.
bool reading() {
  return !keyboard.endSeen && !keyboard.letGo;
}

constexpr uint16_t kRingSize = sizeof keyboard.ring / sizeof keyboard.ring[0];

void pushKey(uint16_t code) {
  if (keyboard.count == kRingSize) return;
  keyboard.ring[(keyboard.head + keyboard.count) % kRingSize] = code;
  ++keyboard.count;
}

// What a zero-timeout poll of the keyboard reports (0 when nothing is there).
short pollNow() {
  pollfd entry{keyboard.fd, POLLIN, 0};
  const timespec zero{};
  if (ppoll(&entry, 1, &zero, nullptr) <= 0) return 0;
  if ((entry.revents & POLLNVAL) != 0) {
    keyboard.endSeen = true;
    return 0;
  }
  return static_cast<short>(entry.revents & (POLLIN | POLLHUP | POLLERR));
}

// The wait loop asks for a key on every pass; on the real clock the
// descriptor is looked at no more than once a millisecond then (a sleep
// still wakes at once for a key).
constexpr uint64_t kKeyPollIntervalNs = 1'000'000;

void decodeBytes(const uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!keyboard.terminal) {
      pushKey(bytes[i]);
      continue;
    }
    uint16_t keys[2];
    const int made = decodeTerminalByte(keyboard.decoder, bytes[i], keys);
    for (int k = 0; k < made; ++k) pushKey(keys[k]);
  }
  if (keyboard.terminal && count > 0 && decoderPending(keyboard.decoder)) {
    keyboard.pendingSinceNs = nowNs();  // the wait for the rest counts from here
  }
}

// Bytes read from a terminal: its answers cut out, the start of one whose
// rest is still to come held back, the rest decoded.
void takeBytes(const uint8_t* bytes, std::size_t count, bool filtered) {
  uint8_t all[kHeldMax + 256];
  std::size_t total = keyboard.heldCount;
  std::memcpy(all, keyboard.held, total);
  if (count > sizeof all - total) count = sizeof all - total;
  std::memcpy(all + total, bytes, count);
  total += count;
  keyboard.heldCount = 0;
  std::size_t unfinished = 0;
  if (filtered && keyboard.answerFilter != nullptr)
    total = keyboard.answerFilter(all, total, unfinished);
  if (unfinished > total || unfinished > kHeldMax || detail::clockIsVirtual()) unfinished = 0;
  decodeBytes(all, total - unfinished);
  if (unfinished == 0) return;
  std::memcpy(keyboard.held, all + total - unfinished, unfinished);
  keyboard.heldCount = unfinished;
  keyboard.heldSinceNs = nowNs();
}

// Held bytes whose rest did not come in time are decoded as they stand.
void releaseHeld() {
  if (keyboard.heldCount == 0) return;
  if (!keyboard.endSeen && nowNs() - keyboard.heldSinceNs < kAnswerHoldNs) return;
  const std::size_t count = keyboard.heldCount;
  keyboard.heldCount = 0;
  decodeBytes(keyboard.held, count);
}

// One non-blocking read of what is waiting, decoded into the ring.
void pump(bool everyPass = false) {
  detail::releaseScheduledKeys();
  if (!reading()) return;
  if (everyPass && !detail::clockIsVirtual()) {
    const uint64_t now = detail::lastReadingNs();  // a pass's own reading is recent enough
    // The last look may be later than this reading (a sleep's own look).
    if (keyboard.lastPollNs != 0 && now < keyboard.lastPollNs + kKeyPollIntervalNs) return;
    keyboard.lastPollNs = now;
  }
  // Between sleeps the descriptor is looked at only when it may hold bytes,
  // or once a millisecond for the main line's passes.
  const int room = static_cast<int>(kRingSize) - keyboard.count;
  const bool look = room >= 2 && (everyPass || keyboard.mayHoldBytes || detail::clockIsVirtual());
  const short events = look ? pollNow() : 0;
  if (look) keyboard.mayHoldBytes = events != 0;
  if (events != 0) {
    uint8_t bytes[64];
    const std::size_t wanted = static_cast<std::size_t>(room / 2) < sizeof bytes
                                   ? static_cast<std::size_t>(room / 2)
                                   : sizeof bytes;
    const ssize_t got = read(keyboard.fd, bytes, wanted);
    // A raw terminal also reads 0 bytes when another reader took them first;
    // only a hangup ends it.
    bool ended = got == 0 ? !keyboard.terminal || (events & (POLLHUP | POLLERR)) != 0
                          : got < 0 && errno != EINTR && errno != EAGAIN;
    // Read in the moment the job went to the background before it noticed:
    // the terminal is there still, only not the player's now.
    if (ended && got < 0 && errno == EIO && detail::terminalOfAnotherJob(keyboard.fd)) {
      ended = false;
    }
    if (ended) keyboard.endSeen = true;  // stop polling it: it would wake every sleep
    if (got > 0) takeBytes(bytes, static_cast<std::size_t>(got), keyboard.terminal);
  }
  releaseHeld();
  if (keyboard.terminal && decoderPending(keyboard.decoder)) {
    const bool late = detail::clockIsVirtual() || keyboard.endSeen ||
                      nowNs() - keyboard.pendingSinceNs >= decoderWaitNs(keyboard.decoder);
    if (late && (keyboard.endSeen || pollNow() == 0)) {
      uint16_t keys[2];
      const int made = decodeTerminalTimeout(keyboard.decoder, keys);
      for (int k = 0; k < made; ++k) pushKey(keys[k]);
    }
  }
}

}  // namespace

int16_t readKey() {
  if (detail::catchingUpPasses()) return -1;  // the key came after this drawing
  // Reading the keyboard is where a pending break request is noticed.
  detail::checkBreak();
  detail::checkSuspend();
  pump(true);
  if (keyboard.count == 0) return -1;
  const uint16_t code = keyboard.ring[keyboard.head];
  keyboard.head = static_cast<uint16_t>((keyboard.head + 1) % kRingSize);
  --keyboard.count;
  return static_cast<int16_t>(code);
}

bool keyWaiting() {
  return keyboard.count > 0;
}

bool keysCanCome() {
  if (detail::outputFailed()) return false;  // the program is ending: no key is waited for
  if (display::takesKeys()) return true;     // a window can always deliver one
  if (detail::nextScheduledKeyNs() != detail::kNoDeadline) return true;
  if (detail::desktopKeysCanCome()) return true;  // a media player's controls
  pump();
  // A terminal that is another job's brings none (at the end, no Return is
  // waited for in the background).
  return reading() || keyboard.count > 0 || keyboard.heldCount > 0 ||
         decoderPending(keyboard.decoder);
}

namespace detail {

bool terminalOfAnotherJob(int fd) {
  // Only calls a signal handler may make: tcgetpgrp fails on what is no terminal.
  const pid_t foreground = tcgetpgrp(fd);
  return foreground > 0 && foreground != getpgrp();
}

bool keyboardPrepare(int fd, char* error, std::size_t errorSize) {
  (void)error;
  (void)errorSize;
  keyboardReset();
  keyboard.fd = fd;
  keyboard.endSeen = fd < 0;
  if (fd < 0 || tcgetattr(fd, &keyboard.saved) != 0) return true;  // a pipe or a file
  keyboard.terminal = true;
  detail::addEmergencyRestore(restoreModesInHandler);
  // A job in the background reads no keys and leaves the modes alone until
  // it is brought to the front: the terminal belongs to the job there.
  keyboard.letGo = true;
  if (terminalHeld()) keyboardHold(true);
  return true;
}

void keyboardHold(bool held) {
  if (!keyboard.terminal || keyboard.endSeen || held == !keyboard.letGo) return;
  if (!held) {
    keyboardRestore();
    keyboard.letGo = true;
    keyboard.decoder = KeyDecoder{};  // a sequence cut off by the stop
    keyboard.heldCount = 0;
    return;
  }
  // The modes the shell gave the terminal now are the ones given back.
  if (tcgetattr(keyboard.fd, &keyboard.saved) != 0) return;
  keyboard.raw = rawFrom(keyboard.saved);
  keyboard.letGo = false;
  keyboard.mayHoldBytes = true;
  keyboard.lastPollNs = 0;
  if (tcsetattr(keyboard.fd, TCSANOW, &keyboard.raw) == 0) keyboard.rawApplied = true;
}

void keyboardRestore() {
  if (keyboard.rawApplied) tcsetattr(keyboard.fd, TCSANOW, &keyboard.saved);
  keyboard.rawApplied = false;
}

void keyboardReset() {
  keyboardRestore();
  keyboard = KeyboardState{};
}

bool keyboardHasKey() {
  pump();
  return keyboard.count > 0;
}

void keyboardSeenQuiet(uint64_t now) {
  keyboard.lastPollNs = now;
  keyboard.mayHoldBytes = false;
}

void keyboardSeenReady() {
  keyboard.mayHoldBytes = true;
}

int keyboardPollFd() {
  return reading() ? keyboard.fd : -1;
}

void keyboardPushKey(uint16_t code) {
  pushKey(code);
}

void keyboardFeed(const uint8_t* bytes, std::size_t count, std::size_t unfinished) {
  if (unfinished > count) unfinished = count;
  decodeBytes(bytes, count - unfinished);
  if (unfinished > 0) takeBytes(bytes + count - unfinished, unfinished, true);
}

int keyboardTerminalFd() {
  return keyboard.rawApplied ? keyboard.fd : -1;
}

void setKeyboardAnswerFilter(AnswerFilter filter) {
  keyboard.answerFilter = filter;
}

uint64_t keyboardDecisionNs() {
  uint64_t decision = kNoDeadline;
  if (keyboard.heldCount > 0) decision = keyboard.heldSinceNs + kAnswerHoldNs;
  if (keyboard.terminal && decoderPending(keyboard.decoder)) {
    const uint64_t escape = keyboard.pendingSinceNs + decoderWaitNs(keyboard.decoder);
    if (escape < decision) decision = escape;
  }
  return decision;
}

}  // namespace detail
}  // namespace machine
