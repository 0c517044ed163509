// termios2 lets the line run at 31,250 baud, which no B-constant names.
#include "host/outputs/serial_line.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace machine::serial {

// Sets a tty up for raw MIDI bytes and, separately, waits for its output queue to empty. The setup
// edits the settings the device already has, writes them and reads them back, because a driver may
// accept the request yet run at another rate. The caller gets that rate even when it is refused.
int configureMidiLine(int fd, unsigned& actualBaud) {
  actualBaud = 0;
  termios2 line{};
  if (ioctl(fd, TCGETS2, &line) != 0) return errno;
  line.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                         IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
  line.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  line.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Both speed fields are cleared first: BOTHER is ORed in below, and leftover bits would select
  // another rate.
  line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS |
                                         CBAUD | (CBAUD << IBSHIFT));
  line.c_cflag |= CS8 | CLOCAL | CREAD | BOTHER | (BOTHER << IBSHIFT);
  line.c_ispeed = kMidiBaud;
  line.c_ospeed = kMidiBaud;
  line.c_cc[VMIN] = 0;
  line.c_cc[VTIME] = 0;
  if (ioctl(fd, TCSETS2, &line) != 0) return errno;
  termios2 check{};
  if (ioctl(fd, TCGETS2, &check) != 0) return errno;
  actualBaud = check.c_ospeed;
  // MIDI receivers tolerate about 1 %; a device that cannot come close is no use.
  const unsigned low = kMidiBaud - kMidiBaud / 100;
  // Integer division makes the margin 312, so 30938 to 31562 baud passes.
  const unsigned high = kMidiBaud + kMidiBaud / 100;
  if (actualBaud < low || actualBaud > high) return kWrongRate;
  return 0;
}

void drainLine(int fd) {
  for (int waited = 0; waited < 2000; ++waited) {
    int queued = 0;
    // A failed query ends the wait too, so a lost device does not cost the full 2000 rounds.
    if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return;
    usleep(1000);
  }
}

}  // namespace machine::serial
