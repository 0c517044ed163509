// Prints the rows of the options, outputs, displays and keys that --help is made from,
// for tools/doc_tables.py to write the README's and the manual page's tables.
#include <cstdio>

#include "cli/cli.h"
#include "cli/options.h"
#include "driver/driver.h"

int main(int argc, char** argv) {
  // Linked as the player is (its entry named keeps every part of it in).
  if (argc < 0) return cli::run(argc, argv);
  cli::printRows(stdout);
  return 0;
}
