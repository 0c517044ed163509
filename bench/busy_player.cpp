// The player with a wait loop that never sleeps between passes, as the
// original spun: the reference for the CPU figures of bench/cpu.py.
#include "cli/cli.h"
#include "host/play.h"

int main(int argc, char** argv) {
  return cli::run(argc, argv, [](host::Config& config) { config.machine.everyPass = true; });
}
