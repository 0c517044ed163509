// Break requests: SIGINT, SIGTERM and SIGHUP set a flag and wake any sleep
// through a self-pipe; the main line runs the handler where it polls.
// SIGTERM and SIGHUP also ask for the end: no wait for the user follows.
// A break signal the parent set to be ignored (nohup) stays ignored.
// Crash signals (and break signals before a handler is set) run the
// registered emergency restores, then end the process by the signal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "machine/machine_internal.h"

namespace machine {
namespace {

constexpr int kBreakSignals[] = {SIGINT, SIGTERM, SIGHUP};
// SIGQUIT (Ctrl-\ on the terminal) ends the program at once, as a crash does.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT};
constexpr int kMaxEmergencyRestores = 8;

volatile sig_atomic_t breakRequested = 0;
volatile sig_atomic_t endAsked = 0;
volatile sig_atomic_t suspendRequested = 0;
volatile sig_atomic_t endAtOnce = 0;
void (*suspendPause)() = nullptr;
void (*suspendResume)() = nullptr;
constexpr int kMaxResumeHooks = 8;
void (*resumeHooks[kMaxResumeHooks])() = {};
int resumeHookCount = 0;
int breakPipe[2] = {-1, -1};
void (*breakHandler)() = nullptr;
bool handlerRunning = false;  // it never returns: set once it has started

// Written only by the main line; read by the signal handler.
void (*volatile emergencyRestores[kMaxEmergencyRestores])() = {};
volatile sig_atomic_t emergencyCount = 0;

// Async-signal-safe: a flag and one write.
void markBreak() {
  const int savedErrno = errno;
  breakRequested = 1;
  if (breakPipe[1] >= 0) {
    const char byte = 1;
    const ssize_t written = write(breakPipe[1], &byte, 1);
    (void)written;
  }
  errno = savedErrno;
}

// Wakes a sleep without requesting a break.
void markBreakPipeOnly() {
  const int savedErrno = errno;
  if (breakPipe[1] >= 0) {
    const char byte = 0;
    const ssize_t written = write(breakPipe[1], &byte, 1);
    (void)written;
  }
  errno = savedErrno;
}

extern "C" void onBreakSignal(int signalNumber) {
  if (endAtOnce != 0) {
    detail::runEmergencyRestores();
    _exit(130);
  }
  if (signalNumber != SIGINT) endAsked = 1;
  markBreak();
}

// Gives back what must not outlive the process, then lets the signal end it
// as it would have without us.
extern "C" void onFatalSignal(int signalNumber) {
  detail::runEmergencyRestores();
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

// Ctrl-Z: noted here, carried out by the main line (checkSuspend), which
// silences the song before the terminal is given back and the process stops.
extern "C" void onSuspendSignal(int) {
  suspendRequested = 1;
  markBreakPipeOnly();
}

// Takes over Ctrl-Z unless the shell has no job control (it ignores SIGTSTP).
void catchSuspend() {
  struct sigaction current {};
  sigaction(SIGTSTP, nullptr, &current);
  if (current.sa_handler == SIG_IGN) return;
  struct sigaction request {};
  request.sa_handler = onSuspendSignal;
  sigemptyset(&request.sa_mask);
  sigaction(SIGTSTP, &request, nullptr);
}

void drainBreakPipe() {
  if (breakPipe[0] < 0) return;
  char bytes[64];
  while (read(breakPipe[0], bytes, sizeof bytes) > 0) {
  }
}

// Which break signals the process was started with ignored, looked at
// before the first change.
struct Inherited {
  bool known = false;
  bool ignored[sizeof kBreakSignals / sizeof kBreakSignals[0]] = {};
};
Inherited inherited;

bool ignoredFromStart(int signalNumber) {
  if (!inherited.known) {
    for (std::size_t i = 0; i < sizeof kBreakSignals / sizeof kBreakSignals[0]; ++i) {
      struct sigaction current {};
      sigaction(kBreakSignals[i], nullptr, &current);
      inherited.ignored[i] = current.sa_handler == SIG_IGN;
    }
    inherited.known = true;
  }
  for (std::size_t i = 0; i < sizeof kBreakSignals / sizeof kBreakSignals[0]; ++i) {
    if (kBreakSignals[i] == signalNumber) return inherited.ignored[i];
  }
  return false;
}

template <std::size_t N>
void setDisposition(const int (&signals)[N], void (*action)(int), int flags) {
  struct sigaction request {};
  request.sa_handler = action;
  sigemptyset(&request.sa_mask);
  request.sa_flags = flags;
  for (int signalNumber : signals) {
    if (!ignoredFromStart(signalNumber)) sigaction(signalNumber, &request, nullptr);
  }
}

constexpr int kFatalFlags = SA_RESETHAND | SA_NODEFER;

// Break signals without a handler: the default end, after the restores.
void setIdleBreakDisposition() {
  if (emergencyCount > 0) {
    setDisposition(kBreakSignals, onFatalSignal, kFatalFlags);
  } else {
    setDisposition(kBreakSignals, SIG_DFL, 0);
  }
}

}  // namespace

bool detail::signalPending() {
  return breakRequested != 0 || suspendRequested != 0;
}

bool endRequested() {
  return endAsked != 0;
}

bool detail::breakUnderway() {
  return breakRequested != 0 || endAsked != 0 || handlerRunning || outputFailureWaiting();
}

void takeBreakRequest() {
  detail::checkBreak();
}

void setBreakHandler(void (*handler)()) {
  if (handler == nullptr) {
    breakHandler = nullptr;
    setIdleBreakDisposition();
    return;
  }
  if (breakPipe[0] < 0 && pipe2(breakPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    breakPipe[0] = breakPipe[1] = -1;  // the flag alone still works
  }
  breakHandler = handler;
  // No SA_RESTART: a request ends the sleep it lands in.
  setDisposition(kBreakSignals, onBreakSignal, 0);
  catchSuspend();
}

void setSuspendHandlers(void (*pause)(), void (*resume)()) {
  suspendPause = pause;
  suspendResume = resume;
}

namespace detail {

void checkSuspend() {
  if (suspendRequested == 0) return;
  suspendRequested = 0;
  drainBreakPipe();  // its wake-up byte; a break request keeps its flag
  if (suspendPause != nullptr) suspendPause();
  midiFlush();
  runEmergencyRestores();
  signal(SIGTSTP, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  raise(SIGTSTP);  // stops here until SIGCONT
  catchSuspend();
  for (int i = 0; i < resumeHookCount; ++i) resumeHooks[i]();
  if (suspendResume != nullptr) suspendResume();
}

void checkBreak() {
  if (takeOutputFailure()) {
    // A failed output ends the program as a break does; when the handler is
    // already at work, or there is none, it ends here.
    breakRequested = 0;
    drainBreakPipe();
    if (breakHandler == nullptr || handlerRunning) endProgram(1);
    handlerRunning = true;
    breakHandler();
  }
  if (breakRequested == 0) return;
  breakRequested = 0;
  drainBreakPipe();
  if (breakHandler != nullptr) {
    handlerRunning = true;
    breakHandler();
  }
}

void endAtOnceOnBreak(bool on) {
  if (on) checkBreak();
  endAtOnce = on ? 1 : 0;
  if (on && breakRequested != 0) {  // arrived between the check and the switch
    runEmergencyRestores();
    _exit(130);
  }
}

bool breakUnderWay() {
  return handlerRunning;
}

void requestBreak() {
  if (breakHandler != nullptr) {
    markBreak();
  } else {
    raise(SIGINT);  // before the traps: the default end, as for Ctrl-C
  }
}

void addEmergencyRestore(void (*restore)()) {
  if (restore == nullptr) return;
  for (int i = 0; i < emergencyCount; ++i) {
    if (emergencyRestores[i] == restore) return;
  }
  if (emergencyCount < kMaxEmergencyRestores) {
    emergencyRestores[emergencyCount] = restore;
    emergencyCount = emergencyCount + 1;  // published after the entry is in place
  }
  setDisposition(kCrashSignals, onFatalSignal, kFatalFlags);
  if (breakHandler == nullptr) setIdleBreakDisposition();
}

void addResumeHook(void (*resume)()) {
  if (resume == nullptr) return;
  for (int i = 0; i < resumeHookCount; ++i) {
    if (resumeHooks[i] == resume) return;
  }
  if (resumeHookCount < kMaxResumeHooks) resumeHooks[resumeHookCount++] = resume;
  catchSuspend();
}

void runEmergencyRestores() {
  for (int i = emergencyCount - 1; i >= 0; --i) {
    void (*restore)() = emergencyRestores[i];
    if (restore != nullptr) restore();
  }
}

int breakPipeFd() {
  return breakPipe[0];
}

void breakReset() {
  setDisposition(kBreakSignals, SIG_DFL, 0);  // an ignored one stays ignored
  setDisposition(kCrashSignals, SIG_DFL, 0);
  inherited = Inherited{};
  breakHandler = nullptr;
  handlerRunning = false;
  breakRequested = 0;
  endAsked = 0;
  suspendRequested = 0;
  endAtOnce = 0;
  suspendPause = nullptr;
  suspendResume = nullptr;
  resumeHookCount = 0;
  signal(SIGTSTP, SIG_DFL);
  emergencyCount = 0;
  for (auto& restore : emergencyRestores) restore = nullptr;
  for (int& fd : breakPipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  waitDescriptorsChanged();
}

}  // namespace detail
}  // namespace machine
