// Waiting in tests for what a test needs to see: the condition is looked at
// again and again until it holds; the deadline only decides failure.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Looks at `done` until it holds or `seconds` have passed. The pause between
// looks starts at 100 us and doubles up to 2 ms, so a condition that holds
// soon is seen soon; it is never shorter than four times the last look took
// (a look that runs a command, as tmux's do), so looking stays cheap.
template <typename Done>
bool waitUntil(Done done, double seconds) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::microseconds kLongestPause{2000};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::chrono::microseconds pause{100};
  for (;;) {
    const auto lookStarted = Clock::now();
    if (done()) return true;
    const auto looked = Clock::now();
    if (looked >= end) return false;
    const auto look = std::chrono::duration_cast<std::chrono::microseconds>(looked - lookStarted);
    std::this_thread::sleep_for(pause > 4 * look ? pause : 4 * look);
    pause = pause * 2 < kLongestPause ? pause * 2 : kLongestPause;
  }
}

}  // namespace testsupport
