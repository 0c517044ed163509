// The files a render writes: WAV through our own buffered writer (a plain
// file gets its lengths at the end, a pipe gets an open length as sox
// writes it), FLAC, Ogg Vorbis and Opus through libsndfile.
#pragma once

#include <cstddef>
#include <cstdint>

namespace machine::detail {

enum class SoundType : uint8_t { Wav, Flac, Vorbis, Opus };

// The type a `file:` path names by its extension (case ignored); false when
// it names none of them. "-" is standard output, in WAV.
bool soundTypeFor(const char* path, SoundType& type);
// "WAV file", "FLAC file"...: what messages call the file.
const char* soundTypeName(SoundType type);
// Whether Opus takes the rate (it takes five).
bool opusTakesRate(int rate);

// Opens `path` ("-": standard output) for stereo audio at `rate`; false
// with one line in `error`.
bool soundFileOpen(const char* path, SoundType type, int rate, char* error, std::size_t errorSize);
// Appends limited stereo frames, interleaved, each sample within -1..1.
// False once a write has failed; soundFileError() then says why.
bool soundFileWrite(const float* frames, int count);
// The loop of the song the file starts with, in frames: LOOPSTART and
// LOOPLENGTH tags in FLAC, Vorbis and Opus comments, a smpl chunk in a WAV.
// Taken before the first frames only, once.
void soundFileSetLoop(uint64_t startFrame, uint64_t lengthFrames);
// The loudness (LUFS) and true peak (linear) of everything written, for the
// ReplayGain tags that FLAC, Vorbis and Opus files get as they close.
void soundFileSetLoudness(double loudness, double truePeak);
// Writes what the WAV writer holds back; false when that failed.
bool soundFileFlush();
// Writes what is held back and the lengths, and closes. False when that
// failed. Safe to call when nothing is open.
bool soundFileClose();
const char* soundFileError();
bool soundFileOpened();

}  // namespace machine::detail
