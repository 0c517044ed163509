// capture:FILE: "MICROSECONDS HH" per byte, buffered here and written with
// write(2), so that every exit path can flush it. The file is written without
// blocking: a FIFO whose reader stops reading holds the player up only until
// a break request.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "machine/machine_internal.h"
#include "machine/midi/backend.h"

namespace machine::detail {
namespace {

struct CaptureState {
  int fd = -1;
  std::size_t used = 0;
  bool givenUp = false;  // a break came while the reader did not read
  char path[1024] = "";
  char buffer[65536];
};
CaptureState capture;

void captureFlush() {
  if (capture.fd < 0 || capture.used == 0) return;
  if (capture.givenUp) {
    capture.used = 0;
    return;
  }
  errno = 0;
  const WriteOutcome outcome = writeWaiting(capture.fd, capture.buffer, capture.used);
  if (outcome == WriteOutcome::Failed) {
    reportOutputFailure("pc98play: capture file '%s': %s", capture.path, writeError());
  }
  capture.givenUp = outcome == WriteOutcome::BrokenOff;
  capture.used = 0;
}

bool captureReady() {
  return true;
}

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

void captureFinish() {
  captureFlush();
  if (capture.fd >= 0) close(capture.fd);
  capture.fd = -1;
  capture.used = 0;
  capture.givenUp = false;
}

// Opens the capture file; a FIFO is waited for until its reader comes, with
// break requests live.
int openCapture(const char* path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  for (;;) {
    const int fd = open(path, kFlags, 0666);
    if (fd >= 0 || errno != ENXIO) return fd;  // ENXIO: a FIFO without a reader yet
    const timespec wait{0, 20'000'000};        // a break signal ends it at once
    ppoll(nullptr, 0, &wait, nullptr);
    checkBreak();  // a break ends the program here
  }
}

constexpr MidiBackend kCaptureBackend{captureReady, captureWrite, captureFinish, captureFlush};

}  // namespace

const MidiBackend* capturePrepare(const MidiRequest& request, char* error, std::size_t errorSize) {
  captureFinish();
  capture.fd = openCapture(request.argument);
  if (capture.fd < 0) {
    formatError(error, errorSize, "pc98play: cannot open capture file '%s': %s", request.argument,
                std::strerror(errno));
    return nullptr;
  }
  std::snprintf(capture.path, sizeof capture.path, "%s", request.argument);
  return &kCaptureBackend;
}

}  // namespace machine::detail
