// serial:DEVICE: raw 8N1 at 31,250 baud; one readiness check is one
// zero-timeout poll for POLLOUT.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "machine/machine_internal.h"
#include "host/outputs/backend.h"
#include "host/outputs/serial_line.h"

namespace machine::detail {
namespace {

// Keeps one serial port open at a time as a MIDI output. serialPrepare opens and configures it,
// then hands back a table of functions that all work on the descriptor held here. That descriptor
// is -1 while no port is open, which lets serialFinish run at any time, even twice.
int serialFd = -1;
char serialPath[1024] = "";

bool serialReady() {
  return readyToWrite(serialFd);
}

bool serialWrite(uint8_t byte, uint64_t) {
  return writeByte(serialFd, byte, "serial device", serialPath);
}

void serialFinish() {
  if (serialFd < 0) return;
  serial::drainLine(serialFd);
  close(serialFd);
  serialFd = -1;
}

int serialDescriptor() {
  return serialFd;
}

// A failed query counts as delivered, so a device that has gone away cannot keep a caller waiting.
bool serialDelivered() {
  int queued = 0;
  return ioctl(serialFd, TIOCOUTQ, &queued) != 0 || queued == 0;
}

constexpr MidiBackend kSerialBackend{serialReady, serialWrite,      serialFinish,
                                     nullptr,     serialDescriptor, serialDelivered};

}  // namespace

const MidiBackend* serialPrepare(const MidiRequest& request, char* error, std::size_t errorSize) {
  serialFinish();
  const char* device = request.argument;
  std::snprintf(serialPath, sizeof serialPath, "%s", device);
  // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the device
  // from becoming the controlling terminal.
  serialFd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (serialFd < 0) {
    formatError(error, errorSize, "pc98play: cannot open serial device '%s': %s", device,
                std::strerror(errno));
    return nullptr;
  }
  unsigned actualBaud = 0;
  const int result = serial::configureMidiLine(serialFd, actualBaud);
  if (result != 0) {
    if (result == serial::kWrongRate) {
      formatError(error, errorSize,
                  "pc98play: cannot set serial device '%s' to 31250 baud (it runs at %u)", device,
                  actualBaud);
    } else {
      formatError(error, errorSize, "pc98play: cannot set up serial device '%s': %s", device,
                  std::strerror(result));
    }
    close(serialFd);
    // Without this reset, the serialFinish that starts the next serialPrepare would drain and
    // close a stale descriptor number.
    serialFd = -1;
    return nullptr;
  }
  return &kSerialBackend;
}

}  // namespace machine::detail
