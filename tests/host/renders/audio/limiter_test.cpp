// The peak limiter on signals made for the purpose: what stays below the
// ceiling passes unchanged (only delayed), nothing loud gets above it, and
// numbers that are not numbers come out as silence.
#include "host/renders/audio/limiter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace {

using machine::audio::kCeiling;
using machine::audio::Limiter;

// Interleaved stereo: `signal(i)` on the left, its negative on the right.
std::vector<float> make(int frames, const std::function<float(int)>& signal) {
  std::vector<float> out(2 * static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    out[2 * i] = signal(i);
    out[2 * i + 1] = -signal(i);
  }
  return out;
}

// Runs the limiter over `in` in blocks of `block` frames.
std::vector<float> limited(const std::vector<float>& in, int rate, int block, int* latency) {
  auto limiter = std::make_unique<Limiter>();
  machine::audio::limiterReset(*limiter, rate);
  *latency = machine::audio::limiterLatency(*limiter);
  std::vector<float> out = in;
  const int frames = static_cast<int>(in.size() / 2);
  for (int at = 0; at < frames; at += block) {
    const int n = std::min(block, frames - at);
    machine::audio::limit(*limiter, &out[2 * at], &out[2 * at + 1], 2, n);
  }
  return out;
}

float sine(int i, double hz, double rate) {
  return static_cast<float>(std::sin(2 * M_PI * hz * i / rate));
}

TEST(Limiter, PassesWhatStaysBelowTheCeilingUnchanged) {
  const struct {
    const char* name;
    int rate;
    std::function<float(int)> signal;
  } cases[] = {
      {"half-scale sine", 44100, [](int i) { return 0.5f * sine(i, 440, 44100); }},
      {"just below the ceiling", 48000, [](int i) { return 0.89f * sine(i, 1000, 48000); }},
      // A square's true peak rings above its samples: at the samples' ceiling
      // it is over; at 0.7 of it, under.
      {"square at 0.7 of the ceiling", 8000,
       [](int i) { return (i / 20) % 2 ? 0.7f * kCeiling : -0.7f * kCeiling; }},
      {"quiet noise", 192000, [](int i) { return 0.3f * sine(i * 7919 % 1000, 1, 1000); }},
      {"silence", 44100, [](int) { return 0.0f; }},
  };
  for (const auto& c : cases) {
    const int frames = c.rate;  // one second
    const std::vector<float> in = make(frames, c.signal);
    for (int block : {1, 64, 4096}) {
      int latency = 0;
      const std::vector<float> out = limited(in, c.rate, block, &latency);
      EXPECT_GT(latency, 0) << c.name;
      EXPECT_LE(latency, machine::audio::kMaxLookahead) << c.name;
      int differing = 0;
      for (int i = latency; i < frames; ++i) {
        differing +=
            out[2 * i] != in[2 * (i - latency)] || out[2 * i + 1] != in[2 * (i - latency) + 1];
      }
      EXPECT_EQ(differing, 0) << c.name << ", blocks of " << block;
    }
  }
}

TEST(Limiter, KeepsLoudSignalsUnderTheCeilingAndRecoversAfterThem) {
  const struct {
    const char* name;
    std::function<float(int)> signal;
  } cases[] = {
      {"sine at 4 times full scale", [](int i) { return 4.0f * sine(i, 440, 44100); }},
      {"square at 10", [](int i) { return (i / 50) % 2 ? 10.0f : -10.0f; }},
      {"lone impulse of 100", [](int i) { return i == 20000 ? 100.0f : 0.01f; }},
      {"step from quiet to 8", [](int i) { return i < 10000 ? 0.1f : 8.0f * sine(i, 60, 44100); }},
      {"bass at 3", [](int i) { return 3.0f * sine(i, 30, 44100); }},
  };
  constexpr int kRate = 44100;
  for (const auto& c : cases) {
    // One loud second, then two quiet ones.
    const std::vector<float> in = make(
        3 * kRate, [&](int i) { return i < kRate ? c.signal(i) : 0.25f * sine(i, 330, kRate); });
    int latency = 0;
    const std::vector<float> out = limited(in, kRate, 512, &latency);
    float loudest = 0;
    double energy = 0;
    for (int i = 0; i < kRate + latency; ++i) {
      loudest = std::fmax(loudest, std::fmax(std::fabs(out[2 * i]), std::fabs(out[2 * i + 1])));
      energy += out[2 * i] * out[2 * i];
    }
    EXPECT_LE(loudest, kCeiling) << c.name;
    EXPECT_GT(loudest, 0.5f) << c.name << ": limited, not silenced";
    EXPECT_GT(energy, 0) << c.name;
    // The quiet part is through unchanged once the gain is back, within a second.
    for (int i = 2 * kRate + latency; i < 3 * kRate; ++i) {
      ASSERT_EQ(out[2 * i], in[2 * (i - latency)]) << c.name << " at frame " << i;
    }
  }
}

TEST(Limiter, TurnsNumbersThatAreNotNumbersIntoSilence) {
  const float nan = std::nanf("");
  const float inf = INFINITY;
  const std::vector<float> samples = {0.5f, nan, -inf, inf, 2.0f, nan, 0.1f, -3.0f};
  constexpr int kRate = 8000;
  const std::vector<float> in =
      make(kRate, [&](int i) { return samples[static_cast<std::size_t>(i) % samples.size()]; });
  int latency = 0;
  const std::vector<float> out = limited(in, kRate, 100, &latency);
  for (float x : out) {
    ASSERT_TRUE(std::isfinite(x));
    ASSERT_LE(std::fabs(x), kCeiling);
  }
}

TEST(Limiter, SixteenBitSamplesRoundAndNeverWrap) {
  const struct {
    float in;
    int16_t out;
  } cases[] = {{0.0f, 0},       {kCeiling, 29204}, {-kCeiling, -29204},
               {1.0f, 32767},   {-1.0f, -32767},   {5.0f, 32767},
               {-5.0f, -32767}, {0.5f / 32767, 1}, {0.4f / 32767, 0}};
  for (const auto& c : cases) EXPECT_EQ(machine::audio::toSample16(c.in), c.out) << c.in;
}

}  // namespace

namespace {

// The true peak of one channel of `x` (interleaved stereo, `channel` 0 or
// 1), 4 times oversampled as ITU-R BS.1770 reads it, with an interpolator
// of its own, longer than the limiter's.
double truePeak(const std::vector<float>& x, int channel, int from) {
  constexpr int kUp = 4, kHalf = 32;
  const int frames = static_cast<int>(x.size() / 2);
  double peak = 0;
  for (int i = from + kHalf; i + kHalf < frames; ++i) {
    for (int p = 0; p < kUp; ++p) {
      const double t = static_cast<double>(p) / kUp;
      double sum = 0;
      for (int k = -kHalf + 1; k <= kHalf; ++k) {
        const double u = k - t;
        const double sinc = u == 0 ? 1.0 : std::sin(M_PI * u) / (M_PI * u);
        const double window = 0.42 + 0.5 * std::cos(M_PI * u / (kHalf + 1)) +
                              0.08 * std::cos(2 * M_PI * u / (kHalf + 1));
        sum += x[2 * (i + k) + channel] * sinc * window;
      }
      peak = std::fmax(peak, std::fabs(sum));
    }
  }
  return peak;
}

TEST(Limiter, HoldsTruePeaksBetweenTheSamplesUnderTheCeiling) {
  constexpr int kRate = 44100;
  const struct {
    const char* name;
    std::function<float(int)> signal;
  } cases[] = {
      // Samples at 0.71 of the peak: their own peak stays under the ceiling.
      {"quarter-rate sine at 1.2, off its samples",
       [](int i) { return 1.2f * static_cast<float>(std::sin(M_PI / 2 * i + M_PI / 4)); }},
      {"11 kHz sine at 1.0", [](int i) { return 1.0f * sine(i, 11000, kRate); }},
      {"bursts of 15 kHz at 2",
       [](int i) { return (i / 300) % 3 == 0 ? 2.0f * sine(i, 15000, kRate) : 0.0f; }},
      {"square at 0.95 of the ceiling",
       [](int i) { return (i / 7) % 2 ? 0.95f * kCeiling : -0.95f * kCeiling; }},
  };
  for (const auto& c : cases) {
    const std::vector<float> in = make(kRate / 4, c.signal);
    int latency = 0;
    const std::vector<float> out = limited(in, kRate, 256, &latency);
    EXPECT_GT(truePeak(in, 0, 0), kCeiling * 1.05) << c.name << ": a true peak to take";
    // Within 0.05 dB: the two interpolators differ a little.
    EXPECT_LE(truePeak(out, 0, latency), kCeiling * 1.006) << c.name;
    EXPECT_LE(truePeak(out, 1, latency), kCeiling * 1.006) << c.name;
    EXPECT_GT(truePeak(out, 0, latency), kCeiling * 0.7) << c.name << ": limited, not silenced";
  }
}

TEST(Limiter, ReleasesWithoutPumping) {
  // A loud burst needing 6 to 24 dB of reduction, then a steady quiet tone:
  // the gain, read as output over input, comes back at most 6 dB in any
  // 100 ms, and is all back within two seconds.
  constexpr int kRate = 44100;
  for (float loud : {2.0f, 4.0f, 8.0f, 14.0f}) {
    const int burst = kRate / 2;
    const std::vector<float> in = make(3 * kRate, [&](int i) {
      return i < burst ? loud * sine(i, 100, kRate) : 0.1f * sine(i, 100, kRate);
    });
    int latency = 0;
    const std::vector<float> out = limited(in, kRate, 512, &latency);
    // The gain at each peak of the quiet tone (every 441 frames).
    std::vector<double> gainDb;
    for (int i = burst + latency + 110; i + 441 < 3 * kRate; i += 441) {
      gainDb.push_back(20 * std::log10(std::fabs(out[2 * i]) / std::fabs(in[2 * (i - latency)])));
    }
    ASSERT_LT(gainDb.front(), -5.0) << loud << ": reduced after the burst";
    for (std::size_t k = 0; k + 10 < gainDb.size(); ++k) {
      ASSERT_LE(gainDb[k + 10] - gainDb[k], 6.0) << loud << ": pumps at step " << k;
    }
    EXPECT_NEAR(gainDb.back(), 0.0, 1e-3) << loud << ": recovered";
  }
}

}  // namespace

namespace {

TEST(Limiter, SixteenBitSamplesAreDitheredTheSameWayEachTime) {
  // A constant far below one step: rounding gives 0 or 1 for ever; TPDF
  // dither gives samples whose mean is the constant, and the same samples
  // again from a fresh generator.
  const struct {
    float steps;  // the constant, in 16-bit steps
  } cases[] = {{0.3f}, {-0.45f}, {2.7f}, {100.25f}};
  for (const auto& c : cases) {
    const float x = c.steps / 32767.0f;
    machine::audio::Dither first, second;
    machine::audio::ditherReset(first);
    machine::audio::ditherReset(second);
    double sum = 0;
    int least = 32767, most = -32767;
    constexpr int kCount = 200000;
    for (int i = 0; i < kCount; ++i) {
      const int16_t s = machine::audio::toDithered16(x, first);
      ASSERT_EQ(s, machine::audio::toDithered16(x, second)) << c.steps << " at " << i;
      sum += s;
      least = std::min(least, static_cast<int>(s));
      most = std::max(most, static_cast<int>(s));
    }
    EXPECT_NEAR(sum / kCount, c.steps, 0.01) << c.steps;
    EXPECT_GE(least, static_cast<int>(std::floor(c.steps)) - 1) << c.steps;
    EXPECT_LE(most, static_cast<int>(std::ceil(c.steps)) + 1) << c.steps;
    EXPECT_GE(most - least, 2) << c.steps << ": not rounded to one or two values";
  }
  machine::audio::Dither d;
  EXPECT_EQ(machine::audio::toDithered16(0.0f, d), 0) << "digital silence stays silence";
}

}  // namespace
