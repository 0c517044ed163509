// The virtual clock with a screen shown: a song plays through at once, with
// the same bytes at the same times as with no display.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/player.h"

namespace {

using testsupport::TempDir;

// Runs the player on a pseudo-terminal until it ends or `boundSeconds` pass;
// returns its exit status, or -1 when it was still running.
int runOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  int boundSeconds) {
  const testsupport::PlayerCommand command(args, env, "xterm-256color");
  winsize size{30, 100, 0, 0};
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return -2;
  if (pid == 0) {
    execve(command.program.c_str(), command.argv.data(), command.envp.data());
    _exit(127);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(boundSeconds);
  int status = -1;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < end) {
    pollfd entry{master, POLLIN, 0};
    if (poll(&entry, 1, 20) > 0) {
      char buffer[65536];
      if (read(master, buffer, sizeof buffer) <= 0) entry.fd = -1;
    }
    ended = waitpid(pid, &status, WNOHANG) == pid;
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(master);
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(VirtualClockOnScreen, ASongWithRestsPlaysThroughAsWithNoDisplay) {
  TempDir dir;
  const std::string song = std::string(PC98_SOURCE_DIR) + "/examples/rain.mid";
  const auto quiet =
      testsupport::runPlayer({song}, {"PC98PLAY_MIDI=capture:" + dir.file("none.txt"),
                                      "PC98PLAY_DISPLAY=none", "PC98PLAY_CLOCK=virtual"});
  ASSERT_EQ(quiet.exitStatus, 0) << quiet.err;
  // The song's time in the title once a second must not hold the clock still.
  EXPECT_EQ(runOnTerminal(
                {song},
                {"PC98PLAY_MIDI=capture:" + dir.file("terminal.txt"), "PC98PLAY_DISPLAY=terminal",
                 "PC98PLAY_TERMINAL=cells", "PC98PLAY_CLOCK=virtual"},
                60),
            0);
  EXPECT_EQ(testsupport::readFile(dir.file("terminal.txt")),
            testsupport::readFile(dir.file("none.txt")));
}

}  // namespace
