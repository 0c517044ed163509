// Musical ticks as a function of the clock. The position is kept exactly as
// anchorTick + anchorFraction / kScale ticks at anchorNs, advancing by
// ticksPerMinute / kScale ticks per nanosecond (kScale = ns per minute).
#include "common/common.h"
#include "machine/machine_internal.h"

namespace machine {
namespace {

__extension__ typedef unsigned __int128 Wide;

constexpr uint64_t kScale = 60'000'000'000ull;   // nanoseconds per minute
constexpr uint32_t kStartTicksPerMinute = 6000;  // 100 ticks a second

struct TickState {
  bool started = false;
  uint64_t anchorNs = 0;
  uint64_t anchorTick = 0;
  uint64_t anchorFraction = 0;  // in [0, kScale)
  uint32_t ticksPerMinute = kStartTicksPerMinute;
  uint64_t delivered = 0;   // ticks whose handler work has run; TickCounter is its low half
  uint32_t generation = 0;  // changes at every start and stop
  int16_t decayPeriod = 3;
  uint16_t decayCountdown = 3;
  uint16_t idleVisits = 0;
  void (*decayPassHandler)() = nullptr;
  bool delivering = false;
};
TickState tick;

uint64_t ticksDueAt(uint64_t ns) {
  if (ns < tick.anchorNs) ns = tick.anchorNs;
  const Wide position = static_cast<Wide>(tick.anchorTick) * kScale + tick.anchorFraction +
                        static_cast<Wide>(ns - tick.anchorNs) * tick.ticksPerMinute;
  return static_cast<uint64_t>(position / kScale);
}

// Moves the anchor to `ns` without changing the position.
void foldInto(uint64_t ns) {
  if (ns < tick.anchorNs) ns = tick.anchorNs;
  const Wide position = static_cast<Wide>(tick.anchorTick) * kScale + tick.anchorFraction +
                        static_cast<Wide>(ns - tick.anchorNs) * tick.ticksPerMinute;
  tick.anchorTick = static_cast<uint64_t>(position / kScale);
  tick.anchorFraction = static_cast<uint64_t>(position % kScale);
  tick.anchorNs = ns;
}

// The interrupt's work for every tick up to `due`, jumping from one decay
// pass to the next.
void deliverUpTo(uint64_t due) {
  const uint32_t generation = tick.generation;
  while (tick.delivered < due) {
    const uint64_t left = due - tick.delivered;
    const uint32_t countdown = tick.decayCountdown == 0 ? 65536u : tick.decayCountdown;
    if (left < countdown) {
      tick.delivered += left;
      tick.decayCountdown = static_cast<uint16_t>(countdown - left);
      return;
    }
    tick.delivered += countdown;
    tick.decayCountdown = static_cast<uint16_t>(tick.decayPeriod);
    if (tick.decayPassHandler == nullptr) {
      // Nothing runs between the passes, so the rest is arithmetic.
      const uint64_t rest = due - tick.delivered;
      const uint64_t period = tick.decayCountdown;
      tick.delivered = due;
      tick.decayCountdown = static_cast<uint16_t>(period - rest % period);
      tick.idleVisits = 0;
      return;
    }
    tick.decayPassHandler();
    tick.idleVisits = 0;
    if (tick.generation != generation || !tick.started) return;
  }
}

}  // namespace

void startTickTimer() {
  tick.started = true;
  tick.anchorNs = nowNs();
  tick.anchorTick = 0;
  tick.anchorFraction = 0;
  tick.ticksPerMinute = kStartTicksPerMinute;
  tick.delivered = 0;
  ++tick.generation;
}

void stopTickTimer() {
  if (!tick.started) return;
  catchUpTicks();  // the interrupts that came before the stop
  tick.started = false;
  ++tick.generation;
}

bool tickTimerStarted() {
  return tick.started;
}

int setTimerPeriod(uint32_t ticksPerMinute) {
  if (ticksPerMinute == 0) return -1;
  if (tick.started) {
    catchUpTicks();
    foldInto(nowNs());
  }
  tick.ticksPerMinute = ticksPerMinute;
  return 0;
}

int setTimerPeriodFromTick(uint32_t ticksPerMinute, uint32_t fromTick) {
  if (ticksPerMinute == 0) return -1;
  if (tick.started) {
    catchUpTicks();
    const uint64_t now = nowNs();
    // The full tick number of `fromTick`, at or before the ticks delivered.
    const uint64_t behind = static_cast<uint32_t>(static_cast<uint32_t>(tick.delivered) - fromTick);
    const uint64_t full = behind <= tick.delivered ? tick.delivered - behind : 0;
    uint64_t at = tick.anchorNs;
    if (full > tick.anchorTick) {
      const Wide needed = static_cast<Wide>(full - tick.anchorTick) * kScale - tick.anchorFraction;
      at = static_cast<uint64_t>(tick.anchorNs +
                                 (needed + tick.ticksPerMinute - 1) / tick.ticksPerMinute);
    }
    foldInto(at < now ? at : now);
  }
  tick.ticksPerMinute = ticksPerMinute;
  return 0;
}

uint32_t readTickCount() {
  catchUpTicks();
  return static_cast<uint32_t>(tick.delivered);
}

uint16_t takeIdleVisit() {
  catchUpTicks();
  return tick.idleVisits++;
}

void catchUpTicks() {
  if (!tick.started || tick.delivering) return;
  const uint64_t due = ticksDueAt(nowNs());
  if (due <= tick.delivered) return;
  struct Guard {
    Guard() { tick.delivering = true; }
    ~Guard() { tick.delivering = false; }
  } guard;
  deliverUpTo(due);
}

void computeDecayPeriod(int16_t division) {
  const auto quotient = static_cast<int16_t>(division >> 4);
  int16_t& offset = common::visualSettings.periodOffset;
  auto period = static_cast<int16_t>(quotient - offset);
  if (period < 1) {
    period = 1;
    offset = static_cast<int16_t>(quotient - 1);
  } else if (period > 120) {
    period = 120;
    offset = static_cast<int16_t>(quotient - 120);
  }
  tick.decayPeriod = period;
}

int16_t decayPeriod() {
  return tick.decayPeriod;
}

void setDecayPassHandler(void (*handler)()) {
  tick.decayPassHandler = handler;
}

uint32_t nextDecayPassTick() {
  catchUpTicks();
  const uint32_t countdown = tick.decayCountdown == 0 ? 65536u : tick.decayCountdown;
  return static_cast<uint32_t>(tick.delivered + countdown);
}

namespace {
bool idleSleep = true;
}

void setIdleSleepForTest(bool allowed) {
  idleSleep = allowed;
}

bool idleSleepAllowed() {
  return idleSleep;
}

ClockKind clockKind() {
  return detail::clockIsVirtual() ? ClockKind::Virtual : ClockKind::Real;
}

namespace detail {

bool tickReached(uint32_t target) {
  return target <= static_cast<uint32_t>(tick.delivered);
}

uint64_t tickDeadlineNs(uint32_t target) {
  const uint64_t ahead = static_cast<uint32_t>(target - static_cast<uint32_t>(tick.delivered));
  const uint64_t wanted = tick.delivered + ahead;
  if (wanted <= tick.anchorTick) return tick.anchorNs;
  const Wide needed = static_cast<Wide>(wanted - tick.anchorTick) * kScale - tick.anchorFraction;
  const Wide wait = (needed + tick.ticksPerMinute - 1) / tick.ticksPerMinute;
  const Wide deadline = wait + tick.anchorNs;
  return deadline >= kNoDeadline ? kNoDeadline - 1 : static_cast<uint64_t>(deadline);
}

void tickTimerReset() {
  tick = TickState{};
  idleSleep = true;
}

}  // namespace detail
}  // namespace machine
