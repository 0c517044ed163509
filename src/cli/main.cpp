/*
 * Passes the command line to cli::run and exits with its status.
 */
#include "cli/cli.h"

int main(int argc, char** argv) {
  return cli::run(argc, argv);
}
