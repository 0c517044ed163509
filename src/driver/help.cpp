// The answers to --help and --version, given before anything else is done.
#include <cstdio>
#include <cstring>

#include "common/common.h"
#include "driver/driver.h"
#include "machine/machine.h"

namespace driver {

namespace {

constexpr const char* kBanner = "PC-9801 MIDI player v0.91";

// This text is itself the printf format: its two conversions take the default gain and then the
// default rate, in that order. A literal percent sign added here must be doubled, and a new
// conversion needs its argument at the matching place in answerHelp.
constexpr const char* kHelpBody =
    "Plays each file in turn: Standard MIDI Files (format 0 or 1) and RIFF MIDI\n"
    "(.rmi) files. \"*\" and \"?\" in a file name match without regard to case; a\n"
    "directory stands for the MIDI files under it (.mid .midi .kar .rmi .smf).\n"
    "\n"
    "Environment:\n"
    "  PC98PLAY_MIDI       auto, synth, wav:FILE, file:PATH, alsa, alsa:PORT,\n"
    "                      rawmidi:DEVICE, serial:DEVICE, capture:FILE or null\n"
    "                      (default auto)\n"
    "  PC98PLAY_SOUNDFONT  the SoundFont of synth and wav: (default: the system's\n"
    "                      General MIDI SoundFont)\n"
    "  PC98PLAY_DISPLAY    auto, window, terminal or none (default auto)\n"
    "  PC98PLAY_CLOCK      real or virtual (default real; virtual for wav:)\n"
    "  PC98PLAY_TERMINAL   kitty, sixel or cells (default: what the terminal answers\n"
    "                      at start, kitty else sixel else cells; cells in tmux/screen)\n"
    "  PC98PLAY_REPEAT     one or all: play the file or the list again and again\n"
    "  PC98PLAY_GAIN       0.0 to 10.0, the loudness of synth and wav: (default %.2f)\n"
    "  PC98PLAY_RATE       8000 to 192000, the synthesizer's sample rate (default %d)\n"
    "\n"
    "Keys:\n"
    "  Space               pause, play on\n"
    "  Right, Left         5 seconds ahead, back\n"
    "  PageDown, PageUp    30 seconds ahead, back\n"
    "  Escape              next file\n"
    "  Return              the same file again\n"
    "  Backspace           previous file\n"
    "  q, Q                quit\n"
    "  +, -, =             tempo up 20, down 20, the file's own\n"
    "  Tab                 show or hide the text layer\n"
    "  i                   show or hide the channel panel\n"
    "  g G, s S, d D, m M  trail length, release, decay step, decay period\n"
    "  Ctrl-Z              stop (fg plays on); Ctrl-C breaks off\n";

}  // namespace

// Goes through the arguments from the left, and the first --help or --version decides: "--version
// --help" prints just the banner. True means an answer was printed; false means neither was found
// and nothing was written.
bool answerHelp(const char* programPath, int argc, char** argv) {
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    const bool help = std::strcmp(argv[i], "--help") == 0;
    if (!help && std::strcmp(argv[i], "--version") != 0) continue;
    std::printf("%s\n", kBanner);
    if (!help) return true;
    // The program name as the usage line without names shows it.
    char name[64];
    // Works on a copy, since cutting the extension and changing the case both write into the text.
    // A base name longer than 63 bytes is cut to fit.
    std::snprintf(name, sizeof name, "%s", common::baseName(programPath));
    // The last dot counts: "play.v2.exe" becomes "play.v2", and a name without a dot stays whole.
    if (char* dot = std::strrchr(name, '.'); dot != nullptr) *dot = '\0';
    common::toLowerAscii(name);
    std::printf("Usage: %s filename...\n\n", name);
    // The cast gives the gain the type that %.2f reads, whatever arithmetic type the constant has.
    std::printf(kHelpBody, static_cast<double>(machine::kDefaultGain), machine::kDefaultRate);
    return true;
  }
  return false;
}

}  // namespace driver
