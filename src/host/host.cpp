// The lifecycle of the whole layer: prepare, shutdown, and the end of the
// play, which leaves the machine as at program start.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "host/displays/display.h"
#include "host/outputs/backend.h"
#include "host/renders/video/encoder.h"
#include "machine/machine_internal.h"

namespace machine {
namespace {

struct LifeState {
  bool prepared = false;
  bool renders = false;  // the output writes a file as fast as the clock lets it
  bool exitHookSet = false;
  int messageFd = 2;
  Config config;
};
LifeState life;

void shutdownAtExit() {
  shutdown();
}

// Everything back to its state before any prepare(), after shutdown():
// descriptors closed, memories and counters cleared, signals as inherited.
void returnToStart() {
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
  life.config = Config{};
}

}  // namespace

bool lookUpOutput(Config& config, char* error, std::size_t errorSize) {
  return detail::parseMidiOutput(config.midi, config.midiOutput, config.midiArgument, error,
                                 errorSize);
}

bool lookUpDisplay(Config& config, char* error, std::size_t errorSize) {
  return display::parseDisplay(config.display, config.displayDevice, error, errorSize);
}

bool parseNames(Config& config, char* error, std::size_t errorSize) {
  return lookUpOutput(config, error, errorSize) && lookUpDisplay(config, error, errorSize);
}

bool outputRenders(const Config& config) {
  return config.midiOutput != nullptr && config.midiOutput->renders;
}

bool outputTakesPictures(const Config& config) {
  Config named = config;
  char error[256];
  if (named.midiOutput == nullptr && !lookUpOutput(named, error, sizeof error)) return false;
  return named.midiOutput->picture != nullptr;
}

bool prepare(const Config& config, char* error, std::size_t errorSize) {
  if (errorSize > 0) error[0] = '\0';
  if (life.prepared) shutdown();
  if (config.clock != ClockKind::Real && config.clock != ClockKind::Virtual) {
    detail::formatError(error, errorSize, "pc98play: PC98PLAY_CLOCK: unknown clock");
    return false;
  }
  if (!detail::keySchedulePrepare(config.keys, config.keyCount, error, errorSize)) return false;
  // In the background the terminal is another job's: writing to it never
  // stops the player, which takes the terminal once it is brought to the front.
  detail::jobControlPrepare(config.keyboardFd);
  // Everything named is checked before anything is opened.
  Config named = config;
  // A row given stands; a name is looked up while its row is null.
  if (named.midiOutput == nullptr && !lookUpOutput(named, error, errorSize)) return false;
  if (named.displayDevice == nullptr && !lookUpDisplay(named, error, errorSize)) return false;
  life.config = named;  // what the outputs and displays read of it as they open
  detail::setMessageFd(config.messageFd);
  life.messageFd = config.messageFd;  // for the notices of the choices
  if (!machine::display::choose(*named.displayDevice, error, errorSize)) return false;
  // A reader that went away, or a file grown past its limit, is a write
  // error that the output reports, never a signal that ends the player.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  detail::clockPrepare(config.clock);
  detail::setIdleSleep(!config.everyPass);
  detail::setSynthGain(config.gain);
  detail::setSynthRate(config.rate, config.rateNamed);
  detail::rememberSongs(config.songs, config.songCount);
  life.renders = named.midiOutput->renders;
  if (!detail::midiPrepare(*named.midiOutput, named.midiArgument, config.midi, config.messageFd,
                           error, errorSize)) {
    machine::display::reset();
    return false;
  }
  detail::waitPrepare(config.holdPasses);
  if (!detail::keyboardPrepare(config.keyboardFd, error, errorSize)) {
    detail::midiReset();
    return false;
  }
  machine::display::setPictureSink(named.midiOutput->picture);
  machine::display::start();  // everything else is had: now the screen changes
  if (config.clock == ClockKind::Real) detail::realtimePrepare();
  // A render is no player the desktop could control.
  detail::desktopPrepare(config.mediaControls && config.clock == ClockKind::Real && !life.renders);
  if (!life.exitHookSet) {
    std::atexit(shutdownAtExit);
    life.exitHookSet = true;
  }
  life.prepared = true;
  return true;
}

void shutdown() {
  detail::desktopReset();  // the desktop's controls go as the player ends
  machine::display::finish();
  detail::midiFinish();
  detail::keyboardRestore();
  detail::writeOutputFailure(life.messageFd);  // now that the screen is given back
}

bool displayShown() {
  return machine::display::messagesShown();
}

void endProgram(int status) {
  throw ProgramEnd{status};
}

int finishProgram(int status) {
  shutdown();
  // A render in which no song played fails, and leaves no file of its own.
  if (status == 0 && life.renders && detail::announcedSong().serial == 0) {
    detail::removeMadeRender();
    status = 1;
  }
  if (detail::outputFailed()) status = 1;
  returnToStart();
  return status;
}

namespace detail {

const Config& preparedConfig() {
  return life.config;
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
    const int failure = errno;
    if (written == 0 || (failure != EAGAIN && failure != EINTR)) return WriteOutcome::Failed;
    const uint64_t now = monotonicNowNs();
    if (giveUpAt == kNoDeadline && breakUnderway()) giveUpAt = now + kLastWaitNs;
    if (now >= giveUpAt) return WriteOutcome::BrokenOff;
    if (failure == EINTR) continue;
    pollfd watched{fd, POLLOUT, 0};
    const timespec wait{0, kLookAgainNs};
    ppoll(&watched, 1, &wait, nullptr);
  }
  return WriteOutcome::Written;
}

}  // namespace detail
}  // namespace machine
