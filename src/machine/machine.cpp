// Configuration from the environment, and the lifecycle of the whole layer:
// prepare, shutdown, exit, and the return to program start for tests.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/display/display.h"
#include "machine/machine_internal.h"

namespace machine {
namespace {

struct LifeState {
  bool prepared = false;
  bool exitHookSet = false;
};
LifeState life;

const char* environmentValue(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

void shutdownAtExit() {
  shutdown();
}

}  // namespace

bool configFromEnvironment(Config& config, char* error, std::size_t errorSize) {
  config.midi = environmentValue("PC98PLAY_MIDI", "auto");
  config.display = environmentValue("PC98PLAY_DISPLAY", "auto");
  const char* clockName = environmentValue("PC98PLAY_CLOCK", "real");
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
  return parseNames(config, error, errorSize);
}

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
  // Everything named is checked before anything is opened.
  Config named = config;
  if (named.midiOutput == nullptr || named.displayDevice == nullptr) {
    if (!parseNames(named, error, errorSize)) return false;
  }
  if (!machine::display::choose(*named.displayDevice, error, errorSize)) return false;
  detail::setMessageFd(config.messageFd);
  detail::clockPrepare(config.clock);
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
}

void exitProgram(int status) {
  shutdown();
  std::exit(status);
}

void resetForTest() {
  shutdown();
  detail::midiReset();
  detail::keyboardReset();
  detail::breakReset();
  detail::waitReset();
  detail::tickTimerReset();
  detail::clockReset();
  detail::realtimeReset();
  machine::display::reset();
  detail::screenReset();
  life.prepared = false;
}

namespace detail {

void formatError(char* error, std::size_t errorSize, const char* format, ...) {
  if (error == nullptr || errorSize == 0) return;
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(error, errorSize, format, arguments);
  va_end(arguments);
}

void joinChoices(char* out, std::size_t size, const char* const* names, int count) {
  std::size_t used = 0;
  out[0] = '\0';
  for (int i = 0; i < count && used < size; ++i) {
    const char* separator = i == 0 ? "" : (i == count - 1 ? " or " : ", ");
    const int written = std::snprintf(out + used, size - used, "%s%s", separator, names[i]);
    if (written < 0) break;
    used += static_cast<std::size_t>(written);
  }
}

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

}  // namespace detail
}  // namespace machine
