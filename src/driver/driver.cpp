#include "driver/driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "interaction/wait_loop.h"
#include "machine/machine.h"
#include "sequencer/event_output.h"
#include "song/song_playback.h"
#include "textui/screen.h"

namespace driver {

namespace {

char* typedNames[kMaxNames + 2];

// The executable's full path; entry 0 of the arguments as typed when the
// system cannot tell it (copied: the expansion shortens that entry).
void copyProgramPath(const char* argv0) {
  const char* path = machine::executablePath();
  if (path == nullptr && argv0 != nullptr) path = copyNameText(argv0);
  common::programPath = path != nullptr ? path : "";
}

}  // namespace

void breakTrap() {
  machine::stopTickTimer();
  sequencer::sendResetMessages();
  textui::restoreScreen();
  machine::exitProgram(130);
}

// Linux has no critical-error prompt to silence: a failing open simply fails,
// so the break trap is the only one to install.
void installTraps() {
  machine::setBreakHandler(breakTrap);
  // Ctrl-Z pauses the song (silence, its clock still) before the stop.
  machine::setSuspendHandlers(interaction::suspendPause, interaction::suspendResume);
}

void runFileLoop(int argc, char** argv, char** typed, machine::RepeatMode repeat) {
  const auto count = static_cast<int16_t>(argc - 1);
  // Counted in int: one past the 32,767th name does not fit 16 bits.
  int position = 1;
  bool anyPlayed = false;  // in this pass over the list
  while (position < argc) {
    common::toUpperAscii(argv[position]);
    const common::PlayOutcome outcome =
        song::playSong(typed[position], argv[position], static_cast<int16_t>(position), count);
    if (outcome == common::kOutcomeQuit) break;
    const bool playedThrough = outcome == common::kOutcomeNext && song::lastSongPlayedThrough();
    anyPlayed |= playedThrough;
    if (playedThrough && repeat == machine::RepeatMode::One) continue;
    if (outcome == common::kOutcomeSame) {
      position -= 1;
    } else if (outcome == common::kOutcomePrevious) {
      position -= 2;
      if (position < 0) position = 0;
    }
    position += 1;
    if (position == argc && repeat == machine::RepeatMode::All && anyPlayed) {
      position = 1;
      anyPlayed = false;
    }
  }
}

int run(int argc, char** argv) {
  machine::guardStandardStreams();  // before anything is opened
  copyProgramPath(argc > 0 ? argv[0] : nullptr);
  char* emptyArgv[] = {nullptr};
  if (argc == 0 || argv == nullptr) argv = emptyArgv;
  if (argv[0] != nullptr && answerHelp(argv[0], argc, argv)) return 0;
  char** options = nullptr;
  exargs(argc, argv, options);
  char* programName = argv[0];
  if (argc < 2) {
    common::toLowerAscii(programName);
    std::printf("%s\n", "PC-9801 MIDI player v0.91");
    std::printf("Usage: %s filename...\n", programName);
    return 0;
  }
  // Names are opened as typed; the upper-cased copy is what the player shows.
  for (int i = 1; i < argc; ++i) {
    typedNames[i] = argv[i];
    argv[i] = copyNameText(argv[i]);
  }

  machine::Config config;
  char error[512];
  if (!machine::configFromEnvironment(config, error, sizeof error)) {
    std::fprintf(stderr, "%s\n", error);
    return 1;
  }
  // Armed before anything slow (the SoundFont load): a break while the
  // machine is prepared is taken as soon as it is ready, and gives it all back.
  installTraps();
  if (!machine::prepare(config, error, sizeof error)) {
    std::fprintf(stderr, "%s\n", error);
    return 1;
  }
  machine::takeBreakRequest();
  textui::setupScreen();
  machine::openMidiPort();
  runFileLoop(argc, argv, typedNames, config.repeat);
  sequencer::sendResetMessages();
  textui::restoreScreen();
  machine::exitProgram(0);  // 1 instead when an output failed on the way
}

}  // namespace driver
