// The gain that keeps a peak under the ceiling is the smallest that any
// sample in the look-ahead window needs; it recovers with a release, and is
// averaged over the window, so that it has reached each peak's own gain
// when the peak leaves the delay line, without a step.
#include "machine/audio/limiter.h"

#include <cmath>

namespace machine::audio {
namespace {

constexpr double kLookaheadSeconds = 0.0015;
constexpr double kReleaseSeconds = 0.08;
// A gain this close to unity counts as unity, so that the limiter becomes
// transparent again after a loud passage.
constexpr float kUnityMargin = 1e-4f;

float finite(float x) {
  return std::isfinite(x) ? x : 0.0f;
}

}  // namespace

void limiterReset(Limiter& limiter, int sampleRate) {
  const double rate = sampleRate > 0 ? sampleRate : 44100;
  int lookahead = static_cast<int>(std::lround(rate * kLookaheadSeconds));
  limiter = Limiter{};
  limiter.lookahead = lookahead < 1 ? 1 : lookahead > kMaxLookahead ? kMaxLookahead : lookahead;
  limiter.keep = static_cast<float>(std::exp(-1.0 / (rate * kReleaseSeconds)));
  for (float& gain : limiter.box) gain = 1.0f;
}

void limit(Limiter& limiter, float* left, float* right, int stride, int frames) {
  Limiter& l = limiter;
  const int window = l.lookahead;
  for (int i = 0; i < frames; ++i) {
    const float inLeft = finite(left[i * stride]);
    const float inRight = finite(right[i * stride]);
    const float peak = std::fmax(std::fabs(inLeft), std::fabs(inRight));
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

    // Back towards unity at the release's pace, never above what is needed.
    // Kept as the reduction below unity, which float holds finely near 0.
    float reduction = l.reduction * l.keep;
    if (reduction < kUnityMargin) reduction = 0.0f;
    if (1.0f - smallest > reduction) reduction = 1.0f - smallest;
    l.reduction = reduction;
    const float gain = 1.0f - reduction;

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
