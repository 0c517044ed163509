/*
 * Hands the command line to driver::run and returns its status.
 */
#include "driver/driver.h"

int main(int argc, char** argv) {
  return driver::run(argc, argv);
}
