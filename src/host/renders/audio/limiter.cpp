// The gain that keeps a true peak under the ceiling is the smallest that
// any frame in the look-ahead window needs; each frame's need comes from its
// sample and the three points interpolated after it. The gain holds a
// moment after it last went down, then recovers at a fixed pace in dB (a
// large reduction comes back slowly, so nothing pumps), and is averaged
// over the window, so that it has reached each peak's own gain when the
// peak leaves the delay line, without a step.
#include "host/renders/audio/limiter.h"

#include <cmath>

namespace machine::audio {
namespace {

constexpr double kLookaheadSeconds = 0.0015;
constexpr double kHoldSeconds = 0.02;
constexpr double kReleaseDbPerSecond = 40.0;  // 4 dB in 100 ms
// A gain this close to unity counts as unity, so that the limiter becomes
// transparent again after a loud passage.
constexpr float kUnityMargin = 1e-4f;

float finite(float x) {
  return std::isfinite(x) ? x : 0.0f;
}

// Windowed sinc taps for the point `fraction` of a frame after the middle
// of kPeakTaps samples, scaled to pass a constant unchanged.
void interpolator(float* taps, double fraction) {
  constexpr int kHalf = kPeakTaps / 2;
  double sum = 0;
  for (int k = 0; k < kPeakTaps; ++k) {
    const double x = static_cast<double>(k - (kHalf - 1)) - fraction;  // taps from -15 to +16
    const double sinc = x == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
    const double window = 0.5 + 0.5 * std::cos(M_PI * x / (kHalf + 1));
    taps[k] = static_cast<float>(sinc * window);
    sum += sinc * window;
  }
  for (int k = 0; k < kPeakTaps; ++k) taps[k] = static_cast<float>(taps[k] / sum);
}

// The largest magnitude of the channel's sample at the interpolator's
// middle and of the points after it.
float truePeak(const Limiter& l, int channel) {
  const float* x = &l.history[channel][l.historyAt];  // the oldest first
  float peak = std::fabs(x[kPeakTaps / 2 - 1]);
  for (const float* taps : l.phase) {
    float sum = 0;
    for (int k = 0; k < kPeakTaps; ++k) sum += taps[k] * x[k];
    peak = std::fmax(peak, std::fabs(sum));
  }
  return peak;
}

}  // namespace

void limiterReset(Limiter& limiter, int sampleRate) {
  const double rate = sampleRate > 0 ? sampleRate : 44100;
  int lookahead = static_cast<int>(std::lround(rate * kLookaheadSeconds));
  limiter = Limiter{};
  limiter.lookahead = lookahead < 1 ? 1 : lookahead > kMaxLookahead ? kMaxLookahead : lookahead;
  limiter.rise = static_cast<float>(std::pow(10.0, kReleaseDbPerSecond / 20.0 / rate));
  limiter.holdFrames = static_cast<int>(std::lround(rate * kHoldSeconds));
  for (int p = 1; p < kOversampling; ++p) {
    interpolator(limiter.phase[p - 1], static_cast<double>(p) / kOversampling);
  }
  for (float& gain : limiter.box) gain = 1.0f;
}

void limit(Limiter& limiter, float* left, float* right, int stride, int frames) {
  Limiter& l = limiter;
  const int window = l.lookahead;
  for (int i = 0; i < frames; ++i) {
    // Into the interpolator's history; what leaves its middle goes on.
    const float in[2] = {finite(left[i * stride]), finite(right[i * stride])};
    for (int c = 0; c < 2; ++c) {
      l.history[c][l.historyAt] = in[c];
      l.history[c][l.historyAt + kPeakTaps] = in[c];
    }
    l.historyAt = (l.historyAt + 1) % kPeakTaps;
    const float inLeft = l.history[0][l.historyAt + kPeakTaps / 2 - 1];
    const float inRight = l.history[1][l.historyAt + kPeakTaps / 2 - 1];
    const float peak = std::fmax(truePeak(l, 0), truePeak(l, 1));
    const float needed = peak > kCeiling ? kCeiling / peak : 1.0f;

    // The smallest gain needed by the last `window` frames.
    const uint64_t now = l.frame;
    if (l.minCount > 0 && now - l.minFrame[l.minHead] >= static_cast<uint64_t>(window)) {
      l.minHead = (l.minHead + 1) % kMaxLookahead;
      --l.minCount;
    }
    while (l.minCount > 0 && l.minGain[(l.minHead + l.minCount - 1) % kMaxLookahead] >= needed) {
      --l.minCount;
    }
    const int tail = (l.minHead + l.minCount) % kMaxLookahead;
    l.minGain[tail] = needed;
    l.minFrame[tail] = now;
    ++l.minCount;
    const float smallest = l.minGain[l.minHead];

    // Down at once to what is needed; back up, after the hold, at the
    // release's pace, never above what is needed.
    float gain = l.gain;
    if (smallest < gain) {
      gain = smallest;
      l.held = l.holdFrames;
    } else if (l.held > 0) {
      --l.held;
    } else if (gain < 1.0f) {
      gain = std::fmin(smallest, gain * l.rise);
      if (gain > 1.0f - kUnityMargin) gain = 1.0f;
    }
    l.gain = gain;

    // The average of the last `window` gains.
    const int slot = static_cast<int>(now % static_cast<uint64_t>(window));
    const float leaving = l.box[slot];
    l.box[slot] = gain;
    if (leaving < 1.0f) --l.reducedCount;
    if (gain < 1.0f) ++l.reducedCount;
    l.reductionSum += static_cast<double>(1.0f - gain) - static_cast<double>(1.0f - leaving);
    if (l.reducedCount == 0) l.reductionSum = 0.0;
    const float applied = static_cast<float>(1.0 - l.reductionSum / window);

    // Through the delay line: out comes the frame of `window - 1` frames before.
    l.delay[2 * slot] = inLeft;
    l.delay[2 * slot + 1] = inRight;
    const int oldest = static_cast<int>((now + 1) % static_cast<uint64_t>(window));
    const float outLeft = l.delay[2 * oldest] * applied;
    const float outRight = l.delay[2 * oldest + 1] * applied;
    // Rounding in the average can leave a hair above the ceiling.
    left[i * stride] = std::fmin(std::fmax(outLeft, -kCeiling), kCeiling);
    right[i * stride] = std::fmin(std::fmax(outRight, -kCeiling), kCeiling);
    l.frame = now + 1;
  }
}

}  // namespace machine::audio
