// The player's outputs when they stop working: the reader of a pipe gone, a
// file that cannot grow, a broken standard error, the X server gone, a
// display that does not answer. Nothing is lost silently and nothing hangs.
// Suites named Live* play on the real clock (a label and a lock of their own).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/player.h"
#include "support/smf.h"
#include "support/wait.h"
#include "support/xvfb.h"

namespace {

using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

// 30 s of notes, one every 125 ms.
testsupport::Bytes longSong() {
  testsupport::TrackBuilder track;
  for (int i = 0; i < 240; ++i) {
    track.event(0, {0x90, 0x3C, 0x40});
    track.event(24, {0x80, 0x3C, 0x00});
  }
  return testsupport::song(0, 96, {track.end()});
}

// This process's environment without the player's settings, the display and
// the variables of `add`, then `add`.
std::vector<std::string> environment(const std::vector<std::string>& add) {
  std::vector<std::string> result;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const std::string& variable : add) {
      replaced |= std::strncmp(*e, variable.c_str(), variable.find('=') + 1) == 0;
    }
    if (replaced || std::strncmp(*e, "PC98PLAY_", 9) == 0 || std::strncmp(*e, "DISPLAY=", 8) == 0 ||
        std::strncmp(*e, "WAYLAND_DISPLAY=", 16) == 0 || std::strncmp(*e, "SDL_", 4) == 0) {
      continue;
    }
    result.emplace_back(*e);
  }
  result.insert(result.end(), add.begin(), add.end());
  return result;
}

// The player started in `cwd` with `args` and exactly `env`; standard input
// from /dev/null, standard output to `outFd`, standard error to `errFd`
// (-1: /dev/null), files limited to `fileLimit` bytes.
pid_t spawnPlayer(const std::vector<std::string>& args, std::vector<std::string> env,
                  const std::string& cwd, int outFd, int errFd, rlim_t fileLimit = RLIM_INFINITY) {
  std::string program = PC98_BINARY;
  std::vector<std::string> argStrings = {program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (std::string& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string absolute = std::filesystem::absolute(program).string();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls until exec.
  const int nullFd = open("/dev/null", O_RDWR);
  dup2(nullFd, 0);
  dup2(outFd >= 0 ? outFd : nullFd, 1);
  dup2(errFd >= 0 ? errFd : nullFd, 2);
  if (fileLimit != RLIM_INFINITY) {
    const rlimit limit{fileLimit, fileLimit};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (chdir(cwd.c_str()) != 0) _exit(126);
  execve(absolute.c_str(), argv.data(), envp.data());
  _exit(127);
}

// The player's end: its status (-1 when it still runs after `seconds`) and
// what it wrote on its standard error pipe.
struct Ending {
  int status;
  std::string err;
};
Ending waitForEnd(pid_t pid, int errRead, double seconds) {
  Ending ending{-1, testsupport::readAll(errRead, seconds)};
  ending.status = testsupport::waitForChild(pid, seconds);
  if (ending.status < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(errRead);
  return ending;
}

bool endsWithReset(const std::string& capturePath) {
  const auto captured = testsupport::readCapture(capturePath);
  const auto& reset = testsupport::resetBytes();
  if (captured.size() < reset.size()) return false;
  for (std::size_t i = 0; i < reset.size(); ++i) {
    if (captured[captured.size() - reset.size() + i].byte != reset[i]) return false;
  }
  return true;
}

struct PipeCase {
  const char* kind;  // the output, up to its argument
  const char* what;  // how its failure names it
};

void PrintTo(const PipeCase& pipeCase, std::ostream* out) {
  *out << pipeCase.kind;
}

class LiveOutputs : public ::testing::TestWithParam<PipeCase> {};

// The reader sees bytes while the song plays, then goes away: the player
// ends with one line, status 1, no signal.
TEST_P(LiveOutputs, AReaderOfAPipeThatGoesAwayEndsThePlayerWithOneLine) {
  TempDir dir;
  dir.write("song.mid", longSong());
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = spawnPlayer({"song.mid"},
                                environment({std::string("PC98PLAY_MIDI=") + GetParam().kind + fifo,
                                             "PC98PLAY_DISPLAY=none"}),
                                dir.path, -1, err[1]);
  close(err[1]);
  ASSERT_GT(pid, 0);
  // The song lasts 30 s: bytes within 20 s come while it plays.
  std::string seen;
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (seen.size() < 12 && Clock::now() < end) {
    pollfd entry{reader, POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t got = read(reader, buffer, sizeof buffer);
    if (got > 0) seen.append(buffer, static_cast<std::size_t>(got));
  }
  close(reader);
  EXPECT_GE(seen.size(), 12u) << "nothing reached the pipe while the song played";
  const Ending ending = waitForEnd(pid, err[0], 20);
  EXPECT_EQ(ending.status, 1);
  EXPECT_EQ(ending.err,
            std::string("pc98play: ") + GetParam().what + " '" + fifo + "': Broken pipe\n");
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, LiveOutputs,
    ::testing::Values(PipeCase{"capture:", "capture file"},
                      PipeCase{"rawmidi:", "raw MIDI device"}),
    [](const auto& param) {
      return std::string(param.param.kind).substr(0, std::strlen(param.param.kind) - 1);
    });

TEST(Outputs, ABrokenStandardErrorOnlyLosesTheMessages) {
  TempDir dir;
  dir.write("song.mid", longSong());
  std::string captures[2];
  for (int broken = 0; broken < 2; ++broken) {
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    if (broken == 1) close(err[0]);  // nobody reads: every message meets a broken pipe
    const std::string capture = dir.file("c" + std::to_string(broken) + ".txt");
    const pid_t pid = spawnPlayer({"missing.mid", "song.mid"},
                                  environment({"PC98PLAY_MIDI=capture:" + capture,
                                               "PC98PLAY_DISPLAY=none", "PC98PLAY_CLOCK=virtual"}),
                                  dir.path, -1, err[1]);
    close(err[1]);
    ASSERT_GT(pid, 0);
    if (broken == 0) {
      const Ending ending = waitForEnd(pid, err[0], 60);
      EXPECT_EQ(ending.status, 0);
      EXPECT_NE(ending.err.find("Can't open"), std::string::npos) << ending.err;
    } else {
      EXPECT_EQ(testsupport::waitForChild(pid, 60), 0);
    }
    captures[broken] = testsupport::readFile(capture);
  }
  EXPECT_GT(captures[0].size(), 480u * 3 * 5);  // the song's notes at least
  EXPECT_EQ(captures[1], captures[0]);
}

// A file system that takes no more (here: a file size limit) ends the player
// with one line and status 1 instead of a silently short file.
TEST(Outputs, AFileThatCannotGrowEndsThePlayerWithOneLine) {
  struct Case {
    const char* output;
    const char* what;
    rlim_t limit;
  };
  for (const Case& c :
       {Case{"capture", "capture file", 4096}, Case{"wav", "WAV file", 256 * 1024}}) {
    TempDir dir;
    dir.write("song.mid", longSong());
    const std::string file = dir.file("out");
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t pid =
        spawnPlayer({"song.mid"},
                    environment({std::string("PC98PLAY_MIDI=") + c.output + ":" + file,
                                 "PC98PLAY_DISPLAY=none", "PC98PLAY_CLOCK=virtual"}),
                    dir.path, -1, err[1], c.limit);
    close(err[1]);
    ASSERT_GT(pid, 0);
    const Ending ending = waitForEnd(pid, err[0], 60);
    if (ending.err.find("SoundFont") != std::string::npos) {
      continue;  // no synthesizer here for the WAV file
    }
    EXPECT_EQ(ending.status, 1) << c.output;
    EXPECT_EQ(ending.err, std::string("pc98play: ") + c.what + " '" + file + "': File too large\n");
  }
}

// With DISPLAY naming a server that is not there, SDL would play in an
// invisible window: `window` is an error, `auto` takes what is left.
TEST(Outputs, ADisplayThatDoesNotAnswerGivesNoWindow) {
  TempDir dir;
  std::string unused = ":9";
  for (const int number : testsupport::testDisplayNumbers()) {
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) {
      unused = ":" + std::to_string(number);
      break;
    }
  }
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  pid_t pid = spawnPlayer({"missing.mid"},
                          environment({"DISPLAY=" + unused, "PC98PLAY_DISPLAY=window",
                                       "PC98PLAY_MIDI=null", "PC98PLAY_CLOCK=virtual"}),
                          dir.path, -1, err[1]);
  close(err[1]);
  Ending ending = waitForEnd(pid, err[0], 60);
  EXPECT_EQ(ending.status, 1);
  EXPECT_EQ(ending.err,
            "pc98play: PC98PLAY_DISPLAY=window: no X11 or Wayland display answers (x11 not "
            "available)\n");

  // Standard output is a pipe: `auto` has no display then, so messages go to
  // standard error.
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  pid = spawnPlayer({"missing.mid"},
                    environment({"DISPLAY=" + unused, "PC98PLAY_DISPLAY=auto", "PC98PLAY_MIDI=null",
                                 "PC98PLAY_CLOCK=virtual"}),
                    dir.path, -1, err[1]);
  close(err[1]);
  ending = waitForEnd(pid, err[0], 60);
  EXPECT_EQ(ending.status, 0);
  EXPECT_NE(ending.err.find("ERROR: missing.mid: Can't open"), std::string::npos) << ending.err;
}

// The X server goes away while the player plays in its window: the player
// ends at once, as a break does (the reset sent), with one line, status 1.
TEST(LiveWindow, ALostXServerEndsThePlayerWithOneLine) {
  for (const char* tool : {"Xvfb"}) {
    if (!testsupport::toolThere(tool)) GTEST_SKIP() << tool << " is missing";
  }
  TempDir dir;
  dir.write("song.mid", longSong());
  testsupport::Xvfb server;
  ASSERT_TRUE(server.start()) << "Xvfb did not start on a free display";
  const std::string capture = dir.file("c.txt");
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  // What SDL holds of a dead connection is left to the process's end.
  const pid_t pid =
      spawnPlayer({"song.mid"},
                  environment({"DISPLAY=" + server.display, "PC98PLAY_DISPLAY=window",
                               "PC98PLAY_MIDI=capture:" + capture, "LSAN_OPTIONS=detect_leaks=0"}),
                  dir.path, -1, err[1]);
  close(err[1]);
  ASSERT_GT(pid, 0);
  // The window is open once the song plays: the first bytes are in the capture.
  testsupport::waitUntil([&] { return testsupport::readFile(capture).size() >= 100; }, 20);
  ASSERT_GE(testsupport::readFile(capture).size(), 100u) << "the song did not start";
  testsupport::endChild(server.pid, SIGTERM);
  const Ending ending = waitForEnd(pid, err[0], 10);
  EXPECT_EQ(ending.status, 1) << "the player did not end";
  EXPECT_EQ(ending.err, "pc98play: X display '" + server.display + "': connection lost\n");
  EXPECT_TRUE(endsWithReset(capture));
}

}  // namespace
