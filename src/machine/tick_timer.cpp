// Musical ticks as a function of the clock. The rate is a fraction: `ticks`
// ticks every `ns` nanoseconds. The position is kept exactly as anchorTick +
// anchorFraction / ns ticks at anchorNs, advancing by ticks / ns ticks per
// nanosecond.
#include <numeric>

#include "common/common.h"
#include "machine/machine_internal.h"

namespace machine {
namespace {

__extension__ typedef unsigned __int128 Wide;

constexpr uint64_t kNsPerMinute = 60'000'000'000ull;
constexpr TickPeriod kStartPeriod{10'000'000, 1};  // 100 ticks a second
constexpr uint64_t kNoPassLimit = UINT64_MAX;

struct TickState {
  bool started = false;
  uint64_t anchorNs = 0;
  uint64_t anchorTick = 0;
  uint64_t anchorFraction = 0;  // in [0, period.ns)
  TickPeriod period = kStartPeriod;
  uint64_t delivered = 0;   // ticks whose handler work has run: TickCounter
  uint32_t generation = 0;  // changes at every start and stop
  int16_t decayPeriod = 3;
  uint16_t decayCountdown = 3;
  uint16_t idleVisits = 0;
  void (*decayPassHandler)() = nullptr;
  bool delivering = false;
  uint64_t nextDueNs = 0;  // before this clock time no tick beyond `delivered` is due
  bool paused = false;
  uint64_t pausedAtNs = 0;  // the clock stands still for the ticks from here
  // The last decay pass that may run; the ticks stop just before a later
  // one until the main line has drawn what the earlier ones changed.
  uint64_t passLimit = kNoPassLimit;
};
TickState tick;

uint64_t ticksDueAt(uint64_t ns) {
  if (tick.paused && ns > tick.pausedAtNs) ns = tick.pausedAtNs;
  if (ns < tick.anchorNs) ns = tick.anchorNs;
  const Wide position = static_cast<Wide>(tick.anchorTick) * tick.period.ns + tick.anchorFraction +
                        static_cast<Wide>(ns - tick.anchorNs) * tick.period.ticks;
  return static_cast<uint64_t>(position / tick.period.ns);
}

// The clock time at which tick `target` is due (rounded up to whole ns).
uint64_t dueTimeOf(uint64_t target) {
  if (target <= tick.anchorTick) return tick.anchorNs;
  const Wide needed =
      static_cast<Wide>(target - tick.anchorTick) * tick.period.ns - tick.anchorFraction;
  const Wide deadline = (needed + tick.period.ticks - 1) / tick.period.ticks + tick.anchorNs;
  return deadline >= detail::kClockEndNs ? detail::kClockEndNs : static_cast<uint64_t>(deadline);
}

// Moves the anchor to `ns` without changing the position.
void foldInto(uint64_t ns) {
  if (ns < tick.anchorNs) ns = tick.anchorNs;
  const uint64_t until = tick.paused && ns > tick.pausedAtNs ? tick.pausedAtNs : ns;
  if (tick.paused) tick.pausedAtNs = ns;
  const Wide position =
      static_cast<Wide>(tick.anchorTick) * tick.period.ns + tick.anchorFraction +
      static_cast<Wide>(until < tick.anchorNs ? 0 : until - tick.anchorNs) * tick.period.ticks;
  tick.anchorTick = static_cast<uint64_t>(position / tick.period.ns);
  tick.anchorFraction = static_cast<uint64_t>(position % tick.period.ns);
  tick.anchorNs = ns;
  tick.nextDueNs = tick.paused ? detail::kNoDeadline : 0;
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
    if (tick.delivered + countdown > tick.passLimit) {
      tick.delivered += countdown - 1;  // the pass itself waits
      tick.decayCountdown = 1;
      return;
    }
    tick.delivered += countdown;
    tick.decayCountdown = static_cast<uint16_t>(tick.decayPeriod);
    if (tick.decayPassHandler == nullptr && tick.passLimit != kNoPassLimit) {
      tick.idleVisits = 0;
      continue;  // the next pass may be held back
    }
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
  tick.passLimit = kNoPassLimit;
  tick.anchorNs = nowNs();
  tick.anchorTick = 0;
  tick.anchorFraction = 0;
  tick.period = kStartPeriod;
  tick.delivered = 0;
  tick.nextDueNs = 0;
  tick.paused = false;
  ++tick.generation;
}

void stopTickTimer() {
  if (!tick.started) return;
  detail::releasePasses();
  catchUpTicks();  // the interrupts that came before the stop
  tick.started = false;
  tick.paused = false;
  ++tick.generation;
}

void pauseTickTimer() {
  if (!tick.started || tick.paused) return;
  catchUpTicks();
  tick.paused = true;
  tick.pausedAtNs = nowNs();
  tick.nextDueNs = detail::kNoDeadline;  // nothing comes due until the resume
}

void resumeTickTimer() {
  if (!tick.paused) return;
  const uint64_t now = nowNs();
  tick.anchorNs += now - tick.pausedAtNs;
  tick.paused = false;
  tick.nextDueNs = 0;
}

bool tickTimerPaused() {
  return tick.paused;
}

void jumpTickTimer(uint64_t target) {
  if (!tick.started) return;
  catchUpTicks();
  const uint64_t now = nowNs();
  tick.anchorNs = now;
  tick.anchorTick = target;
  tick.anchorFraction = 0;
  tick.delivered = target;
  tick.decayCountdown = static_cast<uint16_t>(tick.decayPeriod);
  tick.idleVisits = 0;
  tick.passLimit = kNoPassLimit;
  detail::desktopSongMoved();
  if (tick.paused) {
    tick.pausedAtNs = now;
  } else {
    tick.nextDueNs = 0;
  }
}

bool tickTimerStarted() {
  return tick.started;
}

namespace {

// The new rate counts from now, or from the moment tick `fromTick` was due
// when one is given.
int changeRate(TickPeriod period, const uint64_t* fromTick) {
  if (period.ticks == 0 || period.ns == 0) return -1;
  const uint64_t common = std::gcd(period.ns, period.ticks);
  period.ns /= common;
  period.ticks /= common;
  if (tick.started) {
    catchUpTicks();
    uint64_t at = nowNs();
    if (fromTick != nullptr) {
      // No later than the ticks delivered.
      const uint64_t due = dueTimeOf(*fromTick < tick.delivered ? *fromTick : tick.delivered);
      if (due < at) at = due;
    }
    foldInto(at);  // forgets the next tick's time too
    // The same part of the tick in progress, in the new rate's units.
    tick.anchorFraction =
        static_cast<uint64_t>(static_cast<Wide>(tick.anchorFraction) * period.ns / tick.period.ns);
  }
  tick.period = period;
  return 0;
}

}  // namespace

int setTimerPeriod(TickPeriod period) {
  return changeRate(period, nullptr);
}

int setTimerPeriodFromTick(TickPeriod period, uint64_t fromTick) {
  return changeRate(period, &fromTick);
}

int setTimerPeriod(uint32_t ticksPerMinute) {
  return changeRate(TickPeriod{kNsPerMinute, ticksPerMinute}, nullptr);
}

int setTimerPeriodFromTick(uint32_t ticksPerMinute, uint64_t fromTick) {
  return changeRate(TickPeriod{kNsPerMinute, ticksPerMinute}, &fromTick);
}

uint64_t readTickCount() {
  catchUpTicks();
  return tick.delivered;
}

TickPosition readTickPosition() {
  if (!tick.started) return TickPosition{tick.delivered, 0};
  uint64_t ns = nowNs();
  if (tick.paused && ns > tick.pausedAtNs) ns = tick.pausedAtNs;
  if (ns < tick.anchorNs) ns = tick.anchorNs;
  const Wide position = static_cast<Wide>(tick.anchorTick) * tick.period.ns + tick.anchorFraction +
                        static_cast<Wide>(ns - tick.anchorNs) * tick.period.ticks;
  const auto whole = static_cast<uint64_t>(position / tick.period.ns);
  const auto fraction = static_cast<uint32_t>(((position % tick.period.ns) << 32) / tick.period.ns);
  return TickPosition{whole, fraction};
}

uint16_t takeIdleVisit() {
  return takeIdleVisits(1);
}

uint16_t takeIdleVisits(uint16_t count) {
  catchUpTicksLazily();
  const uint16_t was = tick.idleVisits;
  tick.idleVisits = static_cast<uint16_t>(was + count);
  return was;
}

namespace {

void catchUpTo(uint64_t now) {
  if (now < tick.nextDueNs) return;  // the usual case: asked again within the same tick
  const uint64_t due = ticksDueAt(now);
  if (due > tick.delivered) {
    struct Guard {
      Guard() { tick.delivering = true; }
      ~Guard() { tick.delivering = false; }
    } guard;
    deliverUpTo(due);
  }
  if (!tick.started) return;
  const bool held = tick.decayCountdown == 1 && tick.delivered + 1 > tick.passLimit;
  tick.nextDueNs = held ? detail::kNoDeadline : dueTimeOf(tick.delivered + 1);
}

}  // namespace

void catchUpTicks() {
  // Paused, or a held pass next: nothing comes due, the clock need not be read.
  if (!tick.started || tick.delivering || tick.nextDueNs == detail::kNoDeadline) return;
  catchUpTo(nowNs());
}

void catchUpTicksLazily() {
  if (!tick.started || tick.delivering) return;
  catchUpTo(detail::lastReadingNs());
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

uint64_t nextDecayPassTick() {
  catchUpTicks();
  const uint32_t countdown = tick.decayCountdown == 0 ? 65536u : tick.decayCountdown;
  return tick.delivered + countdown;
}

namespace {
bool idleSleep = true;
}

bool idleSleepAllowed() {
  return idleSleep;
}

ClockKind clockKind() {
  return detail::clockIsVirtual() ? ClockKind::Virtual : ClockKind::Real;
}

namespace detail {

bool tickReached(uint64_t target) {
  return target <= tick.delivered;
}

uint64_t tickDeadlineNs(uint64_t target) {
  if (tick.paused) return kNoDeadline;
  return dueTimeOf(target);
}

void limitPassesTo(uint64_t passTick) {
  tick.passLimit = passTick;
  if (!tick.paused) tick.nextDueNs = 0;  // a held pass may run now
}

void releasePasses() {
  if (tick.passLimit == kNoPassLimit) return;
  tick.passLimit = kNoPassLimit;
  if (!tick.paused) tick.nextDueNs = 0;
}

void setIdleSleep(bool allowed) {
  idleSleep = allowed;
}

void tickTimerReset() {
  tick = TickState{};
  idleSleep = true;
}

}  // namespace detail
}  // namespace machine
