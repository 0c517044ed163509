// Break requests: SIGINT, SIGTERM and SIGHUP set a flag and wake any sleep
// through a self-pipe; the main line runs the handler where it polls.
// SIGTERM and SIGHUP also ask for the end: no wait for the user follows.
// A break signal the parent set to be ignored (nohup) stays ignored.
// Crash signals (and break signals before a handler is set) run the
// registered emergency restores, then end the process by the signal.
// The terminal (its modes, the screen drawn there, its keys) is held only
// while the player's job is the terminal's foreground: taken when it comes
// there, given back when it leaves.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "host/displays/display.h"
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

// The job's place at the terminal: which standard stream tells it, whether
// the terminal is held, and a SIGCONT (fg or bg) to look again after.
struct JobState {
  int terminalFd = -1;  // -1: no standard stream is a terminal, nothing to hand over
  bool held = true;
  uint64_t lastLookNs = 0;
  bool stopSignalsIgnoredFromStart = false;
};
JobState job;
volatile sig_atomic_t continued = 0;
volatile sig_atomic_t jobTerminalFd = -1;  // job.terminalFd, for the handlers

// Between SIGCONTs the foreground is looked at no more than this often, at
// the looks the main line makes anyway.
constexpr uint64_t kForegroundLookNs = 100'000'000;

bool inForeground(int fd) {
  return !detail::terminalOfAnotherJob(fd);
}

extern "C" void onContinueSignal(int) {
  continued = 1;
  markBreakPipeOnly();
}

// SIGTTOU and SIGTTIN. In the foreground someone asks the player to stop:
// as Ctrl-Z. In the background they come from its own use of the terminal
// (a message to standard error with tostop set, the modes given back before
// it noticed): never a stop; ignored from here, the call is made again and
// goes through, and the main line lets the terminal go at its next look.
extern "C" void onTerminalStopSignal(int signalNumber) {
  const int savedErrno = errno;
  if (jobTerminalFd >= 0 && inForeground(jobTerminalFd)) {
    suspendRequested = 1;
  } else {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(signalNumber, &ignore, nullptr);
    continued = 1;
  }
  markBreakPipeOnly();
  errno = savedErrno;
}

// Held, SIGTTOU and SIGTTIN ask for a stop; let go, they are ignored: a job
// in the background is never stopped for the terminal.
void setTerminalStopSignals(bool held) {
  if (job.stopSignalsIgnoredFromStart) return;
  struct sigaction request {};
  request.sa_handler = held ? onTerminalStopSignal : SIG_IGN;
  sigemptyset(&request.sa_mask);
  request.sa_flags = SA_RESTART;  // the call that raised it is made again
  sigaction(SIGTTOU, &request, nullptr);
  sigaction(SIGTTIN, &request, nullptr);
}

// Takes the terminal (the modes first: the display's queries read their
// answers through them) or gives it back (the screen first, then the modes).
void holdTerminal(bool held) {
  if (held == job.held) return;
  job.held = held;
  if (held) {
    setTerminalStopSignals(true);
    detail::keyboardHold(true);
    display::holdTerminal(true);
  } else {
    setTerminalStopSignals(false);
    display::holdTerminal(false);
    detail::keyboardHold(false);
  }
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
  return breakRequested != 0 || suspendRequested != 0 || continued != 0;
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
  if (suspendRequested != 0) {
    suspendRequested = 0;
    drainBreakPipe();  // its wake-up byte; a break request keeps its flag
    if (suspendPause != nullptr) suspendPause();
    midiFlush();
    if (job.terminalFd >= 0) holdTerminal(false);  // given back whole before the stop
    signal(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    raise(SIGTSTP);  // stops here until SIGCONT
    catchSuspend();
    continued = 1;  // fg takes the terminal again, bg leaves it to the shell
    checkForeground();
    if (suspendResume != nullptr) suspendResume();
    return;
  }
  checkForeground();
}

void checkForeground() {
  if (job.terminalFd < 0) return;
  const uint64_t now = lastReadingNs();
  if (continued == 0 && now >= job.lastLookNs && now - job.lastLookNs < kForegroundLookNs) return;
  if (continued != 0) {
    continued = 0;
    drainBreakPipe();  // its wake-up byte; a break request keeps its flag
  }
  job.lastLookNs = now;
  holdTerminal(inForeground(job.terminalFd));
}

void jobControlPrepare(int keyboardFd) {
  job = JobState{};
  continued = 0;
  jobTerminalFd = -1;
  const int candidates[] = {keyboardFd, 0, 1, 2};
  for (int fd : candidates) {
    if (fd >= 0 && isatty(fd) != 0) {
      job.terminalFd = fd;
      break;
    }
  }
  if (job.terminalFd < 0) return;
  struct sigaction current {};
  sigaction(SIGTTOU, nullptr, &current);
  job.stopSignalsIgnoredFromStart = current.sa_handler == SIG_IGN;
  job.held = inForeground(job.terminalFd);
  jobTerminalFd = job.terminalFd;
  setTerminalStopSignals(job.held);
  struct sigaction request {};
  request.sa_handler = onContinueSignal;
  sigemptyset(&request.sa_mask);
  request.sa_flags = SA_RESTART;
  sigaction(SIGCONT, &request, nullptr);
}

bool terminalHeld() {
  return job.held;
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
  signal(SIGTSTP, SIG_DFL);
  if (job.terminalFd >= 0) {
    signal(SIGCONT, SIG_DFL);
    if (!job.stopSignalsIgnoredFromStart) {
      signal(SIGTTOU, SIG_DFL);
      signal(SIGTTIN, SIG_DFL);
    }
  }
  job = JobState{};
  continued = 0;
  jobTerminalFd = -1;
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
