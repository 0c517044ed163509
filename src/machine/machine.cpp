// Configuration from the environment, and the lifecycle of the whole layer:
// prepare, shutdown, exit, and the return to program start for tests.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "machine/display/display.h"
#include "machine/machine_internal.h"
#include "machine/midi/backend.h"
#include "machine/test_hooks.h"
#include "machine/video/encoder.h"

namespace machine {
namespace {

struct LifeState {
  bool prepared = false;
  bool renders = false;  // the output writes a file as fast as the clock lets it
  // Stays set through `resetForTest()`: an atexit registration cannot be withdrawn, and a second
  // would run the hook twice.
  bool exitHookSet = false;
  int messageFd = 2;
};
LifeState life;

// A variable set to nothing counts as unset. The result may point into the environment itself, so
// it holds only while that variable is left unchanged.
const char* environmentValue(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A whole number written in plain decimal digits ("44100"), nothing around
// them, no sign; false when there is anything else or it is out of long's range.
bool readWholeNumber(const char* text, long& value) {
  if (!isDigit(text[0])) return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (!isDigit(*p)) return false;
  }
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, 10);
  return errno == 0 && *end == '\0';
}

// A number written in plain decimal ("0.3", ".5", "2", "25e-2"): no spaces,
// sign, hex, infinity or NaN; one that underflows to a denormal, or whose
// float would, is refused too.
bool readDecimal(const char* text, double& value) {
  const char* p = text;
  int digits = 0;
  while (isDigit(*p)) ++p, ++digits;
  if (*p == '.') {
    ++p;
    while (isDigit(*p)) ++p, ++digits;
  }
  if (digits == 0) return false;
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!isDigit(*p)) return false;
    while (isDigit(*p)) ++p;
  }
  if (*p != '\0') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text, &end);
  if (errno != 0 || *end != '\0') return false;
  return value == 0.0 || value >= static_cast<double>(FLT_MIN);
}

void shutdownAtExit() {
  shutdown();
}

}  // namespace

bool configFromEnvironment(Config& config, char* error, std::size_t errorSize) {
  config.midi = environmentValue("PC98PLAY_MIDI", "auto");
  config.display = environmentValue("PC98PLAY_DISPLAY", "auto");
  if (!parseNames(config, error, errorSize)) return false;
  // A WAV file renders as fast as it can unless the clock is named.
  const char* clockName =
      environmentValue("PC98PLAY_CLOCK", config.midiOutput->renders ? "virtual" : "real");
  if (std::strcmp(clockName, "real") == 0) {
    config.clock = ClockKind::Real;
  } else if (std::strcmp(clockName, "virtual") == 0) {
    config.clock = ClockKind::Virtual;
  } else {
    detail::formatError(error, errorSize,
                        "pc98play: PC98PLAY_CLOCK: unknown clock '%s' (use real or virtual)",
                        clockName);
    return false;
  }
  const char* repeatName = environmentValue("PC98PLAY_REPEAT", "");
  if (*repeatName == '\0') {
    config.repeat = RepeatMode::Off;
  } else if (std::strcmp(repeatName, "one") == 0) {
    config.repeat = RepeatMode::One;
  } else if (std::strcmp(repeatName, "all") == 0) {
    config.repeat = RepeatMode::All;
  } else {
    detail::formatError(error, errorSize,
                        "pc98play: PC98PLAY_REPEAT: unknown mode '%s' (use one or all)",
                        repeatName);
    return false;
  }
  const char* gainText = environmentValue("PC98PLAY_GAIN", nullptr);
  if (gainText != nullptr) {
    double gain = 0.0;
    if (!readDecimal(gainText, gain) || gain > 10.0) {
      detail::formatError(error, errorSize,
                          "pc98play: PC98PLAY_GAIN: '%s' is not a gain from 0.0 to 10.0", gainText);
      return false;
    }
    config.gain = static_cast<float>(gain);
  }
  const char* rateText = environmentValue("PC98PLAY_RATE", nullptr);
  if (rateText != nullptr) {
    long rate = 0;
    if (!readWholeNumber(rateText, rate) || rate < kLowestRate || rate > kHighestRate) {
      detail::formatError(error, errorSize,
                          "pc98play: PC98PLAY_RATE: '%s' is not a sample rate from %d to %d",
                          rateText, kLowestRate, kHighestRate);
      return false;
    }
    config.rate = static_cast<int>(rate);
    config.rateNamed = true;
  }
  // Checked whatever the output: a wrong value is wrong before a video is chosen.
  int scale = 0;
  bool textShown = false;
  return detail::readVideoScale(scale, error, errorSize) &&
         detail::readVideoText(textShown, error, errorSize);
}

// The display is looked up only once the MIDI name has parsed, so `error` holds the line of the
// first failure.
bool parseNames(Config& config, char* error, std::size_t errorSize) {
  return detail::parseMidiOutput(config.midi, config.midiOutput, config.midiArgument, error,
                                 errorSize) &&
         display::parseDisplay(config.display, config.displayDevice, error, errorSize);
}

bool prepare(const Config& config, char* error, std::size_t errorSize) {
  if (errorSize > 0) error[0] = '\0';
  if (life.prepared) shutdown();
  if (config.clock != ClockKind::Real && config.clock != ClockKind::Virtual) {
    detail::formatError(error, errorSize, "pc98play: PC98PLAY_CLOCK: unknown clock");
    return false;
  }
  // In the background the terminal is another job's: writing to it never
  // stops the player, which takes the terminal once it is brought to the front.
  detail::jobControlPrepare(config.keyboardFd);
  // Everything named is checked before anything is opened.
  Config named = config;
  if (named.midiOutput == nullptr || named.displayDevice == nullptr) {
    if (!parseNames(named, error, errorSize)) return false;
  }
  detail::setMessageFd(config.messageFd);
  life.messageFd = config.messageFd;  // for the notices of the choices
  if (!machine::display::choose(*named.displayDevice, error, errorSize)) return false;
  // A reader that went away, or a file grown past its limit, is a write
  // error that the output reports, never a signal that ends the player.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  detail::clockPrepare(config.clock);
  detail::setSynthGain(config.gain);
  detail::setSynthRate(config.rate, config.rateNamed);
  detail::rememberSongs(config.songs, config.songCount);
  life.renders = named.midiOutput->renders;
  if (!detail::midiPrepare(*named.midiOutput, named.midiArgument, config.midi, config.messageFd,
                           error, errorSize)) {
    machine::display::reset();
    return false;
  }
  detail::waitPrepare();
  if (!detail::keyboardPrepare(config.keyboardFd, error, errorSize)) {
    detail::midiReset();
    return false;
  }
  machine::display::start();  // everything else is had: now the screen changes
  if (config.clock == ClockKind::Real) detail::realtimePrepare();
  if (!life.exitHookSet) {
    std::atexit(shutdownAtExit);
    life.exitHookSet = true;
  }
  life.prepared = true;
  return true;
}

void shutdown() {
  machine::display::finish();
  detail::midiFinish();
  detail::keyboardRestore();
  detail::writeOutputFailure(life.messageFd);  // now that the screen is given back
}

bool displayShown() {
  return machine::display::messagesShown();
}

void exitProgram(int status) {
  shutdown();
  // A render in which no song played fails, and leaves no file of its own.
  if (status == 0 && life.renders && detail::announcedSong().serial == 0) {
    detail::removeMadeRender();
    status = 1;
  }
  std::exit(detail::outputFailed() ? 1 : status);
}

void resetForTest() {
  shutdown();
  detail::midiReset();
  detail::keyboardReset();
  detail::keyScheduleReset();
  detail::breakReset();
  detail::waitReset();
  detail::tickTimerReset();
  detail::clockReset();
  detail::realtimeReset();
  machine::display::reset();
  detail::screenReset();
  detail::outputFailureReset();
  life.prepared = false;
  life.renders = false;
  life.messageFd = 2;
}

namespace detail {

bool readVideoScale(int& scale, char* error, std::size_t errorSize) {
  scale = kDefaultVideoScale;
  const char* text = environmentValue("PC98PLAY_VIDEO_SCALE", nullptr);
  if (text == nullptr) return true;
  if (text[0] >= '1' && text[0] <= '0' + kVideoMaxScale && text[1] == '\0') {
    scale = text[0] - '0';
    return true;
  }
  formatError(error, errorSize, "pc98play: PC98PLAY_VIDEO_SCALE: '%s' is not a scale from 1 to %d",
              text, kVideoMaxScale);
  return false;
}

bool readVideoText(bool& shown, char* error, std::size_t errorSize) {
  const char* text = environmentValue("PC98PLAY_VIDEO_TEXT", "0");
  shown = std::strcmp(text, "1") == 0;
  if (shown || std::strcmp(text, "0") == 0) return true;
  formatError(error, errorSize, "pc98play: PC98PLAY_VIDEO_TEXT: '%s' is not 0 or 1", text);
  return false;
}

void formatError(char* error, std::size_t errorSize, const char* format, ...) {
  if (error == nullptr || errorSize == 0) return;
  va_list arguments;
  va_start(arguments, format);
  common::formatMessageList(error, errorSize, format, arguments);
  va_end(arguments);
}

void writeNotice(const char* format, ...) {
  char line[1200];
  va_list arguments;
  va_start(arguments, format);
  common::formatMessageList(line, sizeof line, format, arguments);
  va_end(arguments);
  notice(life.messageFd, line);  // standard error, and the titles while a screen shows
}

// Three names give "a, b or c", two give "a or b". `size` must be at least 1, as the terminator is
// written first.
void joinChoices(char* out, std::size_t size, const char* const* names, int count) {
  std::size_t used = 0;
  out[0] = '\0';
  for (int i = 0; i < count && used < size; ++i) {
    const char* separator = i == 0 ? "" : (i == count - 1 ? " or " : ", ");
    const int written = std::snprintf(out + used, size - used, "%s%s", separator, names[i]);
    if (written < 0) break;
    // snprintf returns the length it wanted, not what fitted, so a cut name pushes `used` to
    // `size` or past it and ends the loop before `size - used` could wrap.
    used += static_cast<std::size_t>(written);
  }
}

// For descriptors that block: EAGAIN counts as failure here, unlike in `writeWaiting()`. On false,
// part of the bytes may already be written.
bool writeAll(int fd, const char* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

// Waits without limit for a full descriptor until a break is underway, then for half a second
// more. A break first seen at 2.0 s sets the limit to 2.5 s. The limit is tested only when a write
// is refused, so a descriptor that keeps taking bytes is written to the end.
WriteOutcome writeWaiting(int fd, const char* bytes, std::size_t length) {
  constexpr uint64_t kLastWaitNs = 500'000'000;
  // A break signal ends the wait at once; one that lands just before it
  // begins is seen at the next look.
  constexpr long kLookAgainNs = 100'000'000;
  uint64_t giveUpAt = kNoDeadline;
  while (length > 0) {
    const ssize_t written = write(fd, bytes, length);
    if (written > 0) {
      bytes += written;
      length -= static_cast<std::size_t>(written);
      continue;
    }
    // Saved at once, because the calls below may change errno.
    const int failure = errno;
    if (written == 0 || (failure != EAGAIN && failure != EINTR)) return WriteOutcome::Failed;
    const uint64_t now = monotonicNowNs();
    if (giveUpAt == kNoDeadline && breakUnderway()) giveUpAt = now + kLastWaitNs;
    if (now >= giveUpAt) return WriteOutcome::BrokenOff;
    // An interrupted write is retried without polling, but only after the break check above, so
    // the signal that interrupted it can start the deadline.
    if (failure == EINTR) continue;
    pollfd watched{fd, POLLOUT, 0};
    const timespec wait{0, kLookAgainNs};
    // The result is ignored: whether ready, timed out or interrupted, the next write decides.
    ppoll(&watched, 1, &wait, nullptr);
  }
  return WriteOutcome::Written;
}

}  // namespace detail
}  // namespace machine
