#include "cli/cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/options.h"
#include "common/common.h"
#include "driver/driver.h"
#include "host/host.h"
#include "host/play.h"

namespace cli {

int run(int argc, char** argv, void (*adjust)(host::Config& config)) {
  machine::guardStandardStreams();  // before anything is opened
  if (!driver::copyProgramPath(argc > 0 ? argv[0] : nullptr)) return 1;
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
  if (!driver::exargs(argc, argv, options)) return 1;
  char* programName = argv[0];
  if (argc < 2) {
    common::toLowerAscii(programName);
    std::printf("%s\n", driver::kBanner);
    std::printf("Usage: %s filename...\n", programName);
    return 0;
  }
  Config config;
  char error[512];
  if (!makeConfig(values, config, error, sizeof error)) {
    reportError(error, config.byOption, stderr);
    return 1;
  }
  config.machine.mediaControls = true;  // the program is a desktop's media player
  if (adjust != nullptr) adjust(config);
  return host::play(config, argc - 1, argv + 1);
}

}  // namespace cli
