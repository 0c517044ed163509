// The MIDI port: one output chosen by PC98PLAY_MIDI, reached through a small
// table of operations, fed one byte at a time.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "machine/machine_internal.h"
#include "machine/midi_backend.h"
#include "machine/serial_line.h"

namespace machine {
namespace {

// Carries MIDI bytes to one chosen output through a table of ready, write and finish functions.
// parseMidiChoice turns the setting's text into a kind and an argument, and midiPrepare opens that
// output and points the port at its table. openMidiPort then lets bytes through and starts the
// clock their times are counted from; until then sendMidiByte refuses them. midiFinish ends the
// output in use, while midiReset ends the outputs and puts the port back to its unprepared state.
constexpr int kReadinessChecks = 512;

using detail::MidiBackend;

// A null backend means nothing was prepared, and openMidiPort then puts the silent one in its
// place. openedAtNs is the zero point of the times handed to the backend's write.
struct PortState {
  const MidiBackend* backend = nullptr;
  bool open = false;
  uint64_t openedAtNs = 0;
};
PortState port;

// --- null: always ready, keeps nothing

bool nullReady() {
  return true;
}
bool nullWrite(uint8_t, uint64_t) {
  return true;
}
void nullFinish() {}
constexpr MidiBackend kNullBackend{nullReady, nullWrite, nullFinish};

// --- capture:FILE: "MICROSECONDS HH" per byte, buffered here and written
// with write(2), so that every exit path can flush it

struct CaptureState {
  int fd = -1;
  std::size_t used = 0;
  char path[1024] = "";
  char buffer[65536];
};
CaptureState capture;

// The reason of a write that failed; a write that took nothing sets no errno.
const char* writeError() {
  return std::strerror(errno != 0 ? errno : EIO);
}

// Empties the buffer into the file; does nothing without an open file or waiting bytes. The buffer
// counts as empty even after a failed write, so captureWrite has room again and the lost lines are
// not tried twice.
void captureFlush() {
  if (capture.fd < 0 || capture.used == 0) return;
  // Cleared so that writeError cannot pick up the errno of some earlier call when writeAll fails
  // without setting one.
  errno = 0;
  if (!detail::writeAll(capture.fd, capture.buffer, capture.used)) {
    detail::reportOutputFailure("pc98play: capture file '%s': %s", capture.path, writeError());
  }
  capture.used = 0;
}

bool captureReady() {
  return true;
}

// Adds one line to the buffer, flushing first when fewer than 24 bytes are free, so the line
// always fits. Byte 0x90 at 1,234,567 ns becomes "1234 90": the division drops the rest of the
// microsecond, and the digits come out last first and are copied back in reverse. The do loop
// makes time 0 print as "0".
bool captureWrite(uint8_t byte, uint64_t sinceOpenNs) {
  constexpr std::size_t kLongestLine = 24;  // 20 digits, space, 2 hex digits, newline
  if (sizeof capture.buffer - capture.used < kLongestLine) captureFlush();
  char digits[20];
  int count = 0;
  uint64_t micros = sinceOpenNs / 1000;
  do {
    digits[count++] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  } while (micros != 0);
  char* out = capture.buffer + capture.used;
  while (count > 0) *out++ = digits[--count];
  static constexpr char kHex[] = "0123456789abcdef";
  *out++ = ' ';
  *out++ = kHex[byte >> 4];
  *out++ = kHex[byte & 0x0F];
  *out++ = '\n';
  capture.used = static_cast<std::size_t>(out - capture.buffer);
  return true;
}

// Flushing has to come before the close. Setting fd to -1 makes a second call harmless, as when
// midiReset follows midiFinish.
void captureFinish() {
  captureFlush();
  if (capture.fd >= 0) close(capture.fd);
  capture.fd = -1;
}
constexpr MidiBackend kCaptureBackend{captureReady, captureWrite, captureFinish};

// --- serial:DEVICE: raw 8N1 at 31,250 baud; one readiness check is one
// zero-timeout poll for POLLOUT

int serialFd = -1;
char serialPath[1024] = "";

bool serialReady() {
  return detail::readyToWrite(serialFd);
}

bool serialWrite(uint8_t byte, uint64_t) {
  return detail::writeByte(serialFd, byte, "serial device", serialPath);
}

// The line is drained while the descriptor is still open. As in captureFinish, the -1 lets this
// run again without effect.
void serialFinish() {
  if (serialFd < 0) return;
  serial::drainLine(serialFd);
  close(serialFd);
  serialFd = -1;
}
constexpr MidiBackend kSerialBackend{serialReady, serialWrite, serialFinish};

struct NamedKind {
  const char* name;
  detail::MidiKind kind;
  bool takesArgument;
};
// "alsa" has two rows: plain "alsa" matches the one without an argument, "alsa:PORT" the one with.
// A name and the presence of a colon together pick the row.
constexpr NamedKind kMidiKinds[] = {
    {"auto", detail::MidiKind::Auto, false},      {"null", detail::MidiKind::Null, false},
    {"synth", detail::MidiKind::Synth, false},    {"alsa", detail::MidiKind::Alsa, false},
    {"capture", detail::MidiKind::Capture, true}, {"serial", detail::MidiKind::Serial, true},
    {"wav", detail::MidiKind::Wav, true},         {"alsa", detail::MidiKind::Alsa, true},
    {"rawmidi", detail::MidiKind::RawMidi, true},
};

const char* argumentName(detail::MidiKind kind) {
  switch (kind) {
    case detail::MidiKind::Serial:
    case detail::MidiKind::RawMidi:
      return "DEVICE";
    case detail::MidiKind::Alsa:
      return "PORT";
    default:
      return "FILE";
  }
}

}  // namespace

namespace detail {

bool readyToWrite(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  // An error or hang-up counts as ready: the write then tells what it is.
  return poll(&entry, 1, 0) == 1 && (entry.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

// False means only that the device has no room now, so sendMidiByte may try the same byte again. A
// signal that interrupts the write repeats it here. Any other error is reported and answered with
// true, since trying again would not help.
bool writeByte(int fd, uint8_t byte, const char* what, const char* name) {
  for (;;) {
    const ssize_t written = write(fd, &byte, 1);
    if (written == 1) return true;
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    reportOutputFailure("pc98play: %s '%s': %s", what, name, writeError());
    return true;  // refused for good: the byte is dropped
  }
}

}  // namespace detail

// Each call restarts the time count at zero.
void openMidiPort() {
  if (port.backend == nullptr) port.backend = &kNullBackend;
  port.open = true;
  port.openedAtNs = nowNs();
}

// Returns 0 once the backend has taken the byte, -1 when the port is closed or all 512 checks are
// used up. A write that returns false costs one check as well. The loop does not sleep, and the
// time is read anew for each attempt, so a byte carries the time of the attempt that succeeded.
int sendMidiByte(uint8_t byte) {
  detail::checkBreak();
  if (!port.open) return -1;
  for (int check = 0; check < kReadinessChecks; ++check) {
    if (!port.backend->ready()) continue;
    if (port.backend->write(byte, nowNs() - port.openedAtNs)) return 0;
  }
  return -1;
}

namespace detail {

bool parseMidiChoice(const char* text, MidiChoice& choice, char* error, std::size_t errorSize) {
  // Only the first colon divides, so "alsa:128:0" gives the name "alsa" and the argument "128:0".
  const char* colon = std::strchr(text, ':');
  const std::size_t nameLength =
      colon != nullptr ? static_cast<std::size_t>(colon - text) : std::strlen(text);
  for (const NamedKind& entry : kMidiKinds) {
    // A missing or surplus colon skips the row: both "capture" and "null:" end up as unknown
    // outputs.
    if (entry.takesArgument != (colon != nullptr)) continue;
    if (std::strlen(entry.name) != nameLength || std::strncmp(entry.name, text, nameLength) != 0) {
      continue;
    }
    choice.kind = entry.kind;
    // The argument points into `text` and is not copied, so `text` must live as long as the choice
    // is used.
    choice.argument = colon != nullptr ? colon + 1 : "";
    if (entry.takesArgument && *choice.argument == '\0') {
      formatError(error, errorSize, "pc98play: PC98PLAY_MIDI: '%s' names no %s (use %s:%s)", text,
                  argumentName(entry.kind), entry.name, argumentName(entry.kind));
      return false;
    }
    return true;
  }
  formatError(error, errorSize,
              "pc98play: PC98PLAY_MIDI: unknown output '%s' (use auto, synth, wav:FILE, alsa, "
              "alsa:PORT, rawmidi:DEVICE, serial:DEVICE, capture:FILE or null)",
              text);
  return false;
}

bool midiPrepare(const MidiChoice& choice, const char* text, int noticeFd, char* error,
                 std::size_t errorSize) {
  // Ends any earlier output first, so that its file or device is closed before the new one is
  // opened. It also leaves the port closed: openMidiPort must follow before bytes are taken.
  midiReset();
  switch (choice.kind) {
    case MidiKind::Null:
      port.backend = &kNullBackend;
      return true;
    case MidiKind::Auto: {
      // A sound module or a running synthesizer first, then our own.
      if (alsaSeqPrepareQuietly(port.backend) || synthPrepareQuietly(port.backend)) return true;
      static constexpr char kNotice[] =
          "pc98play: no MIDI output found, playing silently (set PC98PLAY_MIDI)\n";
      writeAll(noticeFd, kNotice, sizeof kNotice - 1);
      port.backend = &kNullBackend;
      return true;
    }
    case MidiKind::Capture:
      // An existing file is emptied here, at preparation, even if no byte is ever sent.
      capture.fd = open(choice.argument, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (capture.fd < 0) {
        formatError(error, errorSize, "pc98play: cannot open capture file '%s': %s",
                    choice.argument, std::strerror(errno));
        return false;
      }
      std::snprintf(capture.path, sizeof capture.path, "%s", choice.argument);
      port.backend = &kCaptureBackend;
      return true;
    case MidiKind::Serial: {
      std::snprintf(serialPath, sizeof serialPath, "%s", choice.argument);
      // O_NONBLOCK makes a full device answer EAGAIN, which writeByte turns into "try again",
      // instead of stalling the player. O_NOCTTY keeps the device from becoming the controlling
      // terminal.
      serialFd = open(choice.argument, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (serialFd < 0) {
        formatError(error, errorSize, "pc98play: cannot open serial device '%s': %s",
                    choice.argument, std::strerror(errno));
        return false;
      }
      unsigned actualBaud = 0;
      const int result = serial::configureMidiLine(serialFd, actualBaud);
      if (result != 0) {
        if (result == serial::kWrongRate) {
          formatError(error, errorSize,
                      "pc98play: cannot set serial device '%s' to 31250 baud (it runs at %u)",
                      choice.argument, actualBaud);
        } else {
          formatError(error, errorSize, "pc98play: cannot set up serial device '%s': %s",
                      choice.argument, std::strerror(result));
        }
        close(serialFd);
        serialFd = -1;
        return false;
      }
      port.backend = &kSerialBackend;
      return true;
    }
    case MidiKind::Synth:
      return synthPrepare(nullptr, text, error, errorSize, port.backend);
    case MidiKind::Wav:
      return synthPrepare(choice.argument, text, error, errorSize, port.backend);
    case MidiKind::Alsa:
      // Plain "alsa" arrives with an empty argument and is passed on as null, meaning no port was
      // named.
      return alsaSeqPrepare(*choice.argument != '\0' ? choice.argument : nullptr, text, error,
                            errorSize, port.backend);
    case MidiKind::RawMidi:
      return rawMidiPrepare(choice.argument, error, errorSize, port.backend);
  }
  return false;
}

// Writes out what capture has buffered and keeps the file open; with another output there is no
// capture file and nothing happens.
void midiFlush() {
  captureFlush();
}

void midiFinish() {
  if (port.backend != nullptr) port.backend->finish();
  port.open = false;
}

void midiReset() {
  captureFinish();
  serialFinish();
  synthFinish();
  alsaFinish();
  capture.used = 0;
  port = PortState{};
}

}  // namespace detail
}  // namespace machine
