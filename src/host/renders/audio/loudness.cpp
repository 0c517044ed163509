// The meter in histogram mode: the integrated loudness of a song of any
// length takes the same memory, taken at the start.
#include "host/renders/audio/loudness.h"

#include <ebur128.h>

#include <cmath>
#include <cstdio>

namespace machine::audio {
namespace {

ebur128_state* of(const Meter& meter) {
  return static_cast<ebur128_state*>(meter.state);
}

}  // namespace

bool meterStart(Meter& meter, int sampleRate, bool truePeak) {
  meterStop(meter);
  const int mode =
      EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM | (truePeak ? EBUR128_MODE_TRUE_PEAK : 0);
  meter.state = ebur128_init(2, static_cast<unsigned long>(sampleRate), mode);
  return meter.state != nullptr;
}

void meterAdd(Meter& meter, const float* frames, int count) {
  if (meter.state != nullptr && count > 0) {
    ebur128_add_frames_float(of(meter), frames, static_cast<size_t>(count));
  }
}

double meterLoudness(const Meter& meter) {
  double loudness = -HUGE_VAL;
  if (meter.state == nullptr || ebur128_loudness_global(of(meter), &loudness) != EBUR128_SUCCESS) {
    return -HUGE_VAL;
  }
  return loudness;
}

double meterTruePeak(const Meter& meter) {
  double loudest = 0.0;
  for (unsigned channel = 0; channel < 2 && meter.state != nullptr; ++channel) {
    double peak = 0.0;
    if (ebur128_true_peak(of(meter), channel, &peak) == EBUR128_SUCCESS) {
      loudest = std::fmax(loudest, peak);
    }
  }
  return loudest;
}

void meterStop(Meter& meter) {
  if (meter.state != nullptr) {
    ebur128_state* state = of(meter);
    ebur128_destroy(&state);
  }
  meter.state = nullptr;
}

void replayGainTexts(double loudness, double peak, char* gain, char* peakText, int size) {
  // Silence is given no gain: there is nothing to bring to the reference.
  double decibels = std::isfinite(loudness) ? kReferenceLoudness - loudness : 0.0;
  if (std::fabs(decibels) < 0.005) decibels = 0.0;  // never "-0.00 dB"
  std::snprintf(gain, static_cast<std::size_t>(size), "%+.2f dB", decibels);
  std::snprintf(peakText, static_cast<std::size_t>(size), "%.6f", peak);
}

}  // namespace machine::audio
