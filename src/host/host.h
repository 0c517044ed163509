// The host around the machine: what a play is prepared with, the tables of
// outputs and displays, and the start and the end of a play. Only the
// library call that plays (host/play.cpp), the command line and the host's
// own folders include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "machine/machine.h"

namespace machine {

// The gain that stands for "calibrated per SoundFont" (the default): typical
// General MIDI songs then sit near -20 LUFS with either Debian SoundFont.
inline constexpr float kSoundFontGain = -1.0f;

// What the synthesizer takes when no SoundFont is named, in words, from its list.
const char* defaultSoundFontText();
// The default gain of each SoundFont, in words, from its table.
const char* soundFontGainText();

namespace detail {
struct MidiOutput;
}

// A key of a scripted keyboard: it arrives once the clock reaches `atNs`, as
// if typed then, and sleeps end for it (the virtual clock jumps to it).
struct ScriptedKey {
  uint64_t atNs;
  int16_t code;
};
// The most keys a script holds.
inline constexpr int kMaxScriptedKeys = 64;
namespace display {
struct DisplayDevice;
}

// What the machine is prepared with. The settings the user chooses are
// filled by the option table (cli/usage.cpp), which gives every default;
// here they hold only zeros.
struct Config {
  const char* midi = nullptr;         // PC98PLAY_MIDI
  const char* display = nullptr;      // PC98PLAY_DISPLAY
  const char* terminal = nullptr;     // PC98PLAY_TERMINAL; null: asked of the terminal
  const char* soundFont = nullptr;    // PC98PLAY_SOUNDFONT; null: the first installed
  ClockKind clock = ClockKind::Real;  // PC98PLAY_CLOCK
  float gain = 0.0f;       // PC98PLAY_GAIN, the synthesizer's; kSoundFontGain: per SoundFont
  bool normalize = false;  // PC98PLAY_NORMALIZE: renders at -18 LUFS
  int rate = 0;            // PC98PLAY_RATE, the synthesizer's
  bool rateNamed = false;  // PC98PLAY_RATE was set
  int videoScale = 0;      // PC98PLAY_VIDEO_SCALE
  bool videoText = false;  // PC98PLAY_VIDEO_TEXT: its pictures show the text layer from the start
  int keyboardFd = 0;      // standard input unless a test gives a pipe
  int messageFd = 2;       // where display `none` writes message lines
  // The songs to play as named: no output may write over one of them.
  const char* const* songs = nullptr;
  int songCount = 0;
  // The rows of the machine's output and display tables that `midi` and
  // `display` name, set by lookUpOutput() and lookUpDisplay(); prepare()
  // looks the names up itself while they are null.
  const detail::MidiOutput* midiOutput = nullptr;
  const char* midiArgument = "";
  const display::DisplayDevice* displayDevice = nullptr;
  // Keys typed by a script beside the keyboard's, copied by prepare(): at
  // most kMaxScriptedKeys, those of one time in the order given.
  const ScriptedKey* keys = nullptr;
  int keyCount = 0;
  // An idle wait loop makes every pass, one tick at a time, instead of
  // sleeping to its next wake-up (the busy loop the original spun).
  bool everyPass = false;
  // The virtual clock, too, sleeps through decay passes to shortly before
  // the next event and runs them afterwards, as the real clock does.
  bool holdPasses = false;
  // On a real clock with a session bus, the player is one of the desktop's
  // media players (its media keys and controls act as the keys do).
  bool mediaControls = false;
};

// Look `midi`, `display` up in the tables; false with one line in `error`
// when it names nothing there.
bool lookUpOutput(Config& config, char* error, std::size_t errorSize);
bool lookUpDisplay(Config& config, char* error, std::size_t errorSize);
// Both, `midi` first.
bool parseNames(Config& config, char* error, std::size_t errorSize);
// True when the output looked up renders into a file as fast as the clock
// lets it (its clock is virtual unless one is named).
bool outputRenders(const Config& config);
// True when the output named takes the screen's pictures too (a video file),
// beside the display.
bool outputTakesPictures(const Config& config);

// One row of the table of MIDI outputs: the name PC98PLAY_MIDI takes, what
// follows its colon ("FILE"; null: nothing) and what it does.
struct OutputRow {
  const char* name;
  const char* argument;
  const char* summary;
};
int outputRowCount();
OutputRow outputRow(int index);
// One row of the table of displays: the name PC98PLAY_DISPLAY takes and what
// it shows.
struct DisplayRow {
  const char* name;
  const char* summary;
};
int displayRowCount();
DisplayRow displayRow(int index);
// Whether `text` is a mode of the terminal display (null or empty: what the
// terminal answers); false with one line in `error` when it names none.
bool checkTerminalMode(const char* text, char* error, std::size_t errorSize);

// Prints the outputs there are on this machine, one a line, each as
// PC98PLAY_MIDI names it with what it is: ALSA sequencer ports, raw MIDI
// devices, serial ports, the embedded synthesizer with its SoundFont. What
// cannot be asked (no ALSA) is one line on standard error. Returns 0.
// The synthesizer's line names `config.soundFont` when it is set.
int listOutputs(const Config& config, std::FILE* out);

// Opens what the configuration names (output file or device, display,
// keyboard) without changing anything the user can see. Returns false, with
// one line in `error`, when something the user named cannot be had.
bool prepare(const Config& config, char* error, std::size_t errorSize);

// Gives everything back: flushes and closes the MIDI output, restores the
// terminal; then, when an output failed, writes its line to the message
// descriptor. Safe to call more than once and on every exit path.
void shutdown();

// shutdown(), then the status the program ends with: `status`, or 1 when an
// output failed (a write that did not go through, the display's connection
// lost), or when a render played no song (its file is removed). The machine
// is then as it was before any prepare(): memories cleared, counters and
// signal dispositions back, so that another play can follow in the process.
int finishProgram(int status);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// nothing opened later takes one of them (a message written into an output
// file, the keyboard reading the break pipe). Called first thing.
void guardStandardStreams();

}  // namespace machine
