#include "driver/driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "driver/options.h"
#include "interaction/wait_loop.h"
#include "machine/machine.h"
#include "sequencer/event_output.h"
#include "song/song_playback.h"
#include "textui/screen.h"

namespace driver {

namespace {

// The names as typed, kept for the run beside their upper-cased copies.
char** typedNames = nullptr;
char** shownNames = nullptr;

// The executable's full path; entry 0 of the arguments as typed when the
// system cannot tell it (copied: the expansion shortens that entry). False
// when memory runs out.
bool copyProgramPath(const char* argv0) {
  const char* path = machine::executablePath();
  if (path == nullptr && argv0 != nullptr) {
    path = copyNameText(argv0);
    if (path == nullptr) return false;
  }
  common::programPath = path != nullptr ? path : "";
  return true;
}

}  // namespace

void breakTrap() {
  machine::stopTickTimer();
  sequencer::sendResetMessages();
  textui::restoreScreen();
  machine::endProgram(130);
}

// Linux has no critical-error prompt to silence: a failing open simply fails,
// so the break trap is the only one to install.
void installTraps() {
  machine::setBreakHandler(breakTrap);
  // Ctrl-Z pauses the song (silence, its clock still) before the stop.
  machine::setSuspendHandlers(interaction::suspendPause, interaction::suspendResume);
}

namespace {

constexpr uint64_t kShortestPassNs = 1'000'000'000;

// Waits until clock time `until` between two passes of a repeat, so that a
// list of short songs (or of files that do not play) never spins. Returns
// true when q or Q asks for the end; other keys have no song to act on.
bool restBeforePass(uint64_t until) {
  while (machine::nowNs() < until) {
    machine::waitForTimeOrInput(until);
    const int16_t key = machine::readKey();
    if (key == 'q' || key == 'Q') return true;
  }
  return false;
}

}  // namespace

void runFileLoop(int argc, char** argv, char** typed, RepeatMode repeat) {
  const int count = argc - 1;
  int position = 1;
  // A pass is one play of the song (One) or of the list (All).
  uint64_t passStartNs = machine::nowNs();
  while (position < argc) {
    common::toUpperAscii(argv[position]);
    if (repeat == RepeatMode::One) passStartNs = machine::nowNs();
    const common::PlayOutcome outcome =
        song::playSong(typed[position], argv[position], position, count);
    if (outcome == common::kOutcomeQuit) break;
    bool newPass = false;
    if (outcome == common::kOutcomeNext && song::lastSongPlayedThrough() &&
        repeat == RepeatMode::One) {
      newPass = true;  // the same song again
    } else {
      if (outcome == common::kOutcomeSame) {
        position -= 1;
      } else if (outcome == common::kOutcomePrevious) {
        position -= 2;
        if (position < 0) position = 0;
      }
      position += 1;
      if (position >= argc && repeat == RepeatMode::All) {
        position = 1;
        newPass = true;
      }
    }
    if (newPass) {
      if (restBeforePass(passStartNs + kShortestPassNs)) break;
      passStartNs = machine::nowNs();
    }
  }
}

int play(const Config& config, int count, char** names) {
  // Names are opened as typed; the upper-cased copy is what the player shows.
  // Those of a play before are given back first.
  for (int i = 1; shownNames != nullptr && shownNames[i] != nullptr; ++i) std::free(shownNames[i]);
  std::free(shownNames);
  std::free(typedNames);
  typedNames = static_cast<char**>(std::calloc(static_cast<std::size_t>(count) + 2, sizeof(char*)));
  shownNames = static_cast<char**>(std::calloc(static_cast<std::size_t>(count) + 2, sizeof(char*)));
  if (typedNames == nullptr || shownNames == nullptr) {
    std::fputs("exargs(): Not enough memory\n", stderr);
    return 1;
  }
  for (int i = 1; i <= count; ++i) {
    typedNames[i] = names[i - 1];
    shownNames[i] = copyNameText(names[i - 1]);
    if (shownNames[i] == nullptr) return 1;
  }
  machine::Config machineConfig = config.machine;
  machineConfig.songs = typedNames + 1;
  machineConfig.songCount = count;
  // Armed before anything slow (the SoundFont load): a break while the
  // machine is prepared is taken as soon as it is ready, and gives it all back.
  installTraps();
  try {
    char error[512];
    if (!machine::prepare(machineConfig, error, sizeof error)) {
      reportError(error, config.byOption, stderr);
      return 1;
    }
    machine::takeBreakRequest();
    textui::setupScreen();
    if (machine::textLayerFromStart()) {
      // As if Tab and i had been pressed: the text layer and the channel panel.
      common::playerFlags |= common::kFlagTextLayerShown | common::kFlagPanelShown;
      textui::showTextLayer();
    }
    machine::openMidiPort();
    runFileLoop(count + 1, shownNames, typedNames, config.repeat);
    sequencer::sendResetMessages();
    textui::restoreScreen();
    return machine::finishProgram(0);  // 1 instead when an output failed on the way
  } catch (const machine::ProgramEnd& end) {
    // A break, or a failed output, after its closing reset and the screen given back.
    return machine::finishProgram(end.status);
  }
}

int run(int argc, char** argv) {
  machine::guardStandardStreams();  // before anything is opened
  if (!copyProgramPath(argc > 0 ? argv[0] : nullptr)) return 1;
  char* emptyArgv[] = {nullptr};
  if (argc == 0 || argv == nullptr) argv = emptyArgv;
  OptionValues values;
  if (argv[0] != nullptr) {
    // The variables and the options are read; what is left is expanded as
    // before. Kept for the run, as the names it holds are.
    static char** rest = nullptr;
    rest = static_cast<char**>(std::malloc((static_cast<std::size_t>(argc) + 3) * sizeof(char*)));
    if (rest == nullptr) {
      std::fputs("exargs(): Not enough memory\n", stderr);
      return 1;
    }
    const OptionOutcome outcome = readOptions(argc, argv, rest, values, stdout, stderr);
    if (outcome == OptionOutcome::Answered) return 0;
    if (outcome != OptionOutcome::Play) return outcome == OptionOutcome::Misused ? 2 : 1;
    argv = rest;
    const char* midi = optionValue(values, "output");
    if (midi != nullptr && std::strcmp(midi, "list") == 0) {
      machine::Config listed;
      listed.soundFont = optionValue(values, "soundfont");
      return machine::listOutputs(listed, stdout);
    }
  }
  char** options = nullptr;
  if (!exargs(argc, argv, options)) return 1;
  char* programName = argv[0];
  if (argc < 2) {
    common::toLowerAscii(programName);
    std::printf("%s\n", kBanner);
    std::printf("Usage: %s filename...\n", programName);
    return 0;
  }
  Config config;
  char error[512];
  if (!makeConfig(values, config, error, sizeof error)) {
    reportError(error, config.byOption, stderr);
    return 1;
  }
  return play(config, argc - 1, argv + 1);
}

}  // namespace driver
