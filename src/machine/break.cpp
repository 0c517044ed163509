// Break requests: SIGINT, SIGTERM and SIGHUP set a flag and wake any sleep
// through a self-pipe; the main line runs the handler where it polls.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "machine/machine_internal.h"

namespace machine {
namespace {

constexpr int kBreakSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t breakRequested = 0;
int breakPipe[2] = {-1, -1};
void (*breakHandler)() = nullptr;

extern "C" void onBreakSignal(int) {
  const int savedErrno = errno;
  breakRequested = 1;
  if (breakPipe[1] >= 0) {
    const char byte = 1;
    const ssize_t written = write(breakPipe[1], &byte, 1);
    (void)written;
  }
  errno = savedErrno;
}

void drainBreakPipe() {
  if (breakPipe[0] < 0) return;
  char bytes[64];
  while (read(breakPipe[0], bytes, sizeof bytes) > 0) {
  }
}

void setDisposition(void (*action)(int)) {
  struct sigaction request {};
  request.sa_handler = action;
  sigemptyset(&request.sa_mask);
  request.sa_flags = 0;  // no SA_RESTART: a request ends the sleep it lands in
  for (int signalNumber : kBreakSignals) sigaction(signalNumber, &request, nullptr);
}

}  // namespace

void setBreakHandler(void (*handler)()) {
  if (handler == nullptr) {
    setDisposition(SIG_DFL);
    breakHandler = nullptr;
    return;
  }
  if (breakPipe[0] < 0 && pipe2(breakPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    breakPipe[0] = breakPipe[1] = -1;  // the flag alone still works
  }
  breakHandler = handler;
  setDisposition(onBreakSignal);
}

namespace detail {

void checkBreak() {
  if (breakRequested == 0) return;
  breakRequested = 0;
  drainBreakPipe();
  if (breakHandler != nullptr) breakHandler();
}

int breakPipeFd() {
  return breakPipe[0];
}

void breakReset() {
  setDisposition(SIG_DFL);
  breakHandler = nullptr;
  breakRequested = 0;
  for (int& fd : breakPipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

}  // namespace detail
}  // namespace machine
