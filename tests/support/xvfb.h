// Child processes of the end-to-end tests: waiting for them with a deadline,
// ending them, and an Xvfb server of a test's own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

extern char** environ;

namespace testsupport {

inline bool toolThere(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Waits up to `seconds` for the child to end; its exit status (128 + signal
// when killed), or -1 while it still runs.
inline int waitForChild(pid_t pid, double seconds) {
  int status = 0;
  if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// waitForChild's status; a child still running after `seconds` is killed
// (and reaped) and -1 returned.
inline int exitWithin(pid_t pid, double seconds) {
  const int status = waitForChild(pid, seconds);
  if (status < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return status;
}

// Ends a child that may still run: `signal` first, SIGKILL if it lingers.
inline void endChild(pid_t& pid, int signal) {
  if (pid <= 0) return;
  kill(pid, signal);
  if (waitForChild(pid, 5) < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

// The X display numbers the tests may take: PC98_TEST_DISPLAYS, "FIRST-LAST"
// (or one number), 140-219 when it is not set; in the order this process
// tries them, from a place of its own, so that tests running side by side
// seldom try the same number first.
inline std::vector<int> testDisplayNumbers() {
  int first = 140, last = 219;
  if (const char* range = std::getenv("PC98_TEST_DISPLAYS"); range != nullptr && *range != '\0') {
    char dash = '-';
    int end = -1;
    const int read = std::sscanf(range, "%d%c%d", &first, &dash, &end);
    if (read == 1) end = first;
    if (read == 0 || read == 2 || dash != '-' || first < 0 || end < first || end > 65535) {
      std::fprintf(stderr, "PC98_TEST_DISPLAYS=%s: not FIRST-LAST\n", range);
      std::abort();
    }
    last = end;
  }
  const int count = last - first + 1;
  std::vector<int> numbers;
  for (int i = 0; i < count; ++i)
    numbers.push_back(first + (static_cast<int>(getpid()) + i) % count);
  return numbers;
}

// An Xvfb server of the test's own on a display number nobody uses.
struct Xvfb {
  pid_t pid = -1;
  std::string display;

  // `screen`: the server's screen, width x height x depth.
  bool start(const std::string& screen = "800x600x24") {
    for (const int number : testDisplayNumbers()) {
      const std::string n = std::to_string(number);
      if (std::filesystem::exists("/tmp/.X11-unix/X" + n) ||
          std::filesystem::exists("/tmp/.X" + n + "-lock")) {
        continue;
      }
      if (startOn(n, screen)) {
        display = ":" + n;
        return true;
      }
    }
    return false;
  }

  // Starts the server on `number`; true once it accepts connections (it
  // writes its display number to -displayfd then).
  bool startOn(const std::string& number, const std::string& screen = "800x600x24") {
    int ready[2];
    if (pipe(ready) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {
        "Xvfb", ":" + number, "-displayfd", std::to_string(ready[1]), "-screen", "0",
        screen, "-nolisten",  "tcp"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    if (spawned != 0) {
      close(ready[0]);
      pid = -1;
      return false;
    }
    std::string written;
    pollfd entry{ready[0], POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (written.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      if (poll(&entry, 1, 100) <= 0) continue;
      char buffer[32];
      const ssize_t got = read(ready[0], buffer, sizeof buffer);
      if (got <= 0) break;  // the server ended: the display was taken after all
      written.append(buffer, static_cast<std::size_t>(got));
    }
    close(ready[0]);
    if (written.find('\n') != std::string::npos) return true;
    endChild(pid, SIGTERM);
    return false;
  }

  ~Xvfb() { endChild(pid, SIGTERM); }  // SIGTERM: Xvfb removes its socket and lock
};

}  // namespace testsupport
