// capture:FILE (- is standard output): "MICROSECONDS HH" per byte, buffered
// here and written with write(2), so that every exit path can flush it. The
// file is written without blocking: a FIFO whose reader stops reading holds
// the player up only until a break request.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "machine/machine_internal.h"
#include "host/outputs/backend.h"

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

constexpr MidiBackend kCaptureBackend{captureReady, captureWrite, captureFinish, captureFlush};

}  // namespace

const MidiBackend* capturePrepare(const MidiRequest& request, char* error, std::size_t errorSize) {
  captureFinish();
  // "-" is standard output; a FIFO is waited for until its reader comes.
  char reason[256];
  OutputOpening how;
  how.dashIsStandardOutput = true;
  how.nonBlocking = true;
  capture.fd = openOutputFile(request.argument, how, reason, sizeof reason);
  if (capture.fd < 0) {
    formatError(error, errorSize, "pc98play: cannot open capture file '%s': %s", request.argument,
                reason);
    return nullptr;
  }
  std::snprintf(capture.path, sizeof capture.path, "%s", request.argument);
  return &kCaptureBackend;
}

}  // namespace machine::detail
