// An output that stopped working (a write that failed, the display's
// connection lost): its line is kept where it happened, deep in an output,
// and the main line ends the program at its next break check.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/common.h"
#include "machine/machine_internal.h"

namespace machine::detail {
namespace {

struct FailureState {
  bool failed = false;
  bool taken = false;    // the break path has been started for it
  bool written = false;  // its line has gone to the message descriptor
  char line[600] = "";
};
FailureState failure;

}  // namespace

void reportOutputFailure(const char* format, ...) {
  if (failure.failed) return;  // the first failure is the one to tell
  const int savedErrno = errno;
  va_list arguments;
  va_start(arguments, format);
  common::formatMessageList(failure.line, sizeof failure.line - 1, format, arguments);
  va_end(arguments);
  std::strcat(failure.line, "\n");
  failure.failed = true;
  errno = savedErrno;
}

bool outputFailed() {
  return failure.failed;
}

bool outputFailureWaiting() {
  return failure.failed && !failure.taken;
}

bool takeOutputFailure() {
  if (!outputFailureWaiting()) return false;
  failure.taken = true;
  return true;
}

void writeOutputFailure(int fd) {
  if (!failure.failed || failure.written) return;
  failure.written = true;
  writeAll(fd, failure.line, std::strlen(failure.line));  // lost when that too is broken
}

void outputFailureReset() {
  failure = FailureState{};
}

}  // namespace machine::detail
