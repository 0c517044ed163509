// Measures of decoded sound for the synthesizer's tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace testsupport {

// The RMS of `x` (samples at `rate`) from `fromSeconds` to `toSeconds`; 0 when empty.
inline double rms(const std::vector<double>& x, double fromSeconds, double toSeconds,
                  double rate = 44100.0) {
  const auto from = static_cast<std::size_t>(fromSeconds * rate);
  const auto to = std::min(x.size(), static_cast<std::size_t>(toSeconds * rate));
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += x[i] * x[i];
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

}  // namespace testsupport
