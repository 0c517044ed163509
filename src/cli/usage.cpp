// The rows of the options (each with how its value is read, checked and
// defaulted), outputs, displays and keys, and what is printed from them:
// --help, and the tab-separated rows the documentation's tables are made from.
#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/options.h"
#include "common/common.h"
#include "driver/driver.h"
#include "host/host.h"
#include "host/renders/batch.h"

namespace cli {
namespace {

// The displays' names from their rows, "auto, window, ...".
void displayNames(char* list, std::size_t size) {
  // `used` counts the characters written so far and is where the next name goes. With rows "auto"
  // and "window" it goes 0, 4, 12, the second step being ", window". The list needs room for at
  // least the terminating zero.
  std::size_t used = 0;
  list[0] = '\0';
  for (int i = 0; i < machine::displayRowCount() && used < size; ++i) {
    // snprintf returns the length the text would have had, not what fitted. After a cut, `used` is
    // therefore at or past `size` and the loop ends before `size - used` could wrap round.
    const int written = std::snprintf(list + used, size - used, "%s%s", i > 0 ? ", " : "",
                                      machine::displayRow(i).name);
    // A negative result is an output error; cast to size_t it would become a huge offset.
    if (written < 0) break;
    used += static_cast<std::size_t>(written);
  }
}

// The ranges of the values that are numbers.
constexpr double kHighestGain = 10.0;
// The loops row spells this bound out by hand as "1 to 1000", so the two change together.
constexpr long kMostLoops = 1000;
// Also spelled out in its row, as "0 to 3600".
constexpr double kLongestFade = 3600.0;
// The rate's two bounds reach the help through rateValues, so a change here needs no change in the
// table. The upper one has to fit an int, which is what the Config's rate is cast to.
constexpr long kLowestRate = 8000;
constexpr long kHighestRate = 192000;
// Has to stay a single digit: readVideoScale compares one character with '0' plus this number.
constexpr int kHighestVideoScale = 4;
constexpr long kMostJobs = 256;

// Compares characters directly, so it depends on no locale and takes a negative char, which
// std::isdigit must not be given.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A whole number written in plain decimal digits ("44100"), nothing around
// them, no sign; false when there is anything else or it is out of long's range.
bool readWholeNumber(const char* text, long& value) {
  // strtol itself would skip leading spaces and take a sign; this refuses both, and the empty
  // string with them.
  if (!isDigit(text[0])) return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (!isDigit(*p)) return false;
  }
  // strtol reports overflow only through errno and never clears it, so an old error has to be
  // wiped first. Base 10 reads "010" as ten, not as octal. After an overflow `value` holds
  // strtol's limit, so callers look at the result before they look at the number.
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, 10);
  return errno == 0 && *end == '\0';
}

// A number written in plain decimal ("0.3", ".5", "2", "25e-2"): no spaces,
// sign, hex, infinity or NaN; one that underflows to a denormal, or whose
// float would, is refused too.
bool readDecimal(const char* text, double& value) {
  // The text is scanned by hand first because strtod takes more than is wanted here: spaces,
  // signs, hex, "inf" and "nan". For "25e-2" the scan counts two digits, finds no point, passes
  // 'e' and '-', needs the 2 and ends at the zero; strtod then gives 0.25.
  const char* p = text;
  int digits = 0;
  while (isDigit(*p)) ++p, ++digits;
  if (*p == '.') {
    ++p;
    while (isDigit(*p)) ++p, ++digits;
  }
  // Digits on either side of the point are enough, so "5." and ".5" pass while "." alone does not.
  if (digits == 0) return false;
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    // An exponent without digits ("1e") is refused here; strtod would read the 1 and stop before
    // the 'e'.
    if (!isDigit(*p)) return false;
    while (isDigit(*p)) ++p;
  }
  if (*p != '\0') return false;
  char* end = nullptr;
  // Cleared because strtod sets errno on a range error but leaves it alone on success.
  errno = 0;
  value = std::strtod(text, &end);
  if (errno != 0 || *end != '\0') return false;
  // FLT_MIN is the smallest normal float, so a gain that passes can be narrowed to float without
  // turning denormal. Zero is let through by itself, as it is below that limit.
  return value == 0.0 || value >= static_cast<double>(FLT_MIN);
}

// The rows' readers, each into its part of the Config.

bool readOutput(const char* text, bool, Config& config, char* error, std::size_t errorSize) {
  // Runs before the readers of format and clock, which both look at the output stored here. For a
  // folder or pattern midiOutput is still null when this reader returns, and the lookup falls to
  // readFormat.
  config.machine.midi = text;
  config.machine.midiOutput = nullptr;
  // A folder or a pattern is looked up with its format, the row after.
  if (host::batch::named(text)) return true;
  return machine::lookUpOutput(config.machine, error, errorSize);
}

// Relies on readOutput having stored the output already. For an output that is no folder or
// pattern the format is kept and the row succeeds without checking it. `text` is null when no
// format was given, since the row has no default value.
bool readFormat(const char* text, bool, Config& config, char* error, std::size_t errorSize) {
  config.format = text;
  if (!host::batch::named(config.machine.midi)) return true;
  return host::batch::lookUp(config.machine, text, error, errorSize);
}

// Zero stands for "no count given", which the row documents as the number of cores. A typed 0 is
// refused, so the two cannot be confused.
bool readJobs(const char* text, bool, Config& config, char* error, std::size_t errorSize) {
  long jobs = 0;
  if (text == nullptr) {
    config.jobs = 0;
    return true;
  }
  if (!readWholeNumber(text, jobs) || jobs < 1 || jobs > kMostJobs) {
    // The message has to begin with "pc98play: ", the variable and a colon: reportError matches
    // exactly that to name the option instead. So -j 300 is reported as "pc98play: --jobs: '300'
    // is not a count from 1 to 256". The other readers' messages keep the same form.
    common::formatMessage(error, errorSize,
                          "pc98play: PC98PLAY_JOBS: '%s' is not a count from 1 to %ld", text,
                          kMostJobs);
    return false;
  }
  config.jobs = static_cast<int>(jobs);
  return true;
}

// The text is never null here: the row's default is "auto", and makeConfig passes the default when
// nothing was given.
bool readDisplay(const char* text, bool, Config& config, char* error, std::size_t errorSize) {
  config.machine.display = text;
  return machine::lookUpDisplay(config.machine, error, errorSize);
}

// Without a mode from the user `text` is null, because this row carries a default note but no
// default value.
bool readTerminal(const char* text, bool, Config& config, char* error, std::size_t errorSize) {
  config.machine.terminal = text;
  return machine::checkTerminalMode(text, error, errorSize);
}

// The SoundFont is read as the synthesizer opens (only an output that uses
// it looks at it).
bool readSoundFont(const char* text, bool, Config& config, char*, std::size_t) {
  config.machine.soundFont = text;
  return true;
}

// The row has no default value, so null means that neither option nor variable was given, and the
// gain comes from machine::kSoundFontGain, not from a parsed text.
bool readGain(const char* text, bool, Config& config, char* error, std::size_t errorSize) {
  if (text == nullptr) {
    config.machine.gain = machine::kSoundFontGain;
    return true;
  }
  double gain = 0.0;
  // No lower bound is tested because readDecimal refuses a sign, so the number is zero or more.
  if (!readDecimal(text, gain) || gain > kHighestGain) {
    common::formatMessage(error, errorSize,
                          "pc98play: PC98PLAY_GAIN: '%s' is not a gain from 0.0 to %.1f", text,
                          kHighestGain);
    return false;
  }
  config.machine.gain = static_cast<float>(gain);
  return true;
}

// The whole text is compared, so "01" or "true" is an error; after that the first character alone
// decides.
bool readNormalize(const char* text, bool, Config& config, char* error, std::size_t errorSize) {
  if (std::strcmp(text, "0") != 0 && std::strcmp(text, "1") != 0) {
    common::formatMessage(error, errorSize, "pc98play: PC98PLAY_NORMALIZE: '%s' is not 0 or 1",
                          text);
    return false;
  }
  config.machine.normalize = text[0] == '1';
  return true;
}

// Off is the result of giving nothing. It is not a word the reader knows: "off" typed as a value
// ends in the unknown mode message.
bool readRepeat(const char* text, bool, Config& config, char* error, std::size_t errorSize) {
  if (text == nullptr) {
    config.repeat = driver::RepeatMode::Off;
  } else if (std::strcmp(text, "one") == 0) {
    config.repeat = driver::RepeatMode::One;
  } else if (std::strcmp(text, "all") == 0) {
    config.repeat = driver::RepeatMode::All;
  } else {
    common::formatMessage(error, errorSize,
                          "pc98play: PC98PLAY_REPEAT: unknown mode '%s' (use one or all)", text);
    return false;
  }
  return true;
}

// A render's file is written as fast as it can be unless the clock is named.
bool readLoops(const char* text, bool, Config& config, char* error, std::size_t errorSize) {
  long loops = 0;
  // readWholeNumber comes first in the condition, so the bounds are tested only on a number that
  // was really read. Zero is refused: the loop is played at least once.
  if (!readWholeNumber(text, loops) || loops < 1 || loops > kMostLoops) {
    common::formatMessage(error, errorSize,
                          "pc98play: PC98PLAY_LOOPS: '%s' is not a count from 1 to %ld", text,
                          kMostLoops);
    return false;
  }
  // The value is between 1 and 1000 here, so the cast loses nothing.
  config.loops = static_cast<uint32_t>(loops);
  return true;
}

bool readFade(const char* text, bool, Config& config, char* error, std::size_t errorSize) {
  double seconds = 0.0;
  // As with the gain, a negative time cannot get past readDecimal, and only the upper bound is
  // left to test. Fractions such as "2.5" are allowed.
  if (!readDecimal(text, seconds) || seconds > kLongestFade) {
    common::formatMessage(error, errorSize,
                          "pc98play: PC98PLAY_FADE: '%s' is not a time from 0 to %.0f seconds",
                          text, kLongestFade);
    return false;
  }
  config.fadeSeconds = seconds;
  return true;
}

// The default depends on the output: an output that renders gets the virtual clock, others the
// real one. That is why the clock's row has to come after the output's and the format's. A clock
// that was named is taken whatever the output is.
bool readClock(const char* text, bool, Config& config, char* error, std::size_t errorSize) {
  if (text == nullptr) {
    config.machine.clock = machine::outputRenders(config.machine) ? machine::ClockKind::Virtual
                                                                  : machine::ClockKind::Real;
  } else if (std::strcmp(text, "real") == 0) {
    config.machine.clock = machine::ClockKind::Real;
  } else if (std::strcmp(text, "virtual") == 0) {
    config.machine.clock = machine::ClockKind::Virtual;
  } else {
    common::formatMessage(error, errorSize,
                          "pc98play: PC98PLAY_CLOCK: unknown clock '%s' (use real or virtual)",
                          text);
    return false;
  }
  return true;
}

// The one reader here that uses `given`. The default "44100" is parsed like a typed value, so the
// number alone cannot tell a rate the user asked for from one that was merely assumed.
bool readRate(const char* text, bool given, Config& config, char* error, std::size_t errorSize) {
  long rate = 0;
  if (!readWholeNumber(text, rate) || rate < kLowestRate || rate > kHighestRate) {
    common::formatMessage(error, errorSize,
                          "pc98play: PC98PLAY_RATE: '%s' is not a sample rate from %ld to %ld",
                          text, kLowestRate, kHighestRate);
    return false;
  }
  config.machine.rate = static_cast<int>(rate);
  config.machine.rateNamed = given;  // an .opus file takes 48000 otherwise
  return true;
}

// Checked whatever the output: a wrong value is wrong before a video is chosen.
bool readVideoScale(const char* text, bool, Config& config, char* error, std::size_t errorSize) {
  // "3" passes and gives '3' - '0' = 3; "12" fails on its second character and "5" on the bound.
  // An empty text fails the first comparison, so nothing past its terminating zero is read.
  if (text[0] >= '1' && text[0] <= '0' + kHighestVideoScale && text[1] == '\0') {
    config.machine.videoScale = text[0] - '0';
    return true;
  }
  common::formatMessage(error, errorSize,
                        "pc98play: PC98PLAY_VIDEO_SCALE: '%s' is not a scale from 1 to %d", text,
                        kHighestVideoScale);
  return false;
}

bool readVideoText(const char* text, bool, Config& config, char* error, std::size_t errorSize) {
  // The flag is set before the text is known to be valid: anything but "1" leaves it false, and
  // the next line then lets only "0" through as a proper false.
  config.machine.videoText = std::strcmp(text, "1") == 0;
  if (config.machine.videoText || std::strcmp(text, "0") == 0) return true;
  common::formatMessage(error, errorSize, "pc98play: PC98PLAY_VIDEO_TEXT: '%s' is not 0 or 1",
                        text);
  return false;
}

// This and the next three functions write the allowed range from the constants the readers check
// against, so the help cannot drift away from the check. Here the result is "0.0 to 10.0".
void gainValues(char* list, std::size_t size) {
  std::snprintf(list, size, "0.0 to %.1f", kHighestGain);
}

void rateValues(char* list, std::size_t size) {
  std::snprintf(list, size, "%ld to %ld", kLowestRate, kHighestRate);
}

void jobsValues(char* list, std::size_t size) {
  std::snprintf(list, size, "1 to %ld", kMostJobs);
}

void videoScaleValues(char* list, std::size_t size) {
  std::snprintf(list, size, "1 to %d", kHighestVideoScale);
}

}  // namespace

// A row's index is its identity: OptionValues and Config::byOption are indexed by it. makeConfig
// runs the readers in this order, so output stays before format and clock, which depend on it. A
// row with a variable needs `values` or a list function, and a default value or note, as printHelp
// prints both with %s. A row without a variable is answered during the scan, where a long name
// starting with 'h' gets the help and any other the version. Texts returned by machine:: calls are
// kept as pointers and must stay valid for the whole run.
const OptionRow kOptionRows[] = {
    {'o', "output", "PC98PLAY_MIDI", "OUTPUT",
     "one of the outputs below; list prints the outputs there are", "auto", "",
     "where the MIDI bytes go", readOutput},
    {0, "format", "PC98PLAY_FORMAT", "FORMAT", host::batch::kFormats, nullptr,
     "flac for file:DIR/, mkv for video:DIR/",
     "the files of file:DIR/ and video:DIR/: one a song, DIR/NAME.FORMAT; file:PATTERN "
     "and video:PATTERN name them so, %n the song's name without its extension, %i its "
     "number in the list, %% a %",
     readFormat},
    {'d', "display", "PC98PLAY_DISPLAY", "DISPLAY", nullptr, "auto",
     ": a window when a graphical session answers, else the terminal when standard output "
     "is one, else none",
     "where the screen is shown", readDisplay, displayNames},
    {'t', "terminal", "PC98PLAY_TERMINAL", "MODE", "kitty, sixel, cells", nullptr,
     "what the terminal answers at start (2 s at most, less when it answers): kitty, else "
     "sixel, else cells; cells inside tmux or "
     "screen",
     "how the terminal display draws the screen", readTerminal},
    {'f', "soundfont", "PC98PLAY_SOUNDFONT", "FILE", "a .sf2 or .sf3 General MIDI SoundFont",
     nullptr, machine::defaultSoundFontText(), "the SoundFont of the embedded synthesizer",
     readSoundFont},
    {'g', "gain", "PC98PLAY_GAIN", "GAIN", nullptr, nullptr, machine::soundFontGainText(),
     "the loudness of the embedded synthesizer; a look-ahead limiter keeps every true peak at or "
     "below -1 dBTP whatever the gain",
     readGain, gainValues},
    {0, "normalize", "PC98PLAY_NORMALIZE", "ON", "0, 1", "0", nullptr,
     "1: a render into a file is measured first (the songs played once, nothing written) and "
     "then written at -18 LUFS, the ReplayGain reference; FLAC, Vorbis and Opus files carry "
     "their ReplayGain track gain and peak either way",
     readNormalize},
    {'r', "repeat", "PC98PLAY_REPEAT", "MODE",
     "one (the file), all (the whole list: after the last file comes the first); a pass never "
     "takes less than a second",
     nullptr, "off", "play again and again", readRepeat},
    {0, "loops", "PC98PLAY_LOOPS", "N", "1 to 1000", "1", " (the song as written)",
     "a song with a loop point (CC 111, CC 116/117, loopStart/loopEnd markers) plays its loop "
     "N times, then its end",
     readLoops},
    {0, "fade", "PC98PLAY_FADE", "SECONDS", "0 to 3600", "0", " (no fade)",
     "after the loops, the loop goes on this long while it fades to silence, and the song "
     "ends there",
     readFade},
    {'j', "jobs", "PC98PLAY_JOBS", "N", nullptr, nullptr, "the cores there are",
     "how many songs of a folder or pattern output render at once, each in a process of its "
     "own",
     readJobs, jobsValues},
    {0, "clock", "PC98PLAY_CLOCK", "CLOCK", "real, virtual", nullptr,
     "real; virtual for an output that renders into a file",
     "the clock the songs play on: virtual jumps to each deadline at once, so that a whole "
     "song plays in a moment with the timestamps it has in real time",
     readClock},
    {0, "rate", "PC98PLAY_RATE", "RATE", nullptr, "44100", " (48000 for an .opus file)",
     "the sample rate of the embedded synthesizer", readRate, rateValues},
    {0, "video-scale", "PC98PLAY_VIDEO_SCALE", "SCALE", nullptr, "2", "",
     "how many times larger video:FILE draws the 640 x 400 screen (each pixel a square)",
     readVideoScale, videoScaleValues},
    {0, "video-text", "PC98PLAY_VIDEO_TEXT", "SHOWN", "0, 1", "0", "",
     "1: video:FILE shows the text layer and the channel panel from the start, as if Tab and i "
     "had been pressed",
     readVideoText},
    {'h', "help", nullptr, nullptr, nullptr, nullptr, nullptr, "print this help and exit"},
    {'V', "version", nullptr, nullptr, nullptr, nullptr, nullptr, "print the version and exit"},
};
// The extern declaration in options.h gives this const external linkage; without it the name would
// be local to this file.
const int kOptionRowCount = sizeof kOptionRows / sizeof kOptionRows[0];
// kMaxOptionRows sizes the arrays that are indexed by row and those handed to getopt, so a table
// that outgrew it would write past their ends. This stops the build instead.
static_assert(sizeof kOptionRows / sizeof kOptionRows[0] <= kMaxOptionRows);

// These rows are text for printHelp and printRows. Neither field may hold a tab or a line break,
// since printRows separates fields by tabs and rows by lines. The longest name, "Page Down, Page
// Up", has 18 characters and still shares a line with its text in the help.
const KeyRow kKeyRows[] = {
    {"Space", "pause (the sound module silent, the song's clock still); Space again plays on"},
    {"Right, Left",
     "5 seconds ahead, back: the sound module is brought to the state playing to there leaves "
     "(every system exclusive, programs, controllers, RPN/NRPN data, bends, tempo), a serial or "
     "raw MIDI line at its own pace; ahead never goes past the song's last event"},
    {"Page Down, Page Up", "30 seconds ahead, back, the same way"},
    {"Escape", "next file"},
    {"Return", "the same file again"},
    {"Backspace", "previous file (the first file again on the first)"},
    {"q, Q", "quit"},
    {"+, -, =", "tempo up 20, down 20, back to the file's own (1 to 600 BPM)"},
    {"Tab", "show or hide the text layer (file name, numbers, messages)"},
    {"i", "show or hide the channel panel with the instrument names"},
    {"g / G (7 / 9)", "kaleidoscope trail shorter, longer (1 to 15)"},
    {"s / S (4 / 6)", "notes fade out sooner, later after their release (1 to 15)"},
    {"d / D (0 / .)", "notes fade slower, faster (1 to 15)"},
    {"m / M (1 / 3)", "decay passes more, less often"},
    {"F12", "in the window: save a screenshot, pc98play-NNN.png"},
    {"Ctrl-C", "break off: the sound module is reset and the terminal given back"},
    {"Ctrl-Z", "pause and stop the player, the terminal given back; fg plays on"},
};
const int kKeyRowCount = sizeof kKeyRows / sizeof kKeyRows[0];

namespace {

constexpr int kTextColumn = 24;  // where the help's descriptions start
constexpr int kLineWidth = 79;   // a line of 80 would wrap on some terminals

// `text` from column `column` on, broken between words before kLineWidth;
// each further line starts at column `indent`.
void printWrapped(std::FILE* out, int column, int indent, const char* text) {
  // The caller has already brought the output to `column`; only the lines after the first are
  // indented here. Widths are counted in bytes, which equal columns for ASCII text.
  while (*text != '\0') {
    const int room = kLineWidth - column;
    int length = static_cast<int>(std::strlen(text));
    if (length > room) {
      // The search starts at text[room], one past the last character that fits, so a word ending
      // exactly at the edge stays whole. From column 24 the room is 55, and a space at index 55
      // gives a full line of 55 characters.
      int cut = room;
      while (cut > 0 && text[cut] != ' ') --cut;
      // A word longer than the room has no space to break at and is cut at the edge; a length of
      // zero would keep the loop from advancing.
      length = cut > 0 ? cut : room;
    }
    std::fprintf(out, "%.*s\n", length, text);
    text += length;
    while (*text == ' ') ++text;
    // The indent is written only when more text follows, so the output does not end in a line of
    // blanks. The spaces at the break were skipped above, which keeps the next line flush with its
    // column.
    if (*text != '\0') std::fprintf(out, "%*s", indent, "");
    column = indent;
  }
}

// A name column, then its text: on the same line when the name leaves room.
void printEntry(std::FILE* out, const char* name, const char* text) {
  // fprintf returns the number of characters written, the two leading spaces included, and that is
  // the column reached.
  int column = std::fprintf(out, "  %s", name);
  // At least two blanks must separate name and text, so a name of up to 20 characters fits. "-o,
  // --output=OUTPUT" ends at column 21 and is padded by 3; "-d, --display=DISPLAY" ends at 23, so
  // its text starts on the next line.
  if (column >= kTextColumn - 1) {
    std::fprintf(out, "\n");
    column = 0;
  }
  std::fprintf(out, "%*s", kTextColumn - column, "");
  printWrapped(out, kTextColumn, kTextColumn, text);
}

constexpr const char* kAbout =
    "Plays each file in turn: Standard MIDI Files (format 0 or 1) and RIFF MIDI (.rmi) files. "
    "\"*\" and \"?\" in a file name match without regard to case; a directory stands for the "
    "MIDI files under it (.mid .midi .kar .rmi .smf). \"--\" ends the options.";

}  // namespace

// The result points either to the row's own text or into `list`, so the caller keeps the buffer
// alive while using it. It is null for a row with neither, such as help and version.
const char* optionValues(const OptionRow& row, char* list, std::size_t size) {
  if (row.listValues == nullptr) return row.values;
  row.listValues(list, size);
  return list;
}

void printHelp(const char* program, std::FILE* out) {
  std::fprintf(out, "%s\nUsage: %s filename...\n\n", driver::kBanner, program);
  printWrapped(out, 0, 0, kAbout);
  std::fprintf(out, "\nOptions, each the same as its environment variable (the option wins):\n");
  for (int i = 0; i < kOptionRowCount; ++i) {
    const OptionRow& row = kOptionRows[i];
    char name[64];
    // Four blanks take the place of "-o, ", so the long names line up whether or not there is a
    // short one. `at` is the offset at which the next piece is appended.
    int at = row.shortName != 0 ? std::snprintf(name, sizeof name, "-%c, ", row.shortName)
                                : std::snprintf(name, sizeof name, "    ");
    at += std::snprintf(name + at, sizeof name - at, "--%s", row.longName);
    if (row.valueName != nullptr) std::snprintf(name + at, sizeof name - at, "=%s", row.valueName);
    char text[1024];
    if (row.variable != nullptr) {
      // Two buffers, because both texts are in use during the same snprintf call. For the rate the
      // entry reads "PC98PLAY_RATE: the sample rate of the embedded synthesizer (8000 to 192000;
      // default 44100 (48000 for an .opus file))".
      char values[256];
      char defaults[640];
      std::snprintf(text, sizeof text, "%s: %s (%s; default %s)", row.variable, row.description,
                    optionValues(row, values, sizeof values),
                    defaultText(row, defaults, sizeof defaults));
    } else {
      std::snprintf(text, sizeof text, "%s", row.description);
    }
    printEntry(out, name, text);
  }
  std::fprintf(out, "\nOutputs:\n");
  for (int i = 0; i < machine::outputRowCount(); ++i) {
    const machine::OutputRow row = machine::outputRow(i);
    char name[64];
    // An output that takes an argument is shown the way it is typed, name and argument joined by a
    // colon.
    if (row.argument != nullptr) {
      std::snprintf(name, sizeof name, "%s:%s", row.name, row.argument);
    } else {
      std::snprintf(name, sizeof name, "%s", row.name);
    }
    printEntry(out, name, row.summary != nullptr ? row.summary : "");
  }
  std::fprintf(out, "\nDisplays:\n");
  for (int i = 0; i < machine::displayRowCount(); ++i) {
    const machine::DisplayRow row = machine::displayRow(i);
    printEntry(out, row.name, row.summary != nullptr ? row.summary : "");
  }
  std::fprintf(out, "\nKeys:\n");
  for (int i = 0; i < kKeyRowCount; ++i) printEntry(out, kKeyRows[i].keys, kKeyRows[i].action);
}

// The first field names the kind of row, and each kind has a fixed number of fields. What a row
// lacks is written as an empty field, not left out, so the later fields keep their places.
void printRows(std::FILE* out) {
  for (int i = 0; i < kOptionRowCount; ++i) {
    const OptionRow& row = kOptionRows[i];
    // A row without a short name has 0 here, which makes this an empty string and the field blank.
    const char shortName[2] = {row.shortName, '\0'};
    char list[256];
    const char* values = optionValues(row, list, sizeof list);
    char defaults[640];
    // Null for help and version, which have neither a default value nor a note; the null checks
    // below turn that into an empty field.
    const char* defaultWords = defaultText(row, defaults, sizeof defaults);
    std::fprintf(out, "option\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", shortName, row.longName,
                 row.variable != nullptr ? row.variable : "",
                 row.valueName != nullptr ? row.valueName : "", values != nullptr ? values : "",
                 defaultWords != nullptr ? defaultWords : "", row.description);
  }
  for (int i = 0; i < machine::outputRowCount(); ++i) {
    const machine::OutputRow row = machine::outputRow(i);
    // Name and argument stay separate fields here, unlike in the help, where they are joined.
    std::fprintf(out, "output\t%s\t%s\t%s\n", row.name, row.argument != nullptr ? row.argument : "",
                 row.summary != nullptr ? row.summary : "");
  }
  for (int i = 0; i < machine::displayRowCount(); ++i) {
    const machine::DisplayRow row = machine::displayRow(i);
    std::fprintf(out, "display\t%s\t%s\n", row.name, row.summary != nullptr ? row.summary : "");
  }
  for (int i = 0; i < kKeyRowCount; ++i) {
    std::fprintf(out, "key\t%s\t%s\n", kKeyRows[i].keys, kKeyRows[i].action);
  }
}

}  // namespace cli
