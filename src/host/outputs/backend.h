// What a MIDI output is: a row of the output table (its name, its argument and
// how it is opened) and the operations that then serve the port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace machine::display {
struct PictureSink;
}

namespace machine::detail {

// The operations of an opened output, all called from the main line only.
// An operation marked "Optional." may be null: nothing to do there.
struct MidiBackend {
  // One non-blocking readiness check: at most 512 come before a byte is
  // dropped. Never blocks. Required.
  bool (*ready)();
  // Sends `byte`, `sinceOpenNs` after the port was opened (its time for
  // outputs that keep time). False: busy, ready() is asked again. A write
  // that fails for good reports it (reportOutputFailure) and returns true:
  // the byte is dropped and the program ends at the next check. Required.
  bool (*write)(uint8_t byte, uint64_t sinceOpenNs);
  // Flushes, drains, closes; safe to call again, and on every exit path.
  // Required.
  void (*finish)();
  // Writes what it holds back; called before every sleep of the main line,
  // so that a reader sees each byte by then. Optional.
  void (*flush)() = nullptr;
  // What a paced send polls for room (POLLOUT). Optional: without it, or at
  // -1, it looks again after a millisecond.
  int (*descriptor)() = nullptr;
  // Whether every byte written has left for the line. Optional: without it,
  // a byte counts as delivered as soon as it is written.
  bool (*delivered)() = nullptr;
  // The sound stops now (hushSound()). Optional.
  void (*hush)() = nullptr;
  // A render fades out over these times since the port opened, and ends at
  // the last when nothing follows (fadeSoundOut()). Optional.
  void (*fade)(uint64_t fromSinceOpenNs, uint64_t toSinceOpenNs) = nullptr;
  // A render's song loops over these times since the port opened, for the
  // file's loop tags (markSoundLoop()). Optional.
  void (*loop)(uint64_t fromSinceOpenNs, uint64_t toSinceOpenNs) = nullptr;
};

// What an output is opened with.
struct MidiRequest {
  const char* argument;  // the part after the colon, or "" for an output that takes none
  const char* text;      // the whole PC98PLAY_MIDI value, for messages
  int noticeFd;          // where `auto` says that it found no output
};

// One row of the output table (port.cpp): an output is its own file, with
// its prepare, and this row.
struct MidiOutput {
  // The name PC98PLAY_MIDI takes, before any colon.
  const char* name;
  // What follows the colon ("FILE", "DEVICE", "PORT"); null when the output
  // takes nothing.
  const char* argument;
  // Opens the output: the operations that serve the port, or null with one
  // line in `error` and nothing left open. Touches nothing the user sees
  // before it has everything. Null: the output is not in this build (its
  // library was not found when it was built).
  const MidiBackend* (*prepare)(const MidiRequest& request, char* error, std::size_t errorSize);
  // Writes a file as fast as the clock lets it: the virtual clock unless
  // one is named.
  bool renders = false;
  const char* summary = nullptr;  // what it does, for --help and the documentation
  // The screen's pictures it takes too, beside the display, once it is
  // open; null: none.
  const display::PictureSink* picture = nullptr;
};

// Outputs on a plain descriptor (port.cpp). One zero-timeout poll for
// POLLOUT; an error or hang-up counts as ready, so that the write reports it.
bool readyToWrite(int fd);
// One write(2) of `byte`: false while the descriptor is busy; any other
// error reports "pc98play: WHAT 'NAME': REASON" and returns true.
bool writeByte(int fd, uint8_t byte, const char* what, const char* name);
// The reason of a write that failed; a write that took nothing sets no errno.
const char* writeError();

struct SoundSink;

// Each output's prepare is declared beside its row, in port.cpp; here only
// those that other files call.
// A render with its sound going to `sink` (synth_output.cpp), for the video.
const MidiBackend* synthPrepareInto(const SoundSink& sink, const MidiRequest& request, char* error,
                                    std::size_t errorSize);

// For `auto`, quiet either way: the first port of a hardware interface or of
// a running synthesizer (never "Midi Through"); the synthesizer through its
// audio driver when a SoundFont is found and a driver opens.
const MidiBackend* alsaSeqPrepareQuietly();
// Under `auto`: null when there is no synthesizer; a module that cannot be
// loaded is named in one notice.
const MidiBackend* synthPrepareQuietly();

extern const MidiBackend kNullBackend;

// The SoundFonts the synthesizer takes when none is named, the first that exists.
inline constexpr const char* kSoundFonts[] = {
    "/usr/share/sounds/sf2/default-GM.sf2",
    "/usr/share/sounds/sf3/default-GM.sf3",
    "/usr/share/sounds/sf2/FluidR3_GM.sf2",
    "/usr/share/sounds/sf2/TimGM6mb.sf2",
};
// Debian's GS SoundFont holds only the GS variation banks and kits: loaded
// over the General MIDI one when installed, so that its banks come first.
inline constexpr const char* kGsSoundFont = "/usr/share/sounds/sf2/FluidR3_GS.sf2";

// The default gain per SoundFont file name: measured so that the median of
// 41 real songs sits at -20 LUFS (bench/loudness.py --real);
// kOtherSoundFontGain, between the two, for any other.
struct SoundFontGain {
  const char* name;
  float gain;
};
inline constexpr SoundFontGain kSoundFontGains[] = {{"TimGM6mb.sf2", 0.39f},
                                                    {"FluidR3_GM.sf2", 0.26f}};
inline constexpr float kOtherSoundFontGain = 0.32f;

// The outputs there are on this machine, one a line as PC98PLAY_MIDI names
// them (alsa.cpp: the sequencer's ports and the raw MIDI devices).
void listAlsaOutputs(std::FILE* out, std::FILE* err);

// How well a sequencer port suits `auto`: 2 a hardware MIDI interface, 1 a
// synthesizer, 0 not at all (not writable by subscription, or Midi Through).
int alsaPortRank(const char* clientName, unsigned capability, unsigned type);
// Keeps alsa-lib's own messages off standard error.
void silenceAlsaLib();

// Where a render's limited sound goes instead of a sound file (a video file).
struct SoundSink {
  // Opens it for stereo at `rate`; false with one line in `error`.
  bool (*open)(int rate, char* error, std::size_t errorSize);
  // Takes `count` interleaved stereo frames; false once it has failed (it
  // reported the failure itself).
  bool (*write)(const float* frames, int count);
  // Finishes and closes it; false when that failed (reported).
  bool (*close)();
};

// What the synthesizer is opened with.
struct SynthRequest {
  const char* path = nullptr;  // null: live through the audio driver; "-": standard output
  bool byExtension = false;    // file: takes the type from the extension; wav: is always WAV
  const char* text = "";       // the whole PC98PLAY_MIDI value, for messages
  float gain = 0.0f;
  int rate = 44100;
  bool rateNamed = false;           // PC98PLAY_RATE was set
  const char* soundFont = nullptr;  // PC98PLAY_SOUNDFONT; null: the first installed
  bool normalize = false;           // PC98PLAY_NORMALIZE
  const SoundSink* sink = nullptr;  // set: the render goes there, `path` only names it
};

// The synthesizer module's entry (synth.cpp).
struct SynthModule {
  const MidiBackend* (*prepare)(const SynthRequest& request, char* error, std::size_t errorSize);
  const MidiBackend* (*prepareQuietly)(float gain, int rate, const char* soundFont);
};

}  // namespace machine::detail

// Linked into the program when the synthesizer is built in; looked up in
// pc98play-synth.so otherwise.
extern "C" const machine::detail::SynthModule* pc98playSynthModule();
