// The MIDI port: one output chosen by PC98PLAY_MIDI from the table of outputs,
// reached through its operations, fed one byte at a time.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "machine/machine_internal.h"
#include "machine/midi/backend.h"

namespace machine {
namespace {

// Upper bound on the passes sendMidiByte makes for one byte; a pass is used up by a backend that
// is not ready and by a write that returns false alike.
constexpr int kReadinessChecks = 512;

using detail::MidiBackend;
using detail::MidiOutput;
using detail::MidiRequest;

// Leaves the error buffer alone because it cannot fail: when neither search finds anything, the
// null backend is returned, so midiPrepare succeeds.
const MidiBackend* autoPrepare(const MidiRequest& request, char*, std::size_t) {
  // A sound module or a running synthesizer first, then our own.
  if (const MidiBackend* found = detail::alsaSeqPrepareQuietly()) return found;
  if (const MidiBackend* found = detail::synthPrepareQuietly()) return found;
  static constexpr char kNotice[] =
      "pc98play: no MIDI output found, playing silently (set PC98PLAY_MIDI)\n";
  // The 1 taken off keeps the string's terminating zero out of the output.
  detail::writeAll(request.noticeFd, kNotice, sizeof kNotice - 1);
  return &detail::kNullBackend;
}

// Every output, in the order the messages list them. A name may come twice,
// once without an argument and once with one.
constexpr MidiOutput kOutputs[] = {
    {"auto", nullptr, autoPrepare},
    {"synth", nullptr, detail::synthPrepare},
    {"wav", "FILE", detail::wavPrepare, true},
    {"file", "PATH", detail::filePrepare, true},
    {"alsa", nullptr, detail::alsaPrepare},
    {"alsa", "PORT", detail::alsaPrepare},
    {"rawmidi", "DEVICE", detail::rawMidiPrepare},
    {"serial", "DEVICE", detail::serialPrepare},
    {"capture", "FILE", detail::capturePrepare},
    {"null", nullptr, detail::nullPrepare},
};
constexpr int kOutputCount = sizeof kOutputs / sizeof kOutputs[0];

struct PortState {
  // Null until a prepare succeeds; it stays set after midiFinish and is cleared by midiReset.
  const MidiBackend* backend = nullptr;
  bool open = false;
  uint64_t openedAtNs = 0;
};
PortState port;

}  // namespace

// The null backend stands in when nothing was prepared, so sendMidiByte can call through the
// pointer unchecked. The clock reading taken here is the zero from which the backend's byte times
// count.
void openMidiPort() {
  if (port.backend == nullptr) port.backend = &detail::kNullBackend;
  port.open = true;
  port.openedAtNs = nowNs();
}

// Returns 0 once the backend has taken the byte, -1 when the port is closed or the checks run out.
// There is no sleep between the checks here.
int sendMidiByte(uint8_t byte) {
  detail::checkBreak();
  if (!port.open) return -1;
  for (int check = 0; check < kReadinessChecks; ++check) {
    if (!port.backend->ready()) continue;
    // The time is read again for each attempt, so a byte that had to wait carries the time of the
    // write that took it.
    if (port.backend->write(byte, nowNs() - port.openedAtNs)) return 0;
  }
  return -1;
}

namespace detail {

bool readyToWrite(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  // An error or hang-up counts as ready: the write then tells what it is.
  return poll(&entry, 1, 0) == 1 && (entry.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

// An errno of 0 would read as success in the message, so it becomes EIO; captureFlush clears errno
// before its write for this reason.
const char* writeError() {
  return std::strerror(errno != 0 ? errno : EIO);
}

// False means only that the descriptor is full for now, which makes sendMidiByte try the byte
// again if the backend passes it on.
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

bool parseMidiOutput(const char* text, const MidiOutput*& output, const char*& argument,
                     char* error, std::size_t errorSize) {
  const char* colon = std::strchr(text, ':');
  const std::size_t nameLength =
      colon != nullptr ? static_cast<std::size_t>(colon - text) : std::strlen(text);
  for (const MidiOutput& entry : kOutputs) {
    // The colon decides between rows of one name: "alsa" takes the row without an argument,
    // "alsa:128:0" the PORT row with "128:0", as only the first colon splits.
    if ((entry.argument != nullptr) != (colon != nullptr)) continue;
    // Comparing lengths first keeps a prefix such as "al" from matching "alsa".
    if (std::strlen(entry.name) != nameLength || std::strncmp(entry.name, text, nameLength) != 0) {
      continue;
    }
    output = &entry;
    // Points into `text`, which must therefore outlive the argument's use.
    argument = colon != nullptr ? colon + 1 : "";
    if (entry.argument != nullptr && *argument == '\0') {
      formatError(error, errorSize, "pc98play: PC98PLAY_MIDI: '%s' names no %s (use %s:%s)", text,
                  entry.argument, entry.name, entry.argument);
      return false;
    }
    return true;
  }
  char spelled[kOutputCount][32];
  const char* names[kOutputCount];
  for (int i = 0; i < kOutputCount; ++i) {
    const MidiOutput& entry = kOutputs[i];
    if (entry.argument != nullptr) {
      std::snprintf(spelled[i], sizeof spelled[i], "%s:%s", entry.name, entry.argument);
    } else {
      std::snprintf(spelled[i], sizeof spelled[i], "%s", entry.name);
    }
    names[i] = spelled[i];
  }
  char list[512];
  joinChoices(list, sizeof list, names, kOutputCount);
  formatError(error, errorSize, "pc98play: PC98PLAY_MIDI: unknown output '%s' (use %s)", text,
              list);
  return false;
}

bool midiPrepare(const MidiOutput& output, const char* argument, const char* text, int noticeFd,
                 char* error, std::size_t errorSize) {
  // The previous output is finished before the new one is prepared, and the port stays closed
  // until openMidiPort.
  midiReset();
  port.backend = output.prepare(MidiRequest{argument, text, noticeFd}, error, errorSize);
  return port.backend != nullptr;
}

void midiFlush() {
  // Flush is the one optional operation; ready, write and finish are called without a null check.
  if (port.backend != nullptr && port.backend->flush != nullptr) port.backend->flush();
}

void midiFinish() {
  // The backend stays set, so a later midiReset calls finish again: each backend must bear a
  // repeated finish, as captureFinish does by setting its descriptor to -1.
  if (port.backend != nullptr) port.backend->finish();
  port.open = false;
}

void midiReset() {
  midiFinish();
  port = PortState{};
}

}  // namespace detail
}  // namespace machine
