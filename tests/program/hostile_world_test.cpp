// The player against a world that does not cooperate: standard streams
// closed at start, a capture FIFO whose reader stops reading, a song that is
// a FIFO. Nothing is written where it does not belong and nothing hangs: a
// break request ends every wait. Suites named Live* wait on the real clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/player.h"
#include "support/smf.h"
#include "support/wait.h"
#include "support/xvfb.h"

extern char** environ;

namespace {

using testsupport::TempDir;

// What the child's descriptor 0, 1 or 2 is: closed, /dev/null, or a descriptor.
constexpr int kClosed = -2;
constexpr int kDevNull = -1;

// The player started in `cwd` with `args`, this process's environment without
// the player's settings and displays, then `env`; descriptors 0 to 2 as
// `streams` says; the break signals at their default action.
pid_t spawnPlayer(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& cwd, const int (&streams)[3]) {
  std::vector<std::string> strings = {std::filesystem::absolute(PC98_BINARY).string()};
  strings.insert(strings.end(), args.begin(), args.end());
  const std::size_t argumentCount = strings.size();
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "PC98PLAY_", 9) == 0 || std::strncmp(*e, "DISPLAY=", 8) == 0 ||
        std::strncmp(*e, "WAYLAND_DISPLAY=", 16) == 0) {
      continue;
    }
    strings.emplace_back(*e);
  }
  strings.insert(strings.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    (i < argumentCount ? argv : envp).push_back(strings[i].data());
  }
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls until exec. The sources are moved
  // out of the way first, so that none is overwritten before it is used.
  int sources[3];
  for (int fd = 0; fd < 3; ++fd) {
    sources[fd] = streams[fd] == kDevNull  ? open("/dev/null", O_RDWR)
                  : streams[fd] == kClosed ? -1
                                           : fcntl(streams[fd], F_DUPFD, 10);
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (sources[fd] >= 0) {
      dup2(sources[fd], fd);
    } else {
      close(fd);
    }
  }
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGTTOU, SIGTTIN})
    signal(signalNumber, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (chdir(cwd.c_str()) != 0) _exit(126);
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

// A second of notes.
testsupport::Bytes shortSong() {
  testsupport::TrackBuilder track;
  for (int i = 0; i < 8; ++i) {
    track.event(0, {0x90, static_cast<uint8_t>(0x3C + i), 0x40});
    track.event(12, {0x80, static_cast<uint8_t>(0x3C + i), 0x00});
  }
  return testsupport::song(0, 96, {track.end()});
}

// Thousands of notes with no time between them: a capture of a few hundred KiB.
testsupport::Bytes denseSong() {
  testsupport::TrackBuilder track;
  for (int i = 0; i < 20000; ++i) {
    track.event(0, {0x90, static_cast<uint8_t>(0x30 + i % 32), 0x40});
    track.event(0, {0x80, static_cast<uint8_t>(0x30 + i % 32), 0x00});
  }
  return testsupport::song(0, 96, {track.end()});
}

// --- Standard streams closed at start

// Nothing the player opens takes descriptor 0, 1 or 2: the output file holds
// exactly what it holds with the streams open, though a name fails on the way
// (its message and the closing prompt go nowhere).
TEST(ClosedStreams, TheOutputFileIsTheSameAsWithTheStreamsOpen) {
  TempDir dir;
  dir.write("song.mid", shortSong());
  const struct {
    const char* output;  // up to the file name
    const char* file;
  } outputs[] = {{"capture:", "out.txt"}, {"wav:", "out.wav"}};
  const struct {
    const char* name;
    int streams[3];
  } closings[] = {
      {"all three", {kClosed, kClosed, kClosed}},
      {"input", {kClosed, kDevNull, kDevNull}},
      {"output and error", {kDevNull, kClosed, kClosed}},
      {"error", {kDevNull, kDevNull, kClosed}},
  };
  for (const auto& output : outputs) {
    const std::vector<std::string> args = {"song.mid", "missing.mid", "song.mid"};
    const std::string path = dir.file(output.file);
    const std::vector<std::string> env = {std::string("PC98PLAY_MIDI=") + output.output + path,
                                          "PC98PLAY_DISPLAY=none", "PC98PLAY_CLOCK=virtual"};
    ASSERT_EQ(testsupport::exitWithin(
                  spawnPlayer(args, env, dir.path, {kDevNull, kDevNull, kDevNull}), 60),
              0);
    const std::string expected = testsupport::readFile(path);
    if (expected.empty()) {
      ADD_FAILURE() << output.output << " wrote nothing";
      continue;
    }
    for (const auto& closing : closings) {
      std::filesystem::remove(path);
      EXPECT_EQ(testsupport::exitWithin(spawnPlayer(args, env, dir.path, closing.streams), 60), 0)
          << output.output << " " << closing.name;
      EXPECT_TRUE(testsupport::readFile(path) == expected)
          << output.output << " with " << closing.name << " closed: the file differs";
    }
  }
}

// With standard input closed no key can come: "hit [return]" is not waited for.
TEST(LiveClosedStreams, ClosedInputNeverWaitsForReturn) {
  TempDir dir;
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = spawnPlayer({"missing.mid"}, {"PC98PLAY_MIDI=null", "PC98PLAY_DISPLAY=none"},
                                dir.path, {kClosed, kDevNull, err[1]});
  close(err[1]);
  const std::string said = testsupport::readAll(err[0], 20);
  close(err[0]);
  EXPECT_EQ(testsupport::exitWithin(pid, 20), 0) << said;
  EXPECT_EQ(said, "ERROR: missing.mid: Can't open: No such file or directory\n");
}

// --- A capture FIFO whose reader stops reading

class LiveStalledCapture : public ::testing::TestWithParam<int> {};

TEST_P(LiveStalledCapture, ABreakSignalEndsTheBlockedWrite) {
  TempDir dir;
  dir.write("song.mid", denseSong());
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // never reads
  ASSERT_GE(reader, 0);
  const pid_t pid = spawnPlayer(
      {"song.mid"},
      {"PC98PLAY_MIDI=capture:" + fifo, "PC98PLAY_DISPLAY=none", "PC98PLAY_CLOCK=virtual"},
      dir.path, {kDevNull, kDevNull, kDevNull});
  ASSERT_GT(pid, 0);
  // The pipe full: the player waits on its write.
  const bool full = testsupport::waitUntil(
      [&] {
        int held = 0;
        return ioctl(reader, FIONREAD, &held) == 0 && held >= 60000;
      },
      30);
  EXPECT_TRUE(full) << "the capture never filled the pipe";
  kill(pid, GetParam());
  EXPECT_EQ(testsupport::exitWithin(pid, 10), 130);
  close(reader);
}

// A capture FIFO that nobody reads yet: the player waits for its reader, and a
// break ends the wait as it ends the program anywhere else.
TEST_P(LiveStalledCapture, ABreakSignalEndsTheWaitForAReader) {
  TempDir dir;
  dir.write("song.mid", shortSong());
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const pid_t pid =
      spawnPlayer({"song.mid"}, {"PC98PLAY_MIDI=capture:" + fifo, "PC98PLAY_DISPLAY=none"},
                  dir.path, {kDevNull, kDevNull, err[1]});
  close(err[1]);
  // Its handler set, nothing but the wait for a reader is left before the song.
  EXPECT_TRUE(
      testsupport::waitUntil([&] { return testsupport::catchesSignal(pid, GetParam()); }, 20));
  kill(pid, GetParam());
  EXPECT_EQ(testsupport::exitWithin(pid, 10), 130);
  const std::string said = testsupport::readAll(err[0], 5);
  close(err[0]);
  EXPECT_EQ(said, "");
}

INSTANTIATE_TEST_SUITE_P(Signals, LiveStalledCapture, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& param) { return std::string(sigabbrev_np(param.param)); });

// --- A song that is a FIFO

// A FIFO that a writer fills plays as the file does; one that nobody writes
// is "Can't open" after a few seconds, and the next name plays.
TEST(LiveFifoSong, AWrittenFifoPlaysAndAnUnwrittenOneIsCantOpen) {
  TempDir dir;
  const testsupport::Bytes song = shortSong();
  dir.write("song.mid", song);
  const std::string fifo = dir.file("fifo.mid");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> env = {"PC98PLAY_DISPLAY=none", "PC98PLAY_CLOCK=virtual"};
  auto midi = [&](const char* file) { return "PC98PLAY_MIDI=capture:" + dir.file(file); };

  std::vector<std::string> fromFile = env, fromFifo = env;
  fromFile.push_back(midi("file.txt"));
  fromFifo.push_back(midi("fifo.txt"));
  ASSERT_EQ(testsupport::exitWithin(
                spawnPlayer({"song.mid"}, fromFile, dir.path, {kDevNull, kDevNull, kDevNull}), 30),
            0);
  // The writer is there before the player, writes the song and goes.
  const int writerEnd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writerEnd, 0);
  const pid_t pid = spawnPlayer({"fifo.mid"}, fromFifo, dir.path, {kDevNull, kDevNull, kDevNull});
  ASSERT_EQ(write(writerEnd, song.data(), song.size()), static_cast<ssize_t>(song.size()));
  // The player's read end is open once the pipe empties; then the writer goes.
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        int held = 0;
        return ioctl(writerEnd, FIONREAD, &held) == 0 && held == 0;
      },
      20));
  close(writerEnd);
  EXPECT_EQ(testsupport::exitWithin(pid, 30), 0);
  EXPECT_EQ(testsupport::readFile(dir.file("fifo.txt")),
            testsupport::readFile(dir.file("file.txt")));

  // Nobody writes: the name fails, the next one plays.
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  std::vector<std::string> none = env;
  none.push_back("PC98PLAY_MIDI=null");
  const pid_t quiet =
      spawnPlayer({"fifo.mid", "song.mid"}, none, dir.path, {kDevNull, kDevNull, err[1]});
  close(err[1]);
  const std::string said = testsupport::readAll(err[0], 30);
  close(err[0]);
  EXPECT_EQ(testsupport::exitWithin(quiet, 30), 0) << said;
  EXPECT_NE(said.find("fifo.mid: Can't open"), std::string::npos) << said;
}

// A break while the player waits for a FIFO's writer ends it, as a break
// does: status 130, no "Can't open".
class LiveFifoSongBreak : public ::testing::TestWithParam<int> {};

TEST_P(LiveFifoSongBreak, EndsTheWaitForAWriter) {
  TempDir dir;
  const std::string fifo = dir.file("fifo.mid");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = spawnPlayer({"fifo.mid"}, {"PC98PLAY_MIDI=null", "PC98PLAY_DISPLAY=none"},
                                dir.path, {kDevNull, kDevNull, err[1]});
  close(err[1]);
  // The player is in the wait once it has the FIFO open.
  const std::string target = std::filesystem::canonical(fifo).string();
  const bool waiting = testsupport::waitUntil(
      [&] {
        std::error_code ignored;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
          if (std::filesystem::read_symlink(entry.path(), ignored).string() == target) return true;
        }
        return false;
      },
      20);
  EXPECT_TRUE(waiting) << "the player never opened the FIFO";
  kill(pid, GetParam());
  EXPECT_EQ(testsupport::exitWithin(pid, 10), 130);
  const std::string said = testsupport::readAll(err[0], 5);
  close(err[0]);
  EXPECT_EQ(said.find("Can't open"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Signals, LiveFifoSongBreak, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& param) { return std::string(sigabbrev_np(param.param)); });

// --- An X server that accepts connections and never answers

// A listening socket where Xlib looks for display :number first (an abstract
// Unix socket), or over TCP for localhost:number (a dead SSH forward).
struct SilentXServer {
  int fd = -1;
  int number = -1;
  bool tcp = false;
  std::vector<int> accepted;
  std::string display() const { return (tcp ? "localhost:" : ":") + std::to_string(number); }
  bool start(bool overTcp = false) {
    tcp = overTcp;
    for (const int n : testsupport::testDisplayNumbers()) {
      if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) continue;
      fd = socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un local{};
      sockaddr_in remote{};
      socklen_t length = 0;
      if (tcp) {
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<uint16_t>(6000 + n));
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof remote;
      } else {
        local.sun_family = AF_UNIX;
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
        std::memcpy(local.sun_path + 1, path.data(), path.size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      }
      const sockaddr* address = tcp ? reinterpret_cast<const sockaddr*>(&remote)
                                    : reinterpret_cast<const sockaddr*>(&local);
      if (bind(fd, address, length) == 0 && listen(fd, 8) == 0) {
        number = n;
        return true;
      }
      close(fd);
      fd = -1;
    }
    return false;
  }
  // True once a client has connected (it is accepted and kept, never answered).
  bool connected() {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 0) <= 0) return !accepted.empty();
    const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) accepted.push_back(client);
    return !accepted.empty();
  }
  ~SilentXServer() {
    for (int client : accepted) close(client);
    if (fd >= 0) close(fd);
  }
};

class LiveSilentXServer : public ::testing::TestWithParam<int> {};

// A break signal while the player waits for the server's first answer ends it.
TEST_P(LiveSilentXServer, ABreakSignalEndsTheWaitForItsAnswer) {
  TempDir dir;
  dir.write("song.mid", shortSong());
  for (const bool tcp : {false, true}) {
    SilentXServer server;
    ASSERT_TRUE(server.start(tcp));
    for (const char* display : {"window", "auto"}) {
      const pid_t pid =
          spawnPlayer({"song.mid"},
                      {"PC98PLAY_MIDI=null", std::string("PC98PLAY_DISPLAY=") + display,
                       "DISPLAY=" + server.display()},
                      dir.path, {kDevNull, kDevNull, kDevNull});
      ASSERT_TRUE(testsupport::waitUntil([&] { return server.connected(); }, 20))
          << server.display() << " " << display;
      kill(pid, GetParam());
      EXPECT_EQ(testsupport::exitWithin(pid, 10), 130) << server.display() << " " << display;
      for (int client : server.accepted) close(client);
      server.accepted.clear();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, LiveSilentXServer, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& param) { return std::string(sigabbrev_np(param.param)); });

// Nobody breaks: a window named is refused with one line, and `auto` plays
// the song without one.
TEST(LiveSilentXServerAlone, IsNoGraphicalSession) {
  TempDir dir;
  dir.write("song.mid", shortSong());
  SilentXServer server;
  ASSERT_TRUE(server.start());
  const std::string x = "DISPLAY=" + server.display();
  const struct {
    const char* display;
    int status;
    std::string err;
  } cases[] = {
      {"window", 1,
       "pc98play: PC98PLAY_DISPLAY=window: the X server of DISPLAY :" +
           std::to_string(server.number) + " does not answer\n"},
      {"auto", 0, ""},
  };
  // Both at once: each waits out the same deadline.
  pid_t pids[2];
  int errs[2];
  for (int i = 0; i < 2; ++i) {
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    pids[i] = spawnPlayer(
        {"song.mid"},
        {"PC98PLAY_MIDI=capture:" + dir.file(std::string(cases[i].display) + ".txt"),
         "PC98PLAY_CLOCK=virtual", std::string("PC98PLAY_DISPLAY=") + cases[i].display, x},
        dir.path, {kDevNull, kDevNull, err[1]});
    close(err[1]);
    errs[i] = err[0];
  }
  for (int i = 0; i < 2; ++i) {
    const std::string said = testsupport::readAll(errs[i], 30);
    close(errs[i]);
    EXPECT_EQ(testsupport::exitWithin(pids[i], 30), cases[i].status)
        << cases[i].display << ": " << said;
    EXPECT_EQ(said, cases[i].err) << cases[i].display;
  }
  EXPECT_GE(testsupport::readCapture(dir.file("auto.txt")).size(), 16u);
}

}  // namespace
