// Waiting in tests for what a test needs to see: the condition is looked at
// again and again until it holds; the deadline only decides failure.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Looks at `done` until it holds or `seconds` have passed. The pause between
// looks starts at 100 us and doubles up to `longestPause` (a look that runs a
// command, as tmux's do, wants a longer one), so a condition that holds soon
// is seen soon and a long wait costs little.
template <typename Done>
bool waitUntil(Done done, double seconds,
               std::chrono::microseconds longestPause = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::chrono::microseconds pause{100};
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(pause);
    pause = pause * 2 < longestPause ? pause * 2 : longestPause;
  }
  return true;
}

}  // namespace testsupport
