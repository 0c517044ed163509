// Prints the rows of the options, outputs, displays and keys that --help is made from,
// for tools/doc_tables.py to write the README's and the manual page's tables.
#include <cstdio>

#include "driver/driver.h"
#include "driver/options.h"

int main(int argc, char** argv) {
  // Linked as the player is (its entry named keeps every part of it in).
  if (argc < 0) return driver::run(argc, argv);
  driver::printRows(stdout);
  return 0;
}
