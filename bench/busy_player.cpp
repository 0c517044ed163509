// The player with a wait loop that never sleeps between passes, as the
// original spun: the reference for the CPU figures of bench/cpu.py.
#include "cli/cli.h"
#include "driver/driver.h"
#include "machine/machine.h"
#include "machine/test_hooks.h"

int main(int argc, char** argv) {
  machine::setIdleSleepForTest(false);
  return cli::run(argc, argv);
}
