// Sleeping until a tick, a key, a break request or the next display frame.
// Real clock: an epoll wait on a timerfd armed at an absolute deadline less a
// short margin, then a spin to the deadline itself. Virtual clock: the clock
// jumps to the deadline.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

#include "host/displays/display.h"
#include "machine/machine_internal.h"

namespace machine {
namespace {

// The margin follows the recent wake-ups down to this: a machine that wakes
// within microseconds spins only that long before each event.
constexpr uint64_t kMinSpinNs = 20'000;
constexpr uint64_t kMaxSpinNs = 400'000;
constexpr uint64_t kFirstLatenessNs = 150'000;  // plain sleeps wake 100-190 us late
constexpr int kLatenessSamples = 32;
// A little below the median of recent wake-ups: the later third of them
// comes a few microseconds after the deadline instead of spinning every event.
constexpr int kMarginRank = 12;
// A sleep this much longer than the margin costs more than spinning it.
constexpr uint64_t kShortestSleepNs = 100'000;
// A sleep through held decay passes wakes this much earlier per pass than
// the event alone would, for the passes' drawing (their sweeps take some
// 15-20 us; whatever is left before the event is spun).
constexpr uint64_t kJoinAllowanceNs = 20'000;

// The descriptors a sleep watches, in an epoll set kept between sleeps, so
// that a sleep does not poll each of them again (a terminal's poll is
// costly). Rebuilt whenever one of them changes.
enum Watched { kKeyboard, kWindow, kBreakPipe, kTimer, kDesktop, kWatchedCount };

struct WaitState {
  int timerFd = -1;
  uint64_t lateness[kLatenessSamples] = {};
  int nextSample = 0;
  uint64_t margin = 0;  // spinMarginNs() of the samples as they are; 0: not yet worked out
  bool samplesSet = false;
  // Between a decay pass the main line may have slept through and its next
  // wait: the pass's drawing belongs to the past, so no key is read yet.
  bool catchingUp = false;
  // The virtual clock, too, holds decay passes back as the real one does.
  bool holdPasses = false;
  // The next tick wait ends by this clock time at the latest (kNoDeadline: none).
  uint64_t wakeLimit = detail::kNoDeadline;
  // The epoll set of the sleeps and what it watches (-1: nothing).
  int epollFd = -1;
  int watched[kWatchedCount] = {-1, -1, -1, -1, -1};
  bool watchValid = false;   // false: built again before the next sleep
  bool watchUsable = false;  // every watched descriptor is in the set
};
WaitState waiting;

void resetSamples() {
  for (uint64_t& sample : waiting.lateness) sample = kFirstLatenessNs;
  waiting.nextSample = 0;
  waiting.samplesSet = true;
}

// How early to wake before an event's deadline: most recent wake-ups came
// within the margin, and the spin that finishes the wait stays short (each
// microsecond of margin costs one of spinning per event; a wake-up beyond
// it is late by a few microseconds only).
uint64_t spinMarginNs() {
  if (!waiting.samplesSet) resetSamples();
  if (waiting.margin != 0) return waiting.margin;  // no wake-up recorded since
  uint64_t sorted[kLatenessSamples];
  for (int i = 0; i < kLatenessSamples; ++i) sorted[i] = waiting.lateness[i];
  for (int i = 1; i < kLatenessSamples; ++i) {
    const uint64_t value = sorted[i];
    int j = i;
    for (; j > 0 && sorted[j - 1] > value; --j) sorted[j] = sorted[j - 1];
    sorted[j] = value;
  }
  const uint64_t margin = sorted[kMarginRank];
  waiting.margin = margin < kMinSpinNs ? kMinSpinNs : (margin > kMaxSpinNs ? kMaxSpinNs : margin);
  return waiting.margin;
}

void recordLateness(uint64_t ns) {
  if (!waiting.samplesSet) resetSamples();
  waiting.lateness[waiting.nextSample] = ns;
  waiting.nextSample = (waiting.nextSample + 1) % kLatenessSamples;
  waiting.margin = 0;
}

// The longest spin: the wait spins only the margin before a deadline, and a
// player running at a real-time priority must never hold its CPU for long.
constexpr uint64_t kLongestSpinNs = kMaxSpinNs + kShortestSleepNs;

// Spins to `deadline`, at most kLongestSpinNs; callers look at the ticks again.
void spinUntil(uint64_t deadline) {
  const uint64_t limit = nowNs() + kLongestSpinNs;
  const uint64_t end = deadline < limit ? deadline : limit;
  while (nowNs() < end) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();  // kinder to the other thread of the core
#endif
  }
}

// The events of the window and of the desktop's bus: their keys into the queue.
void pumpEvents() {
  display::pumpEvents();
  detail::desktopPump();
}

bool watchOnly(const int (&wanted)[kWatchedCount]) {
  WaitState& w = waiting;
  bool same = w.watchValid;
  for (int i = 0; i < kWatchedCount; ++i) same = same && w.watched[i] == wanted[i];
  if (same) return w.watchUsable;
  if (w.epollFd >= 0) close(w.epollFd);
  w.epollFd = epoll_create1(EPOLL_CLOEXEC);
  w.watchValid = true;
  w.watchUsable = w.epollFd >= 0;
  for (int i = 0; i < kWatchedCount; ++i) {
    w.watched[i] = wanted[i];
    if (wanted[i] < 0 || !w.watchUsable) continue;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<uint32_t>(i);
    // A regular file or /dev/null cannot be watched so: ppoll serves then.
    if (epoll_ctl(w.epollFd, EPOLL_CTL_ADD, wanted[i], &event) != 0) w.watchUsable = false;
  }
  return w.watchUsable;
}

// One blocking wait on the keyboard, the break pipe, the window's events
// and, when `wakeAt` is set, the timer armed for that clock time. `ready`
// says which of them woke it (by Watched); returns false when the wait was
// interrupted and nothing is known.
bool waitOn(const int (&fds)[kWatchedCount], uint64_t wakeAt, bool (&ready)[kWatchedCount]) {
  const int timerFd = fds[kTimer];
  if (timerFd >= 0) {
    // Disarmed when no time is set: an expiry that was never read would
    // otherwise end every sleep at once.
    const uint64_t at = wakeAt != detail::kNoDeadline ? detail::monotonicAt(wakeAt) : 0;
    itimerspec setting{};
    setting.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000u);
    setting.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000u);
    timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &setting, nullptr);
  }
  // Without a timer (the virtual clock) a deadline takes ppoll's timeout.
  const bool timed = wakeAt != detail::kNoDeadline && timerFd < 0;
  if (!timed && watchOnly(fds)) {
    epoll_event events[kWatchedCount];
    const int count = epoll_wait(waiting.epollFd, events, kWatchedCount, -1);
    for (int i = 0; i < count; ++i) ready[events[i].data.u32] = true;
    return count >= 0;
  }
  pollfd entries[kWatchedCount];
  int entryOf[kWatchedCount];
  nfds_t used = 0;
  for (int i = 0; i < kWatchedCount; ++i) {
    entryOf[i] = static_cast<int>(used);
    if (fds[i] >= 0) entries[used++] = pollfd{fds[i], POLLIN, 0};
  }
  timespec relative{};
  const timespec* timeout = nullptr;
  if (wakeAt != detail::kNoDeadline && timerFd < 0) {
    const uint64_t now = nowNs();
    const uint64_t left = wakeAt > now ? wakeAt - now : 0;
    relative.tv_sec = static_cast<time_t>(left / 1'000'000'000u);
    relative.tv_nsec = static_cast<long>(left % 1'000'000'000u);
    timeout = &relative;
  }
  const int count = ppoll(entries, used, timeout, nullptr);
  if (count < 0) return false;
  for (int i = 0; i < kWatchedCount; ++i) {
    if (fds[i] >= 0) ready[i] = entries[entryOf[i]].revents != 0;
  }
  if (count == 0 && timeout != nullptr) ready[kTimer] = true;
  return true;
}

// One blocking sleep until `wakeAt` (kNoDeadline: none), a key, a window
// event or a break request. Returns true when it ended at `wakeAt`.
bool sleepOnce(uint64_t wakeAt) {
  // What the output holds back reaches its file before the main line rests
  // (a reader of a pipe sees each byte by then); a failure ends the wait.
  detail::midiFlush();
  if (detail::outputFailureWaiting()) return false;
  // What the descriptors cannot tell: a key already read into the queue
  // (the checks before the sleep may have taken it from the terminal, or
  // decided a held Escape or answer), or a signal whose pipe byte an earlier
  // drain took. Sleeping then would wait for a byte that never comes.
  if (keyWaiting() || detail::signalPending()) return false;
  const int fds[kWatchedCount] = {detail::keyboardPollFd(), display::pollFd(),
                                  detail::breakPipeFd(), waiting.timerFd, detail::desktopPollFd()};
  bool ready[kWatchedCount] = {};
  const bool known = waitOn(fds, wakeAt, ready);
  // What the sleep saw quiet need not be looked at again at once.
  if (!known) {
    if (fds[kKeyboard] >= 0) detail::keyboardSeenReady();  // interrupted: nothing is known
    return false;
  }
  const uint64_t now = nowNs();
  if (fds[kKeyboard] >= 0) {
    if (ready[kKeyboard]) {
      detail::keyboardSeenReady();
    } else {
      detail::keyboardSeenQuiet(now);
    }
  }
  if (fds[kWindow] >= 0 && !ready[kWindow]) display::pollFdSeenQuiet(now);
  if (fds[kDesktop] >= 0 && ready[kDesktop]) detail::desktopSeenReady();
  // The expiry need not be read: the next timerfd_settime clears it.
  return wakeAt != detail::kNoDeadline && ready[kTimer];
}

// The sleep of both waits: until `target` is due, the timer set for
// `wakeAfter` when that is later (the decay passes before it held back).
// With passes held and a display shown, the sleep ends for the frame that
// shows what they change, if that comes first.
// It ends at clock time `limit` too, when that comes first. A virtual clock
// at its end jumps the ticks to `endTick` (the next event, or the target).
void waitForTick(uint64_t target, bool precise, uint64_t wakeAfter, uint64_t limit,
                 uint64_t endTick) {
  for (;;) {
    detail::checkBreak();
    detail::checkSuspend();
    catchUpTicks();
    if (detail::tickReached(target)) return;
    if (!tickTimerStarted() || tickTimerPaused()) {
      waitForInput();  // no tick will come
      return;
    }
    pumpEvents();
    if (detail::keyboardHasKey()) return;
    if (limit != detail::kNoDeadline && nowNs() >= limit) return;
    const uint64_t deadline = detail::tickDeadlineNs(target);
    if (precise) display::setNextEventNs(deadline);  // no frame is begun just before it
    display::presentForViewer();
    // Only a MIDI event's deadline is worth the final spin; other wake-ups
    // (decay passes) take the timer as it comes.
    const uint64_t margin = precise ? spinMarginNs() : 0;
    uint64_t tickWake = wakeAfter > deadline ? wakeAfter : deadline - margin;
    if (wakeAfter > deadline) {
      const uint64_t frame = display::frameForHeldChangesNs(wakeAfter, deadline);
      if (frame < tickWake) tickWake = frame > deadline ? frame : deadline;
    }
    if (detail::clockIsVirtual()) {
      const uint64_t key = detail::nextScheduledKeyNs();
      uint64_t to = wakeAfter > deadline ? tickWake : deadline;  // never before it
      if (limit < to) to = limit;
      detail::advanceVirtualClock(key < to ? key : to);
      catchUpTicks();
      // At the clock's end no later time can come: the ticks due beyond it
      // fall at the end, and the song plays out there, event by event.
      if (!detail::tickReached(target) && nowNs() >= detail::kClockEndNs) jumpTickTimer(endTick);
      return;
    }
    const uint64_t now = nowNs();
    if (precise && deadline <= now + margin + kShortestSleepNs) {
      spinUntil(deadline);
      continue;  // the tick is reached now, unless the clock stood still
    }
    if (!precise && deadline <= now) {
      catchUpTicks();
      return;
    }
    uint64_t wakeAt = tickWake;
    const uint64_t decision = detail::keyboardDecisionNs();
    if (decision < wakeAt) wakeAt = decision;
    const uint64_t scheduled = detail::nextScheduledKeyNs();
    if (scheduled < wakeAt) wakeAt = scheduled;
    const uint64_t frame = display::frameWakeNs();
    if (frame < wakeAt) wakeAt = frame;
    if (limit < wakeAt) wakeAt = limit;
    const bool forTick = wakeAt == tickWake;
    const bool fired = sleepOnce(wakeAt);
    if (fired && forTick) {
      const uint64_t woke = nowNs();
      recordLateness(woke > wakeAt ? woke - wakeAt : 0);
      spinUntil(deadline);
      continue;
    }
    // A key byte, a window event, a break request, the Escape decision or a
    // frame: look again.
  }
}

}  // namespace

void wakeNextTickWaitBy(uint64_t ns) {
  waiting.wakeLimit = ns;
}

void waitForTickOrInput(uint64_t target, bool precise) {
  waiting.catchingUp = false;
  detail::releasePasses();
  const uint64_t limit = waiting.wakeLimit;
  waiting.wakeLimit = detail::kNoDeadline;
  waitForTick(target, precise, 0, limit, target);
}

void waitForTickBeforeEvent(uint64_t target, uint64_t eventTick) {
  waiting.catchingUp = false;
  const uint64_t limit = waiting.wakeLimit;
  waiting.wakeLimit = detail::kNoDeadline;
  const bool holding = !detail::clockIsVirtual() || waiting.holdPasses;
  if (!holding || !tickTimerStarted() || tickTimerPaused()) {
    waitForTick(target, false, 0, limit, eventTick);
    return;
  }
  // A pass needs no wake-up of its own: the sleep lasts until shortly before
  // the event, or until the frame that shows the passes, and the passes it
  // went past then run one at a time, each followed by the main line's
  // drawing, leaving the kaleidoscope as waking for each would.
  detail::limitPassesTo(target);
  catchUpTicks();
  if (!detail::tickReached(target)) {
    const auto period = static_cast<uint32_t>(decayPeriod());
    uint64_t passes = (eventTick - 1 - target) / period + 1;
    const uint64_t pass = detail::tickDeadlineNs(target);
    const uint64_t event = detail::tickDeadlineNs(eventTick);
    if (display::frameForHeldChangesNs(event, pass) != detail::kNoDeadline) {
      // Frames wake the sleep too: only the passes since the last one are
      // left to run before the event.
      const uint64_t periodNs = detail::tickDeadlineNs(target + period) - pass;
      const uint64_t shown = display::kLongestFrameWaitNs / (periodNs > 0 ? periodNs : 1) + 1;
      if (shown < passes) passes = shown;
    }
    const uint64_t early = spinMarginNs() + kJoinAllowanceNs * passes;
    display::setNextEventNs(event);  // a frame of the passes may wait for it
    waitForTick(target, false, event > pass + early ? event - early : 0, limit, eventTick);
  }
  waiting.catchingUp = detail::tickReached(target);
}

void waitForInput() {
  waiting.catchingUp = false;
  detail::releasePasses();
  for (;;) {
    detail::checkBreak();
    detail::checkSuspend();
    pumpEvents();
    if (detail::keyboardHasKey()) return;
    const uint64_t scheduled = detail::nextScheduledKeyNs();
    if (scheduled != detail::kNoDeadline && detail::clockIsVirtual()) {
      detail::advanceVirtualClock(scheduled);  // the next key a test typed
      continue;
    }
    uint64_t frame = display::frameDueNs();
    if (frame != detail::kNoDeadline && detail::clockIsVirtual() && display::frameWanted()) {
      detail::advanceVirtualClock(frame);  // nothing else moves a virtual clock here
    }
    display::presentIfDue();  // waiting for a key: the screen is whole, however soon
    frame = display::frameDueNs();
    if (!keysCanCome()) return;
    if (detail::keyboardPollFd() < 0 && display::pollFd() < 0 && detail::desktopPollFd() < 0 &&
        detail::keyboardDecisionNs() == detail::kNoDeadline && !display::takesKeys() &&
        scheduled == detail::kNoDeadline) {
      return;
    }
    uint64_t wakeAt = detail::clockIsVirtual() ? detail::kNoDeadline : detail::keyboardDecisionNs();
    if (!detail::clockIsVirtual() && frame < wakeAt) wakeAt = frame;
    if (!detail::clockIsVirtual() && scheduled < wakeAt) wakeAt = scheduled;
    // Nothing else moves a virtual clock here: a frame the display could not
    // take yet (a terminal still writing the last one) is tried again a real
    // 1/60 s later rather than after the next key.
    if (detail::clockIsVirtual() && display::frameWanted())
      wakeAt = nowNs() + display::kViewerFrameNs;
    sleepOnce(wakeAt);
  }
}

void waitForTimeOrInput(uint64_t ns) {
  waiting.catchingUp = false;
  detail::releasePasses();
  for (;;) {
    detail::checkBreak();
    detail::checkSuspend();
    pumpEvents();
    if (detail::keyboardHasKey()) return;
    const uint64_t now = nowNs();
    if (now >= ns) return;
    const uint64_t scheduled = detail::nextScheduledKeyNs();
    if (detail::clockIsVirtual()) {
      // The clock jumps to the time, a test's key or a frame that shows a change.
      uint64_t to = scheduled < ns ? scheduled : ns;
      const uint64_t frame = display::frameDueNs();
      if (frame < to && display::screenDirty()) to = frame > now ? frame : now;
      detail::advanceVirtualClock(to);
      display::presentIfDue();
      continue;
    }
    display::presentIfDue();
    uint64_t wakeAt = ns;
    const uint64_t decision = detail::keyboardDecisionNs();
    if (decision < wakeAt) wakeAt = decision;
    if (scheduled < wakeAt) wakeAt = scheduled;
    const uint64_t frame = display::frameWakeNs();
    if (frame < wakeAt) wakeAt = frame;
    sleepOnce(wakeAt);
  }
}

void serviceWait() {
  if (detail::catchingUpPasses()) return;  // this pass's drawing belongs to the past
  pumpEvents();
  display::presentBetweenSteps();
}

namespace detail {

void waitPrepare(bool holdPasses) {
  waitReset();
  waiting.holdPasses = holdPasses;
  if (!clockIsVirtual()) waiting.timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
}

bool catchingUpPasses() {
  return waiting.catchingUp;
}

void waitReset() {
  if (waiting.timerFd >= 0) close(waiting.timerFd);
  if (waiting.epollFd >= 0) close(waiting.epollFd);
  waiting = WaitState{};
}

void waitDescriptorsChanged() {
  waiting.watchValid = false;
}

}  // namespace detail
}  // namespace machine
