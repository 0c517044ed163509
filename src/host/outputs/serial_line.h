// Line settings of a serial MIDI device, through termios2 (kept apart
// because <asm/termbits.h> cannot meet <termios.h> in one file).
#pragma once

namespace machine::serial {

inline constexpr unsigned kMidiBaud = 31250;
// configureMidiLine's result when the device runs at another rate.
inline constexpr int kWrongRate = -1;

// Raw 8N1 at 31,250 baud, no flow control, no processing either way.
// Returns 0, an errno value, or kWrongRate; `actualBaud` is what the device
// reports afterwards.
int configureMidiLine(int fd, unsigned& actualBaud);
// Waits, at most about two seconds, until queued output has left the line.
void drainLine(int fd);

}  // namespace machine::serial
