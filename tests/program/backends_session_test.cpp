// The large host libraries a run maps: the synthesizer's and the window's
// only when one of them is chosen; and when one of them is missing, one line
// naming it, or for `auto` the fallback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/player.h"
#include "support/tmux.h"

namespace {

using Clock = std::chrono::steady_clock;

// A program with its backends linked in maps their libraries from the start.
#ifdef PC98_STATIC_BACKENDS
#define SKIP_WHEN_LINKED_IN() GTEST_SKIP() << "the backends are linked into the program"
#else
#define SKIP_WHEN_LINKED_IN() (void)0
#endif

// A player started with standard input a pipe that stays open, so that the
// closing "hit [return]" waits; its standard error (or, on a terminal, its
// output) read as it comes.
struct RunningPlayer {
  pid_t pid = -1;
  int input = -1;
  int output = -1;  // standard error, or the terminal's master side
  std::string seen;

  RunningPlayer(const std::vector<std::string>& args, const std::vector<std::string>& env,
                bool onTerminal) {
    testsupport::PlayerCommand command(args, env, onTerminal ? "xterm-256color" : nullptr);
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    input = in[1];
    int replica = -1;
    int err[2] = {-1, -1};
    if (onTerminal) {
      winsize size{};
      size.ws_col = 80;
      size.ws_row = 25;
      if (openpty(&output, &replica, nullptr, nullptr, &size) != 0) return;
      fcntl(output, F_SETFD, FD_CLOEXEC);
    } else {
      if (pipe2(err, O_CLOEXEC) != 0) return;
      output = err[0];
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    const int out = onTerminal ? replica : open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, onTerminal ? replica : err[1], 2);
    posix_spawn(&pid, command.program.c_str(), &actions, nullptr, command.argv.data(),
                command.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out);
    if (err[1] >= 0) close(err[1]);
  }

  // Waits up to `seconds` for `text` in what the player wrote.
  bool waitFor(const std::string& text, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (seen.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      pollfd entry{output, POLLIN, 0};
      if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t got = read(output, chunk, sizeof chunk);
      if (got <= 0) return false;
      seen.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }

  std::string maps() const {
    return testsupport::readFile("/proc/" + std::to_string(pid) + "/maps");
  }

  ~RunningPlayer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (int fd : {input, output}) {
      if (fd >= 0) close(fd);
    }
  }
};

// The names of the synthesizer's and the window's libraries that `maps` holds.
std::string heavyLibraries(const std::string& maps) {
  std::string found;
  for (const char* name :
       {"libfluidsynth", "libSDL2", "libX11", "pc98play-synth.so", "pc98play-window.so"}) {
    if (maps.find(name) != std::string::npos) found += std::string(name) + " ";
  }
  return found;
}

TEST(Backends, OutputsAndDisplaysMapOnlyTheLibrariesTheyUse) {
  SKIP_WHEN_LINKED_IN();
  testsupport::TempDir dir;
  const std::string fifo = dir.file("midi.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // rawmidi's reader
  ASSERT_GE(reader, 0);
  int master = -1, replica = -1;  // a serial line that takes any rate
  ASSERT_EQ(openpty(&master, &replica, nullptr, nullptr, nullptr), 0);
  const std::string serial = ttyname(replica);
  const struct {
    std::string midi;
    const char* display;
  } cases[] = {
      {"null", "none"},
      {"capture:" + dir.file("capture.txt"), "none"},
      {"rawmidi:" + fifo, "none"},
      {"serial:" + serial, "none"},
      {"null", "terminal"},
      {"rawmidi:" + fifo, "terminal"},
  };
  for (const auto& c : cases) {
    const bool onTerminal = std::strcmp(c.display, "terminal") == 0;
    // A name that cannot be played leaves its message, and the player waits
    // for Return with everything still open.
    RunningPlayer player({dir.file("missing.mid")},
                         {"PC98PLAY_MIDI=" + c.midi, std::string("PC98PLAY_DISPLAY=") + c.display,
                          "PC98PLAY_CLOCK=virtual", "DISPLAY=:0"},
                         onTerminal);
    ASSERT_GT(player.pid, 0);
    ASSERT_TRUE(player.waitFor(onTerminal ? "return" : "hit [return]", 20))
        << c.midi << " " << c.display << ": " << player.seen;
    EXPECT_EQ(heavyLibraries(player.maps()), "") << c.midi << " " << c.display;
  }
  close(master);
  close(replica);
  close(reader);
}

// The same check's other side: the module and its library are there when chosen.
TEST(Backends, TheSynthesizerIsLoadedWhenChosen) {
  SKIP_WHEN_LINKED_IN();
  testsupport::TempDir dir;
  RunningPlayer player({dir.file("missing.mid")},
                       {"PC98PLAY_MIDI=wav:" + dir.file("out.wav"), "PC98PLAY_DISPLAY=none",
                        "PC98PLAY_CLOCK=virtual"},
                       false);
  ASSERT_GT(player.pid, 0);
  if (!player.waitFor("hit [return]", 20)) GTEST_SKIP() << "no synthesizer here: " << player.seen;
  const std::string found = heavyLibraries(player.maps());
  EXPECT_NE(found.find("libfluidsynth"), std::string::npos) << found;
  EXPECT_NE(found.find("pc98play-synth.so"), std::string::npos) << found;
  EXPECT_EQ(found.find("pc98play-window.so"), std::string::npos) << found;
}

// The path of `library` among what `module` needs, from ldd.
std::string neededPath(const std::string& module, const std::string& library) {
  const std::string line =
      testsupport::commandOutput("ldd " + module + " | grep -m1 '" + library + "'");
  const std::size_t arrow = line.find("=> ");
  if (arrow == std::string::npos) return "";
  const std::size_t end = line.find(' ', arrow + 3);
  return line.substr(arrow + 3, end - arrow - 3);
}

// Runs the player in a mount namespace of its own where `library` is an
// empty file, as on a system where it is not installed.
testsupport::RunResult runWithout(const std::string& library, const std::vector<std::string>& env,
                                  const std::string& song) {
  testsupport::PlayerCommand command({song}, env);
  const std::string script = "mount --bind /dev/null \"$0\" && exec \"$@\"";
  std::vector<std::string> words = {"unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                                    script,    library};
  for (char** at = command.argv.data(); *at != nullptr; ++at) words.emplace_back(*at);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  const int spawned =
      posix_spawnp(&pid, "unshare", &actions, nullptr, argv.data(), command.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(err[1]);
  testsupport::RunResult result;
  if (spawned != 0) {
    close(err[0]);
    return result;
  }
  char chunk[4096];
  ssize_t got;
  while ((got = read(err[0], chunk, sizeof chunk)) > 0) result.err.append(chunk, got);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

TEST(Backends, AMissingLibraryIsNamedOrFallenBackFrom) {
  SKIP_WHEN_LINKED_IN();
  if (std::system("unshare --user --map-root-user --mount true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no user and mount namespaces here";
  }
  const std::string build = std::string(PC98_BINARY).substr(0, std::string(PC98_BINARY).rfind('/'));
  const std::string fluidsynth = neededPath(build + "/pc98play-synth.so", "libfluidsynth");
  const std::string sdl = neededPath(build + "/pc98play-window.so", "libSDL2-2.0");
  ASSERT_FALSE(fluidsynth.empty());
  ASSERT_FALSE(sdl.empty());
  testsupport::TempDir dir;
  const std::string song = dir.file("missing.mid");
  const struct {
    std::string library, midi, display;
    int status;
    std::string start, holds;  // of standard error's first line
  } cases[] = {
      {fluidsynth, "synth", "none", 1, "pc98play: PC98PLAY_MIDI=synth: ", "libfluidsynth"},
      {fluidsynth, "wav:" + dir.file("out.wav"), "none", 1,
       "pc98play: PC98PLAY_MIDI=wav:" + dir.file("out.wav") + ": ", "libfluidsynth"},
      {sdl, "null", "window", 1, "pc98play: PC98PLAY_DISPLAY=window: ", "libSDL2"},
      // auto: the module that cannot be loaded is named, then the next
      // choice is taken (silence with its notice; no window).
      {fluidsynth, "auto", "none", 0, "pc98play: pc98play-synth.so cannot be loaded",
       "libfluidsynth"},
      {sdl, "null", "auto", 0, "pc98play: pc98play-window.so cannot be loaded", "libSDL2"},
  };
  for (const auto& c : cases) {
    const testsupport::RunResult result =
        runWithout(c.library,
                   {"PC98PLAY_MIDI=" + c.midi, "PC98PLAY_DISPLAY=" + c.display,
                    "PC98PLAY_CLOCK=virtual", "DISPLAY=:0"},
                   song);
    const std::string first = result.err.substr(0, result.err.find('\n'));
    EXPECT_EQ(result.exitStatus, c.status) << c.midi << " " << c.display << ": " << result.err;
    EXPECT_EQ(first.rfind(c.start, 0), 0u) << c.midi << " " << c.display << ": " << result.err;
    EXPECT_NE(first.find(c.holds), std::string::npos)
        << c.midi << " " << c.display << ": " << first;
    if (c.status == 1) {
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
  }
}

}  // namespace
