// Waiting in tests for what a test needs to see: the condition is looked at
// again and again until it holds; the deadline only decides failure.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

template <typename Done>
bool waitUntil(Done done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // between looks, not a wait
  }
  return true;
}

}  // namespace testsupport
