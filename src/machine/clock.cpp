// The one machine clock: CLOCK_MONOTONIC since prepare(), or a virtual clock
// that moves only when the main line sleeps.
#include <sys/prctl.h>
#include <time.h>

#include "host/displays/display.h"
#include "machine/machine_internal.h"

namespace machine {
namespace {

struct ClockState {
  ClockKind kind = ClockKind::Real;
  bool originSet = false;
  uint64_t originNs = 0;  // CLOCK_MONOTONIC at time 0 (real clock)
  uint64_t virtualNs = 0;
  uint64_t lastReadingNs = 0;  // what nowNs() last returned (real clock)
};
ClockState clockState;

uint64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

uint64_t nowNs() {
  if (clockState.kind == ClockKind::Virtual) return clockState.virtualNs;
  const uint64_t now = monotonicNs();
  if (!clockState.originSet) {
    clockState.originNs = now;
    clockState.originSet = true;
  }
  clockState.lastReadingNs = now - clockState.originNs;
  return clockState.lastReadingNs;
}

namespace detail {

void clockPrepare(ClockKind kind) {
  clockState = ClockState{};
  clockState.kind = kind;
  if (kind == ClockKind::Real) {
    // Sleeps end on their deadlines: 1 us of slack instead of the default 50 us.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    clockState.originNs = monotonicNs();
    clockState.originSet = true;
  }
}

void clockReset() {
  clockState = ClockState{};
}

uint64_t lastReadingNs() {
  return clockState.kind == ClockKind::Virtual ? clockState.virtualNs : clockState.lastReadingNs;
}

bool clockIsVirtual() {
  return clockState.kind == ClockKind::Virtual;
}

void advanceVirtualClock(uint64_t ns) {
  if (ns <= clockState.virtualNs) return;
  // The frames a picture sink is due before the new time show the screen
  // as the time the clock leaves left it.
  display::takeFramesBefore(ns);
  clockState.virtualNs = ns;
}

uint64_t monotonicNowNs() {
  return monotonicNs();
}

uint64_t monotonicAt(uint64_t ns) {
  if (!clockState.originSet) nowNs();
  // A time past the clock's end stays there instead of wrapping into the past.
  return ns > UINT64_MAX - clockState.originNs ? UINT64_MAX : clockState.originNs + ns;
}

}  // namespace detail
}  // namespace machine
