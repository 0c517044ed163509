// A look-ahead true-peak limiter for stereo floating-point audio: no sample,
// and no peak between the samples (4 times oversampled), leaves it above the
// ceiling, and audio that stays below the ceiling passes
// unchanged, only delayed by the look-ahead. Plain state, no allocation, for
// every output that turns the synthesizer's sound into samples.
#pragma once

#include <cstdint>

namespace machine::audio {

inline constexpr float kCeiling = 0.89125094f;  // -1 dBFS
inline constexpr int kMaxLookahead = 512;       // frames, enough for 1.5 ms at 192 kHz
// The true peak is found 4 times oversampled: three phases between the
// samples, each interpolated from kPeakTaps samples around them.
inline constexpr int kOversampling = 4;
inline constexpr int kPeakTaps = 32;

struct Limiter {
  int lookahead = 1;   // frames the gain sees ahead; the delay is one less
  float rise = 1.0f;   // the release: factor of the gain per frame, a fixed pace in dB
  int holdFrames = 0;  // the gain holds this long after it last went down
  int held = 0;        // frames the gain has still to hold
  float gain = 1.0f;   // after release, before smoothing
  uint64_t frame = 0;  // frames taken
  // The interpolator's phases and the last kPeakTaps input frames of each
  // channel, written twice so that the taps read them in one run.
  float phase[kOversampling - 1][kPeakTaps] = {};
  float history[2][2 * kPeakTaps] = {};
  int historyAt = 0;
  // The last `lookahead` input frames, interleaved.
  float delay[2 * kMaxLookahead] = {};
  // The smallest gain of the window, as a queue of rising gains.
  float minGain[kMaxLookahead] = {};
  uint64_t minFrame[kMaxLookahead] = {};
  int minHead = 0;
  int minCount = 0;
  // The window of recovered gains that are averaged into the applied gain.
  float box[kMaxLookahead] = {};
  double reductionSum = 0.0;  // sum of (1 - gain) over the box
  int reducedCount = 0;       // gains below unity in the box
};

// Sets the limiter up for `sampleRate`, silent and at unity gain.
void limiterReset(Limiter& limiter, int sampleRate);
// Frames by which the output lags the input: the look-ahead, and the
// interpolator's half-length that the true peak is found behind the input.
inline int limiterLatency(const Limiter& limiter) {
  return limiter.lookahead - 1 + kPeakTaps / 2;
}
// Limits `frames` stereo frames in place: sample i of the left channel is
// left[i * stride]. The output is the input of limiterLatency() frames before.
// A sample that is not a finite number counts as silence.
void limit(Limiter& limiter, float* left, float* right, int stride, int frames);

// The triangular noise of one step that 16-bit samples are dithered with,
// from a generator of fixed seed: the same song gives the same file.
struct Dither {
  uint32_t state = 0x2545F491u;
};
inline void ditherReset(Dither& dither) {
  dither = Dither{};
}

// A limited sample as 16 bits, rounded.
inline int16_t toSample16(float x) {
  const float scaled = x * 32767.0f;
  const float clamped = scaled > 32767.0f ? 32767.0f : scaled < -32767.0f ? -32767.0f : scaled;
  return static_cast<int16_t>(clamped >= 0 ? clamped + 0.5f : clamped - 0.5f);
}

// A limited sample as 16 bits, TPDF-dithered: the sum of two uniform
// noises of one step each is added before rounding. Digital silence stays
// silence.
inline int16_t toDithered16(float x, Dither& dither) {
  if (x == 0.0f) return 0;
  const auto next = [&dither] {
    uint32_t s = dither.state;  // xorshift32
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    dither.state = s;
    return static_cast<float>(s >> 8) * (1.0f / 16777216.0f);
  };
  const float noise = next() - next();
  return toSample16(x + noise * (1.0f / 32767.0f));
}

}  // namespace machine::audio
