/*
 * Starts the built player as a child process, feeds it input, waits for it and reads back its
 * output and capture files. A run goes through runPlayer, which builds the command line and
 * environment, spawns the child with its standard streams redirected, collects both output pipes
 * until they close, and then leaves the reaping to waitForExit. A signal can be held back until a
 * moment, a predicate over the output so far or over a file, comes true. Timeouts are reported as
 * failures of the current test, so a stuck player ends the run instead of hanging it.
 */
#include "support/player.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {

// The path is made absolute because the child may change directory before the program is looked
// up, and a relative one would then be resolved from there.
PlayerCommand::PlayerCommand(const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const char* term)
    : program(std::filesystem::absolute(PC98_BINARY).string()) {
  strings.push_back(program);
  strings.insert(strings.end(), args.begin(), args.end());
  // Marks where arguments end and environment begins: with two arguments it is 3, so strings 0 to
  // 2 go to argv and the rest to envp.
  const std::size_t argumentCount = strings.size();
  // A variable of `env` takes the place of the one inherited.
  const auto given = [&env](const char* entry) {
    const char* equals = std::strchr(entry, '=');
    // The length includes the equals sign, so an added TERM=x replaces TERM but leaves TERMINFO
    // alone. An entry without the sign gets length 0 and never matches.
    const std::size_t length = equals != nullptr ? static_cast<std::size_t>(equals - entry) + 1 : 0;
    for (const std::string& added : env) {
      if (length > 0 && added.compare(0, length, entry, length) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    // Only inherited PC98PLAY_ variables are dropped; those in `env` are still appended below.
    if (std::strncmp(*e, "PC98PLAY_", 9) == 0 || given(*e)) continue;
    if (term != nullptr && std::strncmp(*e, "TERM=", 5) == 0) continue;
    strings.emplace_back(*e);
  }
  if (term != nullptr) strings.push_back(std::string("TERM=") + term);
  strings.insert(strings.end(), env.begin(), env.end());
  // Pointers are taken only once `strings` has its final size. Growing it later could move the
  // strings and leave argv and envp dangling.
  for (std::size_t i = 0; i < strings.size(); ++i) {
    (i < argumentCount ? argv : envp).push_back(strings[i].data());
  }
  argv.push_back(nullptr);
  envp.push_back(nullptr);
}

namespace {
constexpr int kBreakSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr auto kMomentPatience = std::chrono::seconds(30);
}  // namespace

// An ignored signal stays ignored across exec, so the default has to be set before it.
void defaultBreakSignals() {
  for (int signalNumber : kBreakSignals) signal(signalNumber, SIG_DFL);
}

std::string readAll(int fd, double seconds) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    pollfd entry{fd, POLLIN, 0};
    // Waits in slices of 50 ms, so the deadline is checked again even when nothing arrives.
    if (poll(&entry, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// SigCgt is a hexadecimal mask with signal n at bit n - 1: 4002 means SIGINT (2) and SIGTERM (15)
// are caught. A process that is gone has no status text and gives false.
bool catchesSignal(int pid, int signalNumber) {
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("SigCgt:\t");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::strtoull(status.c_str() + at + 8, nullptr, 16);
  return ((mask >> (signalNumber - 1)) & 1) != 0;
}

int waitForExit(int pid, double seconds, const char* what) {
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // A pidfd turns readable when the process ends: the wait sleeps until then.
  const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    // Asked before the deadline is looked at, so a process that has already ended is reaped even
    // with no time left.
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0 && errno != EINTR) {
      status = -1;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Wait statuses are not negative, so -2 can mark "still running" and -1 "could not be waited
      // for".
      status = -2;
      break;
    }
    // Without a pidfd (a kernel before 5.3) it looks again each millisecond.
    pollfd entry{process, POLLIN, 0};
    if (process >= 0) {
      poll(&entry, 1, static_cast<int>(left.count()));
    } else {
      poll(nullptr, 0, 1);
    }
  }
  if (process >= 0) close(process);
  if (status != -2) return status;
  ADD_FAILURE() << what << " (pid " << pid << ") did not end within " << seconds << " s: killed";
  kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this blocking wait ends, and it leaves no zombie.
  waitpid(pid, &status, 0);
  return -1;
}

bool fileHolds(const std::string& path, std::size_t bytes) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && static_cast<std::size_t>(info.st_size) >= bytes;
}

bool captureHolds(const std::string& path, std::size_t count) {
  const std::string text = readFile(path);
  // Counts newlines, so a line still being written does not count.
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count;
}

RunMoment whenFileHolds(const std::string& path, std::size_t bytes) {
  // The path is captured by value because the predicate is called after this function has
  // returned.
  return [path, bytes](const RunResult&) { return fileHolds(path, bytes); };
}

RunMoment whenCaptureHolds(const std::string& path, std::size_t count) {
  return [path, count](const RunResult&) { return captureHolds(path, count); };
}

RunResult runPlayer(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const std::string& input, const std::string& cwd, int signal,
                    const RunMoment& when, double boundSeconds) {
  const auto runBound = std::chrono::duration<double>(boundSeconds);
  // Standard input comes from a file, so that every key is there from the start.
  char inputPath[] = "/tmp/pc98input.XXXXXX";
  const int inputFd = mkstemp(inputPath);
  if (inputFd < 0) return {};
  unlink(inputPath);
  if (write(inputFd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return {};
  // The child's descriptor shares this file offset; without the rewind it would start at the end
  // and read nothing.
  lseek(inputFd, 0, SEEK_SET);
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t breakSignals, none;
  sigemptyset(&breakSignals);
  sigemptyset(&none);
  for (int signalNumber : kBreakSignals) sigaddset(&breakSignals, signalNumber);
  posix_spawnattr_setsigdefault(&attributes, &breakSignals);
  // Blocked signals are also inherited across exec, so the mask is emptied as well.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inputFd, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  for (int fd : {inputFd, outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  PlayerCommand command(args, env);

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, command.program.c_str(), &actions, &attributes,
                                  command.argv.data(), command.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(inputFd);
  // While the parent held a write end, the pipe would never report its end and the loop below
  // would not finish.
  close(outPipe[1]);
  close(errPipe[1]);
  RunResult result;
  if (spawned != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }
  bool outOpen = true, errOpen = true;
  const auto started = std::chrono::steady_clock::now();
  bool killed = false;
  // Both pipes are drained together, so the player cannot block on a full one while the other is
  // being read.
  while (outOpen || errOpen) {
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int timeout = 100;
    if (!killed && std::chrono::steady_clock::now() - started > runBound) {
      ADD_FAILURE() << "the player did not end within " << boundSeconds << " s: killed";
      kill(pid, SIGKILL);
      killed = true;
    }
    // A nonzero `signal` means it is still to be sent; it is cleared once sent or given up, which
    // the check after the loop relies on.
    if (signal != 0) {
      if (!when || when(result)) {
        kill(pid, signal);
        signal = 0;
      } else if (std::chrono::steady_clock::now() - started > kMomentPatience) {
        ADD_FAILURE() << "the moment to send signal " << signal << " never came";
        kill(pid, SIGKILL);
        signal = 0;
      } else {
        timeout = 1;  // the moment is looked for again
      }
    }
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      if ((i == 0 && !outOpen) || (i == 1 && !errOpen)) continue;
      // A pipe whose writers are gone may report only POLLHUP; the read then returns 0 and marks
      // the stream closed.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  if (signal != 0) ADD_FAILURE() << "the player ended before signal " << signal << " was sent";
  // Its streams closed, the player is ending: a player that closed them and
  // went on fails here in seconds.
  const int status = waitForExit(pid, killed ? 30 : 10);
  if (status < 0) {
    result.exitStatus = 128 + SIGKILL;
    result.endedBySignal = SIGKILL;
    return result;
  }
  // An exit code of 3 stays 3, while an end by SIGTERM (15) becomes 143.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.endedBySignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

std::vector<CapturedByte> readCapture(const std::string& path) {
  std::vector<CapturedByte> bytes;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long microseconds = 0;
    unsigned value = 0;
    char tail = 0;
    // Exactly two conversions must succeed: a third means text after the byte. The space three
    // from the end demands two hex digits, so "500000 90" passes and "500000 9" does not.
    if (std::sscanf(line.c_str(), "%llu %2x%c", &microseconds, &value, &tail) != 2 ||
        line.size() < 4 || line[line.size() - 3] != ' ') {
      ADD_FAILURE() << "malformed capture line: '" << line << "'";
      break;
    }
    bytes.push_back({microseconds, static_cast<uint8_t>(value)});
  }
  return bytes;
}

TempDir::TempDir() {
  char pattern[] = "/tmp/pc98test.XXXXXX";
  const char* made = mkdtemp(pattern);
  path = made != nullptr ? made : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

void TempDir::write(const std::string& name, const std::vector<uint8_t>& bytes) const {
  std::ofstream out(file(name), std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty string, which catchesSignal and captureHolds take as
// "not yet".
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

const std::vector<uint8_t>& resetBytes() {
  static const std::vector<uint8_t> bytes = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0xF0, 0x41, 0x10,
                                             0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7};
  return bytes;
}

}  // namespace testsupport
