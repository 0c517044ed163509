// The player on a pseudo-terminal: a break, SIGTERM, SIGHUP, a crash and a
// normal end all give the terminal back and leave a complete capture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/player.h"
#include "support/smf.h"

extern char** environ;

namespace {

using testsupport::TempDir;
using testsupport::TrackBuilder;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(10);

// The player running with the slave side of a pty as its terminal.
struct PtyPlayer {
  int master = -1;
  int slave = -1;  // kept open here so that the pty keeps its modes after the player ends
  pid_t pid = -1;
  int status = 0;
  bool ended = false;
  std::string output;
  termios before{};

  ~PtyPlayer() {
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
    slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0 || tcgetattr(slave, &before) != 0) return false;
    const winsize size{25, 80, 0, 0};
    ioctl(slave, TIOCSWINSZ, &size);
    fcntl(master, F_SETFL, O_NONBLOCK);

    const testsupport::PlayerCommand command(args, env, "xterm-256color");

    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      setsid();
      const int tty = open(slaveName.c_str(), O_RDWR);  // becomes the controlling terminal
      if (tty < 0 || chdir(cwd.c_str()) != 0) _exit(127);
      for (int fd = 0; fd < 3; ++fd) dup2(tty, fd);
      const rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      testsupport::defaultBreakSignals();
      execve(command.program.c_str(), command.argv.data(), command.envp.data());
      _exit(127);
    }
    return true;
  }

  void drain() {
    char buffer[65536];
    for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;) output.append(buffer, got);
  }

  // Reads the output until `done` holds or patience runs out.
  template <typename Done>
  bool waitFor(Done done) {
    const auto deadline = Clock::now() + kPatience;
    while (!done()) {
      if (Clock::now() > deadline || hasEnded()) return done();
      pollfd entry{master, POLLIN, 0};
      poll(&entry, 1, 10);
      drain();
    }
    return true;
  }

  bool hasEnded() {
    if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
    return ended;
  }

  // Waits for the end of the player, reading what it writes meanwhile.
  bool finish() {
    const auto deadline = Clock::now() + kPatience;
    while (!hasEnded()) {
      if (Clock::now() > deadline) return false;
      pollfd entry{master, POLLIN, 0};
      poll(&entry, 1, 10);
      drain();
    }
    drain();
    return true;
  }

  // The capture at `path` holds `count` bytes: the player is that far.
  bool waitForCapture(const std::string& path, std::size_t count) {
    return waitFor([&] { return testsupport::captureHolds(path, count); });
  }

  // The player has put the terminal into raw mode: it is set up and playing.
  bool waitUntilRaw() {
    return waitFor([this] {
      termios now{};
      return tcgetattr(slave, &now) == 0 && (now.c_lflag & ICANON) == 0;
    });
  }

  std::size_t count(const std::string& text) const {
    std::size_t found = 0;
    for (std::size_t at = output.find(text); at != std::string::npos;
         at = output.find(text, at + 1)) {
      ++found;
    }
    return found;
  }
};

void expectModesRestored(const PtyPlayer& player) {
  termios after{};
  ASSERT_EQ(tcgetattr(player.slave, &after), 0);
  EXPECT_NE(player.before.c_lflag & ICANON, 0u);
  EXPECT_NE(player.before.c_lflag & ECHO, 0u);
  EXPECT_EQ(after.c_lflag, player.before.c_lflag);
  EXPECT_EQ(after.c_iflag, player.before.c_iflag);
  EXPECT_EQ(after.c_oflag, player.before.c_oflag);
  EXPECT_EQ(after.c_cflag, player.before.c_cflag);
  EXPECT_EQ(std::memcmp(after.c_cc, player.before.c_cc, sizeof after.c_cc), 0);
}

// With the terminal display: the main screen is back and the cursor shown.
void expectScreenRestored(const PtyPlayer& player) {
  const std::string& out = player.output;
  const auto entered = out.rfind("\x1b[?1049h");
  ASSERT_NE(entered, std::string::npos) << "the alternate screen was never used";
  const auto left = out.rfind("\x1b[?1049l");
  EXPECT_TRUE(left != std::string::npos && left > entered) << "still on the alternate screen";
  const auto hidden = out.rfind("\x1b[?25l");
  const auto shown = out.rfind("\x1b[?25h");
  EXPECT_TRUE(shown != std::string::npos && (hidden == std::string::npos || shown > hidden))
      << "cursor left hidden";
}

// The capture is whole: every line ended, and the reset messages come last.
void expectCaptureEndsWithReset(const std::string& path, std::size_t expectedBytes) {
  const std::string text = testsupport::readFile(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto capture = testsupport::readCapture(path);
  ASSERT_GE(capture.size(), 17u);
  if (expectedBytes != 0) {
    EXPECT_EQ(capture.size(), expectedBytes);
  }
  const auto& reset = testsupport::resetBytes();
  for (std::size_t i = 0; i < 17; ++i) {
    EXPECT_EQ(capture[capture.size() - 17 + i].byte, reset[i]) << "byte " << i << " of the end";
  }
}

bool terminalMissing(const PtyPlayer& player) {
  return player.ended && player.output.find("not available") != std::string::npos;
}

// Two notes two seconds apart: a signal sent soon after the start lands in
// the wait for the second.
testsupport::Bytes slowSong() {
  return testsupport::song(
      0, 96, {TrackBuilder{}.event(0, {0x90, 0x3C, 0x40}).event(384, {0x80, 0x3C, 0x40}).end()});
}

struct EndCase {
  const char* name;
  int signal;  // 0: the song runs to its end
  const char* display;
};

void PrintTo(const EndCase& c, std::ostream* out) {
  *out << c.name;
}

class LivePtyEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(LivePtyEnd, TerminalModesAndCaptureAreGivenBack) {
  const EndCase& c = GetParam();
  TempDir dir;
  dir.write(
      "song.mid",
      c.signal != 0
          ? slowSong()
          : testsupport::song(
                0, 96,
                {TrackBuilder{}.event(0, {0x90, 0x3C, 0x40}).event(48, {0x80, 0x3C, 0x40}).end()}));
  dir.write("next.mid", slowSong());
  PtyPlayer player;
  ASSERT_TRUE(player.start(
      {"song.mid", c.signal != 0 ? "next.mid" : "song.mid"},
      {"PC98PLAY_MIDI=capture:" + dir.file("c.txt"), std::string("PC98PLAY_DISPLAY=") + c.display,
       c.signal != 0 ? "PC98PLAY_CLOCK=real" : "PC98PLAY_CLOCK=virtual"},
      dir.path));
  if (c.signal != 0) {
    ASSERT_TRUE(player.waitUntilRaw() || terminalMissing(player)) << player.output;
    if (terminalMissing(player)) GTEST_SKIP() << "no terminal display yet";
    // The reset and the first note have left: the signal lands in the wait for the second.
    ASSERT_TRUE(player.waitForCapture(dir.file("c.txt"), 17 + 3)) << player.output;
    kill(player.pid, c.signal);
  }
  ASSERT_TRUE(player.finish());
  if (terminalMissing(player)) GTEST_SKIP() << "no terminal display yet";
  ASSERT_TRUE(WIFEXITED(player.status)) << "ended by signal " << WTERMSIG(player.status);
  EXPECT_EQ(WEXITSTATUS(player.status), c.signal != 0 ? 130 : 0) << player.output;
  expectModesRestored(player);
  if (std::strcmp(c.display, "terminal") == 0) expectScreenRestored(player);
  // A break: reset, the first note, the break trap's reset and nothing else.
  // A normal end: each of the two songs sends its reset, a note on and a note
  // off, then the closing reset.
  expectCaptureEndsWithReset(dir.file("c.txt"), c.signal != 0 ? 17 + 3 + 17 : 3 * 17 + 4 * 3);
}

INSTANTIATE_TEST_SUITE_P(Paths, LivePtyEnd,
                         ::testing::Values(EndCase{"NormalEnd", 0, "none"},
                                           EndCase{"Sigint", SIGINT, "none"},
                                           EndCase{"Sigterm", SIGTERM, "none"},
                                           EndCase{"Sighup", SIGHUP, "none"},
                                           EndCase{"TerminalNormalEnd", 0, "terminal"},
                                           EndCase{"TerminalSigint", SIGINT, "terminal"},
                                           EndCase{"TerminalSigterm", SIGTERM, "terminal"},
                                           EndCase{"TerminalSighup", SIGHUP, "terminal"}),
                         [](const auto& test) { return std::string(test.param.name); });

class LivePtyCrash : public ::testing::TestWithParam<EndCase> {};

TEST_P(LivePtyCrash, TheTerminalIsGivenBackAndTheSignalEndsThePlayer) {
  const EndCase& c = GetParam();
  TempDir dir;
  dir.write("song.mid", slowSong());
  PtyPlayer player;
  ASSERT_TRUE(player.start(
      {"song.mid"},
      {"PC98PLAY_MIDI=capture:" + dir.file("c.txt"), std::string("PC98PLAY_DISPLAY=") + c.display},
      dir.path));
  ASSERT_TRUE(player.waitUntilRaw() || terminalMissing(player)) << player.output;
  if (terminalMissing(player)) GTEST_SKIP() << "no terminal display yet";
  ASSERT_TRUE(player.waitForCapture(dir.file("c.txt"), 17 + 3)) << player.output;
  kill(player.pid, c.signal);
  ASSERT_TRUE(player.finish());
  ASSERT_TRUE(WIFSIGNALED(player.status)) << "exit status " << WEXITSTATUS(player.status);
  EXPECT_EQ(WTERMSIG(player.status), c.signal);
  expectModesRestored(player);
  if (std::strcmp(c.display, "terminal") == 0) expectScreenRestored(player);
}

INSTANTIATE_TEST_SUITE_P(Signals, LivePtyCrash,
                         ::testing::Values(EndCase{"Sigsegv", SIGSEGV, "none"},
                                           EndCase{"Sigabrt", SIGABRT, "none"},
                                           EndCase{"TerminalSigsegv", SIGSEGV, "terminal"},
                                           EndCase{"TerminalSigabrt", SIGABRT, "terminal"}),
                         [](const auto& test) { return std::string(test.param.name); });

// A break while "hit [return]" waits shows the prompt again and waits again
// (a second break finds it waiting and shows it once more); Return then ends
// the program as broken off.
TEST(LivePtyBreak, DuringTheClosingPromptShowsItAgainAndWaitsForReturn) {
  TempDir dir;
  PtyPlayer player;
  ASSERT_TRUE(player.start({"missing.mid"},
                           {"PC98PLAY_MIDI=capture:" + dir.file("c.txt"), "PC98PLAY_DISPLAY=none"},
                           dir.path));
  ASSERT_TRUE(player.waitFor([&] { return player.count("hit [return]") == 1; })) << player.output;
  EXPECT_NE(player.output.find("ERROR: missing.mid: Can't open"), std::string::npos);
  for (std::size_t prompts : {2u, 3u}) {
    kill(player.pid, SIGINT);
    ASSERT_TRUE(player.waitFor([&] { return player.count("hit [return]") == prompts; }))
        << "the prompt did not wait: " << player.output;
  }
  ASSERT_EQ(write(player.master, "x\r", 2), 2);  // only Return ends the wait
  ASSERT_TRUE(player.finish());
  ASSERT_TRUE(WIFEXITED(player.status));
  EXPECT_EQ(WEXITSTATUS(player.status), 130);
  EXPECT_EQ(player.count("hit [return]"), 3u);
  expectModesRestored(player);
  // The reset at the end of the list, then each break trap's own.
  expectCaptureEndsWithReset(dir.file("c.txt"), 3 * 17);
}

// SIGTERM or SIGHUP while "hit [return]" waits ends the program at once.
TEST(LivePtyBreak, TermOrHangupDuringTheClosingPromptEndsTheProgram) {
  for (int signalNumber : {SIGTERM, SIGHUP}) {
    TempDir dir;
    PtyPlayer player;
    ASSERT_TRUE(player.start(
        {"missing.mid"}, {"PC98PLAY_MIDI=capture:" + dir.file("c.txt"), "PC98PLAY_DISPLAY=none"},
        dir.path));
    ASSERT_TRUE(player.waitFor([&] { return player.count("hit [return]") == 1; })) << player.output;
    kill(player.pid, signalNumber);
    ASSERT_TRUE(player.finish()) << "still waiting after signal " << signalNumber;
    ASSERT_TRUE(WIFEXITED(player.status)) << signalNumber;
    EXPECT_EQ(WEXITSTATUS(player.status), 130) << signalNumber;
    EXPECT_EQ(player.count("hit [return]"), 1u) << signalNumber;
    expectModesRestored(player);
    expectCaptureEndsWithReset(dir.file("c.txt"), 2 * 17);
  }
}

// The WAV file is whole: its RIFF size and its chunks end exactly at the end
// of the file, with audio in "data" when `withAudio`.
void expectWholeWav(const std::string& path, bool withAudio) {
  const std::string wav = testsupport::readFile(path);
  ASSERT_GE(wav.size(), 44u);
  auto word = [&](std::size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(wav[at + i]);
    return value;
  };
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(word(4) + 8u, wav.size());
  std::size_t at = 12;
  uint32_t dataBytes = 0;
  bool dataSeen = false;
  while (at + 8 <= wav.size()) {
    if (wav.compare(at, 4, "data") == 0) {
      dataBytes = word(at + 4);
      dataSeen = true;
    }
    at += 8 + word(at + 4);
  }
  EXPECT_EQ(at, wav.size());
  EXPECT_TRUE(dataSeen);
  if (withAudio) {
    EXPECT_GT(dataBytes, 0u);
  }
}

// A WAV file broken off by a signal is still whole: the RIFF and data sizes
// agree with the file's length. The signal comes while the SoundFont loads
// (as soon as the file exists) or while the song plays (once audio is in
// the file: the controller renders the first 50 ms).
TEST(LiveNothingLeftBehind, AWavFileIsCompleteAfterABreakOrHangup) {
  const testsupport::Bytes song = testsupport::song(0, 96,
                                                    {TrackBuilder{}
                                                         .event(0, {0x90, 0x3C, 0x40})
                                                         .event(10, {0xB0, 0x01, 0x00})
                                                         .event(374, {0x80, 0x3C, 0x40})
                                                         .end()});
  for (int signalNumber : {SIGINT, SIGHUP}) {
    for (std::size_t audioBytes : {std::size_t{0}, std::size_t{44 + 4000}}) {
      TempDir dir;
      dir.write("song.mid", song);
      const std::string wavPath = dir.file("out.wav");
      const auto result = testsupport::runPlayer(
          {"song.mid"},
          {"PC98PLAY_MIDI=wav:" + wavPath, "PC98PLAY_DISPLAY=none", "PC98PLAY_CLOCK=real"}, "",
          dir.path, signalNumber, testsupport::whenFileHolds(wavPath, audioBytes));
      if (result.exitStatus == 1) GTEST_SKIP() << "no synthesizer here: " << result.err;
      EXPECT_EQ(result.endedBySignal, 0) << signalNumber << " after " << audioBytes;
      EXPECT_EQ(result.exitStatus, 130) << result.err;
      expectWholeWav(wavPath, audioBytes > 0);
    }
  }
}

}  // namespace
