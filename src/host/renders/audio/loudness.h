// Loudness as EBU R128 measures it (libebur128): integrated loudness in LUFS
// and the true peak, of interleaved stereo frames. Its state is taken when
// the meter starts, before a song plays; adding frames allocates nothing.
#pragma once

#include <cstdint>

namespace machine::audio {

// The loudness that ReplayGain's track gain refers to, and `--normalize` renders at.
inline constexpr double kReferenceLoudness = -18.0;

struct Meter {
  void* state = nullptr;  // the library's ebur128_state
};

// Starts `meter` for stereo at `sampleRate`, the true peak measured too when
// `truePeak`; false when the library cannot.
bool meterStart(Meter& meter, int sampleRate, bool truePeak);
// Adds `count` interleaved stereo frames.
void meterAdd(Meter& meter, const float* frames, int count);
// The integrated loudness in LUFS; -HUGE_VAL for silence.
double meterLoudness(const Meter& meter);
// The largest true peak, as a linear level (1.0 is full scale).
double meterTruePeak(const Meter& meter);
void meterStop(Meter& meter);

// The ReplayGain track gain and peak of a sound of `loudness` LUFS and true
// peak `peak`, as the tags write them: "-2.35 dB", "0.891251".
void replayGainTexts(double loudness, double peak, char* gain, char* peakText, int size);

}  // namespace machine::audio
