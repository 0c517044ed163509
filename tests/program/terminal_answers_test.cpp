// The player on a pseudo-terminal that this test plays the part of: a
// terminal that answers its questions late and in pieces, and one that stops
// reading what the player writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/player.h"
#include "support/wait.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::waitUntil;

// The player with the slave side of a pty as its terminal, of 80 x 25 cells
// of 10 x 20 pixels.
struct PtyTerminal {
  int master = -1;
  int slave = -1;  // kept open here: the pty keeps its modes after the player ends
  pid_t pid = -1;
  int status = 0;
  bool ended = false;
  std::string output;
  termios before{};

  ~PtyTerminal() {
    if (!ended && pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }

  bool start(const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& cwd) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    const std::string slaveName = ptsname(master);
    slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave < 0 || tcgetattr(slave, &before) != 0) return false;
    const winsize size{25, 80, 800, 500};
    ioctl(slave, TIOCSWINSZ, &size);
    fcntl(master, F_SETFL, O_NONBLOCK);
    // No multiplexer around it, whatever runs the tests.
    std::vector<std::string> strings = {std::string(PC98_BINARY)};
    strings.insert(strings.end(), args.begin(), args.end());
    const std::size_t argumentCount = strings.size();
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("PC98PLAY_", 0) == 0 || entry.rfind("TMUX", 0) == 0 ||
          entry.rfind("STY=", 0) == 0 || entry.rfind("TERM", 0) == 0) {
        continue;
      }
      strings.push_back(entry);
    }
    strings.emplace_back("TERM=xterm-256color");
    strings.insert(strings.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (std::size_t i = 0; i < strings.size(); ++i)
      (i < argumentCount ? argv : envp).push_back(strings[i].data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      setsid();
      const int tty = open(slaveName.c_str(), O_RDWR);  // becomes the controlling terminal
      if (tty < 0 || chdir(cwd.c_str()) != 0) _exit(127);
      for (int fd = 0; fd < 3; ++fd) dup2(tty, fd);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      testsupport::defaultBreakSignals();
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    return true;
  }

  void drain() {
    char buffer[65536];
    for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;) output.append(buffer, got);
  }

  bool hasEnded() {
    if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
    return ended;
  }

  // Reads what the player writes until `text` has come after `from`.
  bool waitForOutput(const std::string& text, std::size_t from = 0) {
    return waitUntil(
               [&] {
                 drain();
                 return output.find(text, from) != std::string::npos || hasEnded();
               },
               20) &&
           output.find(text, from) != std::string::npos;
  }

  void type(const std::string& bytes) const {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t put = write(master, bytes.data() + at, bytes.size() - at);
      if (put > 0) at += static_cast<std::size_t>(put);
    }
  }

  // The exit status once the player has ended (reading meanwhile), -1 when
  // it still runs after `seconds`.
  int finish(double seconds) {
    waitUntil(
        [&] {
          drain();
          return hasEnded();
        },
        seconds);
    drain();
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// kitty's answers: its graphics, then the device attributes.
const std::string kAnswers = "\x1b_Gi=31;OK\x1b\\\x1b[?62;4c";

struct LateCase {
  const char* name;
  // When the answers begin: once the queries came (within the wait), or
  // once the player has drawn its first frame (and title) without them.
  bool afterFrame;
  bool kitty;  // the answers came in time: kitty graphics are drawn
};

// A terminal whose answers come in pieces, a byte at a time, each only once
// the player has read the one before: while the player still waits for them,
// or after it has given up waiting.
TEST(LiveTerminalAnswers, LateOrInPiecesAreNeverTakenAsKeys) {
  const LateCase cases[] = {
      {"in pieces, within the wait", false, true},
      {"in pieces, after the wait", true, false},
  };
  for (const LateCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    PtyTerminal terminal;
    ASSERT_TRUE(terminal.start({PC98_SOURCE_DIR "/examples/march.mid"},
                               {"PC98PLAY_DISPLAY=terminal", "PC98PLAY_MIDI=null"}, dir.path));
    ASSERT_TRUE(terminal.waitForOutput("\x1b[c")) << "the device attributes were never asked";
    if (c.afterFrame) {
      ASSERT_TRUE(terminal.waitForOutput("\x1b]2;pc98play")) << "no frame without the answers";
    }
    const std::size_t answered = terminal.output.size();
    for (char byte : kAnswers) {
      terminal.type(std::string(1, byte));
      // The player has read it (nothing waits in the terminal's input):
      // the next byte comes in a read of its own.
      ASSERT_TRUE(waitUntil(
          [&] {
            terminal.drain();
            int waiting = 0;
            return ioctl(terminal.slave, FIONREAD, &waiting) == 0 && waiting == 0;
          },
          10))
          << "the player stopped reading its terminal";
    }
    // Tab shows the text layer: the channel panel would show there, had the
    // "i" of kitty's answer been taken as a key.
    terminal.type("\t");
    if (c.kitty) {
      ASSERT_TRUE(terminal.waitForOutput("\x1b_Ga=T")) << "kitty graphics were not chosen";
    } else {
      ASSERT_TRUE(terminal.waitForOutput("MARCH.MID", answered))
          << "Tab was not taken: "
          << testing::PrintToString(terminal.output.substr(answered, 3000));
      EXPECT_EQ(terminal.output.find("ch01", answered), std::string::npos)
          << "the channel panel opened";
    }
    EXPECT_FALSE(terminal.hasEnded()) << "an ESC of the answers was taken as Escape";
    terminal.type("q");
    EXPECT_EQ(terminal.finish(20), 0);
  }
}

struct StallCase {
  const char* name;
  const char* mode;
  const char* frame;  // how a frame of the mode begins
  int signal;         // 0: the q key
};

// The terminal stops reading while frames go on: once its buffer is full, q
// or SIGTERM still end the player at once, the terminal modes given back.
TEST(LiveStalledTerminal, QAndSigtermEndThePlayerWithTheModesGivenBack) {
  const StallCase cases[] = {
      {"sixel, q", "sixel", "\x1bP0;1;0q", 0},
      {"sixel, SIGTERM", "sixel", "\x1bP0;1;0q", SIGTERM},
      {"kitty, q", "kitty", "\x1b_Ga=T", 0},
      {"kitty, SIGTERM", "kitty", "\x1b_Ga=T", SIGTERM},
  };
  for (const StallCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    PtyTerminal terminal;
    ASSERT_TRUE(terminal.start({PC98_SOURCE_DIR "/examples/march.mid"},
                               {"PC98PLAY_DISPLAY=terminal", "PC98PLAY_MIDI=null",
                                std::string("PC98PLAY_TERMINAL=") + c.mode},
                               dir.path));
    ASSERT_TRUE(terminal.waitForOutput("\x1b[c"));
    terminal.type("\x1b[?62;4c");
    ASSERT_TRUE(terminal.waitForOutput(c.frame)) << "no frame";
    // From here on nothing is read: the frames fill the terminal's buffer.
    ASSERT_TRUE(waitUntil(
        [&] {
          pollfd entry{terminal.slave, POLLOUT, 0};
          return poll(&entry, 1, 0) == 0;
        },
        20))
        << "the terminal's buffer never filled";
    if (c.signal == 0) {
      terminal.type("q");
    } else {
      kill(terminal.pid, c.signal);
    }
    EXPECT_TRUE(waitUntil([&] { return terminal.hasEnded(); }, 10)) << "the player hangs";
    termios after{};
    ASSERT_EQ(tcgetattr(terminal.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, terminal.before.c_lflag) << "the terminal modes were not given back";
  }
}

}  // namespace
