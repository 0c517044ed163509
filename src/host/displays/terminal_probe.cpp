// Asking the terminal what it can show: the kitty graphics query, the sixel
// registers and size, the text area's pixels and the primary device
// attributes, whose answer ends the wait (2 s at most: a slow link, a busy
// machine). The answers are cut out of what the terminal sends, however late
// and in however many pieces; keys typed meanwhile go on to the keyboard.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/displays/terminal_graphics.h"
#include "host/host.h"
#include "machine/machine_internal.h"

namespace machine::display {
namespace {

constexpr uint64_t kAnswerWaitNs = 2'000'000'000;

// The wait is in real time, whatever the player's clock.
uint64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

bool startsWith(const char* text, const char* prefix) {
  return text != nullptr && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Parameters of a control sequence: up to 16 numbers separated by ";".
struct Parameters {
  int count = 0;
  int value[16] = {};
};

// Reads "digits;digits..." from `p` up to the final byte; the index of the
// final byte, or -1 when the bytes end first or something else comes.
long readParameters(const uint8_t* bytes, std::size_t count, std::size_t p, Parameters& out) {
  out = Parameters{};
  bool any = false;
  for (; p < count; ++p) {
    const uint8_t byte = bytes[p];
    if (byte >= '0' && byte <= '9') {
      if (out.count < 16) out.value[out.count] = out.value[out.count] * 10 + (byte - '0');
      if (out.value[out.count < 16 ? out.count : 15] > 100000) return -1;
      any = true;
    } else if (byte == ';') {
      if (out.count < 16) ++out.count;
    } else if (byte >= 0x40 && byte <= 0x7E) {
      if (any && out.count < 16) ++out.count;
      return static_cast<long>(p);
    } else {
      return -1;
    }
  }
  return -1;
}

// The length of the answer that starts at bytes[p] (an ESC), 0 when none
// does; its content goes into `answers`.
std::size_t answerAt(const uint8_t* bytes, std::size_t count, std::size_t p,
                     TerminalAnswers& answers) {
  if (p + 2 >= count) return 0;
  if (bytes[p + 1] == '_' && bytes[p + 2] == 'G') {  // kitty: ESC _ G ... ESC backslash
    for (std::size_t end = p + 3; end + 1 < count; ++end) {
      if (bytes[end] == 0x1B && bytes[end + 1] == '\\') {
        const char* body = reinterpret_cast<const char*>(bytes + p + 3);
        const std::size_t length = end - (p + 3);
        const char* semicolon = static_cast<const char*>(std::memchr(body, ';', length));
        if (semicolon != nullptr && std::strncmp(body, "i=31", 4) == 0 &&
            static_cast<std::size_t>(semicolon - body) + 3 <= length &&
            std::strncmp(semicolon + 1, "OK", 2) == 0) {
          answers.kitty = true;
        }
        return end + 2 - p;
      }
      if (end - p > 512) return 0;
    }
    return 0;
  }
  if (bytes[p + 1] != '[') return 0;
  Parameters parameters;
  if (bytes[p + 2] == '?') {
    const long final = readParameters(bytes, count, p + 3, parameters);
    if (final < 0) return 0;
    const uint8_t kind = bytes[final];
    if (kind == 'c') {  // primary device attributes: class, then features
      answers.attributes = true;
      for (int i = 1; i < parameters.count; ++i) answers.sixel |= parameters.value[i] == 4;
    } else if (kind == 'S' && parameters.count >= 3 && parameters.value[1] == 0) {
      if (parameters.value[0] == 1) answers.colourRegisters = parameters.value[2];
      if (parameters.value[0] == 2 && parameters.count >= 4) {
        answers.sixelWidth = parameters.value[2];
        answers.sixelHeight = parameters.value[3];
      }
    } else if (kind != 'S') {
      return 0;
    }
    return static_cast<std::size_t>(final) + 1 - p;
  }
  const long final = readParameters(bytes, count, p + 2, parameters);
  if (final < 0 || bytes[final] != 't' || parameters.count != 3 || parameters.value[0] != 4)
    return 0;
  answers.pixelHeight = parameters.value[1];
  answers.pixelWidth = parameters.value[2];
  return static_cast<std::size_t>(final) + 1 - p;
}

// True when `bytes` (from an ESC to the end) may be the start of an answer
// whose rest is still to come; a lone ESC only when `loneEscape`.
bool answerStart(const uint8_t* bytes, std::size_t count, bool loneEscape) {
  if (count == 1) return loneEscape;
  if (bytes[1] == '_') {  // kitty: ESC _ G ... ESC backslash
    if (count == 2) return true;
    if (bytes[2] != 'G') return false;
    const void* escape = std::memchr(bytes + 3, 0x1B, count - 3);
    return escape == nullptr || escape == bytes + count - 1;
  }
  if (bytes[1] != '[') return false;
  if (count == 2) return true;
  // ESC [ ? ... c or S, ESC [ 4 ; ... t: numbers and semicolons so far.
  if (bytes[2] != '?' && bytes[2] != '4') return false;
  for (std::size_t p = 3; p < count; ++p) {
    if ((bytes[p] < '0' || bytes[p] > '9') && bytes[p] != ';') return false;
  }
  return true;
}

bool attributesIn(const uint8_t* bytes, std::size_t count) {
  TerminalAnswers scratch;
  for (std::size_t p = 0; p < count; ++p) {
    if (bytes[p] == 0x1B) answerAt(bytes, count, p, scratch);
  }
  return scratch.attributes;
}

}  // namespace

const char kTerminalQueries[] =
    "\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\\"  // kitty graphics
    "\x1b[?1;1;0S\x1b[?2;1;0S"                    // sixel registers and size
    "\x1b[14t"                                    // the text area in pixels
    "\x1b[c";                                     // primary device attributes

std::size_t takeAnswers(uint8_t* bytes, std::size_t count, TerminalAnswers& answers) {
  std::size_t kept = 0;
  for (std::size_t p = 0; p < count;) {
    const std::size_t length = bytes[p] == 0x1B ? answerAt(bytes, count, p, answers) : 0;
    if (length > 0) {
      p += length;
      continue;
    }
    bytes[kept++] = bytes[p++];
  }
  return kept;
}

std::size_t unfinishedAnswer(const uint8_t* bytes, std::size_t count, bool loneEscape) {
  constexpr std::size_t kLongest = 512;  // no answer asked for is longer
  for (std::size_t p = count > kLongest ? count - kLongest : 0; p < count; ++p) {
    if (bytes[p] == 0x1B && answerStart(bytes + p, count - p, loneEscape)) return count - p;
  }
  return 0;
}

bool parseTerminalMode(const char* value, bool& named, TerminalMode& mode, char* error,
                       std::size_t errorSize) {
  named = value != nullptr && *value != '\0';
  if (!named) return true;
  static constexpr struct {
    const char* name;
    TerminalMode mode;
  } kModes[] = {{"kitty", TerminalMode::Kitty},
                {"sixel", TerminalMode::Sixel},
                {"cells", TerminalMode::Cells}};
  for (const auto& entry : kModes) {
    if (std::strcmp(entry.name, value) == 0) {
      mode = entry.mode;
      return true;
    }
  }
  char shown[64];
  safeTitle(value, 40, shown, sizeof shown);
  detail::formatError(error, errorSize,
                      "pc98play: PC98PLAY_TERMINAL: unknown mode '%s' (use kitty, sixel or cells)",
                      shown);
  return false;
}

bool insideMultiplexer() {
  const char* tmux = std::getenv("TMUX");
  const char* screen = std::getenv("STY");
  const char* term = std::getenv("TERM");
  return (tmux != nullptr && *tmux != '\0') || (screen != nullptr && *screen != '\0') ||
         startsWith(term, "screen") || startsWith(term, "tmux");
}

TerminalMode bestMode(const TerminalAnswers& answers) {
  if (answers.kitty) return TerminalMode::Kitty;
  if (answers.sixel) return TerminalMode::Sixel;
  return TerminalMode::Cells;
}

Mosaic mosaicFromEnvironment() {
  const char* term = std::getenv("TERM");
  const char* program = std::getenv("TERM_PROGRAM");
  // The console's fonts have the half blocks; these terminals draw sextants
  // themselves; every other font worth its name has the quadrants.
  if (term != nullptr && std::strcmp(term, "linux") == 0) return Mosaic::Halves;
  if (startsWith(term, "xterm-kitty") || startsWith(term, "foot") ||
      (program != nullptr && std::strcmp(program, "WezTerm") == 0)) {
    return Mosaic::Sextants;
  }
  return Mosaic::Quadrants;
}

void askTerminal(int outFd, int inFd, const char* queries, TerminalAnswers& answers) {
  answers = TerminalAnswers{};
  if (!detail::writeAll(outFd, queries, std::strlen(queries))) return;
  uint8_t bytes[4096];
  std::size_t count = 0;
  const uint64_t deadline = monotonicNs() + kAnswerWaitNs;
  while (count < sizeof bytes && !attributesIn(bytes, count)) {
    const uint64_t now = monotonicNs();
    if (now >= deadline) break;
    const uint64_t left = deadline - now;
    const timespec wait{static_cast<time_t>(left / 1'000'000'000u),
                        static_cast<long>(left % 1'000'000'000u)};
    // A break request (its pipe readable) ends the wait too.
    pollfd entries[2] = {{inFd, POLLIN, 0}, {detail::breakPipeFd(), POLLIN, 0}};
    const int ready = ppoll(entries, 2, &wait, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (entries[1].revents & POLLIN) != 0 || (entries[0].revents & POLLIN) == 0)
      break;
    const ssize_t got = read(inFd, bytes + count, sizeof bytes - count);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    count += static_cast<std::size_t>(got);
  }
  count = takeAnswers(bytes, count, answers);
  // The start of an answer still to come waits in the keyboard for its rest.
  detail::keyboardFeed(bytes, count, unfinishedAnswer(bytes, count, !answers.attributes));
}

}  // namespace machine::display

namespace machine {

bool checkTerminalMode(const char* text, char* error, std::size_t errorSize) {
  bool named = false;
  display::TerminalMode mode{};
  return display::parseTerminalMode(text, named, mode, error, errorSize);
}

}  // namespace machine
