// Renders (wav:, file:, video:, and capture: where it shares the case) as a
// hostile or unlucky user meets them: a song silent for sixteen days, a break
// at any point, an output that is a song of the list, standard output closed,
// a full disk, a FIFO nobody reads, a list in which no song plays. A break
// ends every render within a second and leaves a file the tools read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/player.h"
#include "support/smf.h"
#include "support/tmux.h"
#include "support/wait.h"
#include "support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::TempDir;
using testsupport::TrackBuilder;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PC98_RENDERS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PC98_RENDERS_SANITIZED 1
#endif
#endif

// How soon a render ends after a break: within a second, as users are
// promised (the sanitizers slow each step down).
#ifdef PC98_RENDERS_SANITIZED
constexpr double kBreakSeconds = 4.0;
#else
constexpr double kBreakSeconds = 1.0;
#endif

// Descriptor 1 of the child: /dev/null, closed, or the given one.
constexpr int kDevNull = -1;
constexpr int kClosed = -2;

// The player with `args` in `cwd` (display none, the virtual clock), standard
// input from /dev/null, standard output as `out`, standard error to `err`
// (kDevNull: /dev/null), files limited to `fileLimit` bytes; SIGXFSZ as the
// shell leaves it.
pid_t spawnPlayer(const std::vector<std::string>& args, const std::string& cwd, int out, int err,
                  rlim_t fileLimit = RLIM_INFINITY) {
  std::vector<std::string> all = {"-d", "none"};
  all.insert(all.end(), args.begin(), args.end());
  testsupport::PlayerCommand command(all, {"PC98PLAY_CLOCK=virtual"});
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls until exec.
  const int nullFd = open("/dev/null", O_RDWR);
  const int outFd = out >= 0 ? fcntl(out, F_DUPFD, 10) : nullFd;
  const int errFd = err >= 0 ? fcntl(err, F_DUPFD, 10) : nullFd;
  dup2(nullFd, 0);
  if (out == kClosed) {
    close(1);
  } else {
    dup2(outFd, 1);
  }
  dup2(errFd, 2);
  if (fileLimit != RLIM_INFINITY) {
    const rlimit limit{fileLimit, fileLimit};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  testsupport::defaultBreakSignals();
  if (chdir(cwd.c_str()) != 0) _exit(126);
  execve(command.program.c_str(), command.argv.data(), command.envp.data());
  _exit(127);
}

struct Ending {
  int status;
  std::string out, err;
};

// A run to its end (a minute at most), standard output and error read.
Ending runToEnd(const std::vector<std::string>& args, const std::string& cwd, int out = -3,
                rlim_t fileLimit = RLIM_INFINITY) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return {-1, "", "pipe"};
  const pid_t pid = spawnPlayer(args, cwd, out == -3 ? outPipe[1] : out, errPipe[1], fileLimit);
  close(outPipe[1]);
  close(errPipe[1]);
  Ending run{-1, testsupport::readAll(outPipe[0], 60), testsupport::readAll(errPipe[0], 60)};
  close(outPipe[0]);
  close(errPipe[0]);
  run.status = testsupport::exitWithin(pid, 60);
  return run;
}

int lineCount(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// A note, then a silence of 0x0FFFFFFF ticks at division 96 (sixteen days at
// the default tempo), then a note: 45 bytes.
testsupport::Bytes silentForDays() {
  return testsupport::song(0, 96,
                           {TrackBuilder{}
                                .event(0, {0x90, 0x3C, 0x40})
                                .event(48, {0x80, 0x3C, 0x00})
                                .event(0x0FFFFFFF, {0x90, 0x3E, 0x40})
                                .event(48, {0x80, 0x3E, 0x00})
                                .end()});
}

// Twenty minutes of chords, one every half second, on a pad with all the
// reverb: whenever it stops, seconds of sound would still fade out.
testsupport::Bytes longSong() {
  TrackBuilder track;
  track.event(0, {0xC0, 89});
  track.event(0, {0xB0, 91, 127});
  for (int i = 0; i < 2400; ++i) {
    const auto note = static_cast<uint8_t>(0x30 + i % 24);
    track.event(0, {0x90, note, 0x50});
    track.event(0, {0x90, static_cast<uint8_t>(note + 4), 0x50});
    track.event(48, {0x80, note, 0x00});
    track.event(0, {0x80, static_cast<uint8_t>(note + 4), 0x00});
  }
  return testsupport::song(0, 96, {track.end()});
}

// A few notes.
testsupport::Bytes shortSong() {
  TrackBuilder track;
  for (int i = 0; i < 4; ++i) {
    track.event(0, {0x90, static_cast<uint8_t>(0x3C + i), 0x40});
    track.event(24, {0x80, static_cast<uint8_t>(0x3C + i), 0x00});
  }
  return testsupport::song(0, 96, {track.end()});
}

bool isVideo(const std::string& output) {
  return output.rfind("video:", 0) == 0;
}

bool toolsFor() {
  return testsupport::toolThere("ffprobe") && testsupport::toolThere("soxi");
}

// The CPU time the process has used so far, in seconds.
double cpuSeconds(pid_t pid) {
  const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // From the state on (field 3): utime and stime are fields 14 and 15.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What the tools say of a render's file: empty when it is whole and
// playable, else why not.
std::string unplayable(const std::string& path, bool video) {
  // sox reads no Opus: ffprobe does, as for the videos.
  const bool opus = path.size() > 5 && path.compare(path.size() - 5, 5, ".opus") == 0;
  if (video || opus) {
    const std::string streams = testsupport::commandOutput(
        "ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + path + "' 2>&1");
    if (streams != (video ? "video\naudio\n" : "audio\n")) return "ffprobe: " + streams;
    const std::string length = testsupport::commandOutput(
        "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "' 2>&1");
    if (length.empty() || !(std::atof(length.c_str()) > 0)) return "ffprobe: duration " + length;
    return "";
  }
  const std::string length = testsupport::commandOutput("soxi -D '" + path + "' 2>&1");
  if (length.empty() || !(std::atof(length.c_str()) > 0)) return "soxi: " + length;
  if (path.size() > 4 && path.compare(path.size() - 4, 4, ".wav") == 0) {
    // The lengths in the header are the file's.
    const std::string bytes = testsupport::readFile(path);
    const auto get32 = [&](std::size_t at) {
      uint32_t value = 0;
      for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
      return value;
    };
    if (bytes.size() < 44 || get32(4) != bytes.size() - 8 || get32(40) != bytes.size() - 44) {
      return "the WAV header's lengths are not the file's";
    }
  }
  return "";
}

// --- A break ends every render within a second

struct BreakCase {
  const char* output;  // up to the file's name
  const char* file;
  const char* song;  // "days" or "long"
  int signalNumber;
};

void PrintTo(const BreakCase& c, std::ostream* out) {
  *out << c.output << c.file << " " << c.song << " " << sigabbrev_np(c.signalNumber);
}

std::vector<BreakCase> breakCases() {
  const struct {
    const char* output;
    const char* file;
  } outputs[] = {{"wav:", "out.wav"},   {"file:", "out.flac"}, {"file:", "out.ogg"},
                 {"file:", "out.opus"}, {"video:", "out.mkv"}, {"video:", "out.mp4"},
                 {"video:", "out.webm"}};
  std::vector<BreakCase> cases;
  for (const auto& output : outputs) {
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
      cases.push_back({output.output, output.file, "days", signalNumber});
    }
    cases.push_back({output.output, output.file, "long", SIGINT});
  }
  return cases;
}

class RenderBreak : public ::testing::TestWithParam<BreakCase> {};

// The signal comes once the render is under way (its file holds a few
// hundred kilobytes, or it has worked a second and a half: a video's muxer
// holds its packets back through a silence); the player ends within a second
// with status 130, and the file plays to where the render stopped.
TEST_P(RenderBreak, EndsWithinASecondLeavingAPlayableFile) {
  const BreakCase& c = GetParam();
  const std::string output = c.output;
  if (!toolsFor()) GTEST_SKIP() << "soxi or ffprobe is missing";
  TempDir dir;
  dir.write("song.mid", std::strcmp(c.song, "days") == 0 ? silentForDays() : longSong());
  const std::string path = dir.file(c.file);
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  // The limit keeps a render that never stops from filling the disk.
  const pid_t pid =
      spawnPlayer({"-o", output + path, "song.mid"}, dir.path, kDevNull, err[1], rlim_t{1} << 31);
  close(err[1]);
  const bool underWay = testsupport::waitUntil(
      [&] {
        return testsupport::fileHolds(path, 300'000) || cpuSeconds(pid) >= 1.5 ||
               waitpid(pid, nullptr, WNOHANG) == pid;
      },
      60);
  ASSERT_TRUE(underWay);
  ASSERT_EQ(kill(pid, c.signalNumber), 0) << "the player ended before the break";
  const auto sent = Clock::now();
  const int status = testsupport::exitWithin(pid, kBreakSeconds);
  const double took = std::chrono::duration<double>(Clock::now() - sent).count();
  const std::string said = testsupport::readAll(err[0], 5);
  close(err[0]);
  EXPECT_EQ(status, 130) << "still running " << took << " s after the break; " << said;
  EXPECT_EQ(said, "");
  EXPECT_EQ(unplayable(path, isVideo(output)), "");
}

INSTANTIATE_TEST_SUITE_P(Outputs, RenderBreak, ::testing::ValuesIn(breakCases()),
                         [](const auto& param) {
                           std::string name = std::string(param.param.file) + "_" +
                                              param.param.song + "_" +
                                              sigabbrev_np(param.param.signalNumber);
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

// --- An output that is a song of the list

// Whatever path or link names it, a song is never written over: one line,
// status 1, the song as it was.
TEST(RenderIntoASong, IsRefusedBeforeAnythingIsWritten) {
  const struct {
    const char* output;
    const char* extension;  // the song's, which the output's type goes by
  } outputs[] = {{"wav:", ".mid"}, {"file:", ".flac"}, {"capture:", ".mid"}, {"video:", ".mkv"}};
  const testsupport::Bytes song = shortSong();
  for (const auto& o : outputs) {
    const std::string name = std::string("song") + o.extension;
    const std::string forms[] = {name, "./sub/../" + name, std::string("link") + o.extension,
                                 std::string("hard") + o.extension};
    for (const std::string& form : forms) {
      TempDir dir;
      dir.write(name, song);
      fs::create_directory(dir.file("sub"));
      fs::create_symlink(name, dir.file(std::string("link") + o.extension));
      fs::create_hard_link(dir.file(name), dir.file(std::string("hard") + o.extension));
      const Ending run = runToEnd({"-o", o.output + form, "other.mid", name}, dir.path);
      EXPECT_EQ(run.status, 1) << o.output << form << ": " << run.err;
      EXPECT_EQ(lineCount(run.err), 1) << o.output << form << ": " << run.err;
      EXPECT_EQ(run.err.rfind("pc98play: ", 0), 0u) << run.err;
      const std::string now = testsupport::readFile(dir.file(name));
      EXPECT_TRUE(now == std::string(song.begin(), song.end()))
          << o.output << form << ": the song was written over";
    }
  }
}

// --- Standard output

// "-" is standard output for wav:, file: and capture:; closed at the start,
// it takes no render (the /dev/null in its place is not it).
TEST(RenderToStandardOutput, WritesThereAndFailsWhenItIsClosed) {
  const struct {
    const char* output;
    const char* starts;  // what the stream begins with
  } outputs[] = {{"wav:-", "RIFF"}, {"file:-", "RIFF"}, {"capture:-", ""}};
  for (const auto& o : outputs) {
    TempDir dir;
    dir.write("song.mid", shortSong());
    const Ending open = runToEnd({"-o", o.output, "song.mid"}, dir.path);
    EXPECT_EQ(open.status, 0) << o.output << ": " << open.err;
    EXPECT_FALSE(open.out.empty()) << o.output;
    EXPECT_EQ(open.out.rfind(o.starts, 0), 0u) << o.output << ": " << open.out.substr(0, 40);
    EXPECT_FALSE(fs::exists(dir.file("-"))) << o.output << " wrote a file named -";
    const Ending closed = runToEnd({"-o", o.output, "song.mid"}, dir.path, kClosed);
    EXPECT_EQ(closed.status, 1) << o.output;
    EXPECT_EQ(lineCount(closed.err), 1) << o.output << ": " << closed.err;
    EXPECT_NE(closed.err.find("standard output is closed"), std::string::npos) << closed.err;
  }
}

// --- Failed writes

// A full disk (/dev/full) or a file grown to its limit: one line with the
// system's reason, nothing on standard output, whatever the library says.
TEST(RenderOntoAFullDisk, NamesTheSystemsReasonAndNothingElse) {
  const char* files[] = {"out.wav", "out.flac", "out.ogg", "out.opus"};
  for (const char* file : files) {
    TempDir dir;
    dir.write("song.mid", longSong());
    fs::create_symlink("/dev/full", dir.file(std::string("full-") + file));
    const Ending full = runToEnd({"-o", std::string("file:full-") + file, "song.mid"}, dir.path);
    EXPECT_EQ(full.status, 1) << file << ": " << full.err;
    EXPECT_EQ(full.out, "") << file;
    EXPECT_EQ(lineCount(full.err), 1) << file << ": " << full.err;
    EXPECT_NE(full.err.find(": No space left on device\n"), std::string::npos) << full.err;
    const Ending limited =
        runToEnd({"-o", std::string("file:") + file, "song.mid"}, dir.path, -3, 64 * 1024);
    EXPECT_EQ(limited.status, 1) << file << ": " << limited.err;
    EXPECT_EQ(limited.out, "") << file;
    EXPECT_EQ(limited.err, "pc98play: " +
                               std::string(std::strcmp(file, "out.wav") == 0    ? "WAV"
                                           : std::strcmp(file, "out.flac") == 0 ? "FLAC"
                                           : std::strcmp(file, "out.ogg") == 0  ? "Ogg Vorbis"
                                                                                : "Opus") +
                               " file '" + file + "': File too large\n");
  }
}

// --- A FIFO that nobody reads

class RenderIntoAFifo : public ::testing::TestWithParam<int> {};

// The wait for the FIFO's reader ends at a break as every other wait does:
// status 130, nothing said.
TEST_P(RenderIntoAFifo, ABreakEndsTheWaitForItsReader) {
  const char* outputs[] = {"wav:", "file:", "video:", "capture:"};
  const char* files[] = {"out.wav", "out.flac", "out.mkv", "out.txt"};
  for (int i = 0; i < 4; ++i) {
    TempDir dir;
    dir.write("song.mid", shortSong());
    const std::string fifo = dir.file(files[i]);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t pid =
        spawnPlayer({"-o", std::string(outputs[i]) + fifo, "song.mid"}, dir.path, kDevNull, err[1]);
    close(err[1]);
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return testsupport::catchesSignal(pid, GetParam()); }, 30));
    kill(pid, GetParam());
    EXPECT_EQ(testsupport::exitWithin(pid, 10), 130) << outputs[i];
    const std::string said = testsupport::readAll(err[0], 5);
    close(err[0]);
    EXPECT_EQ(said, "") << outputs[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, RenderIntoAFifo, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& param) { return std::string(sigabbrev_np(param.param)); });

// --- A list in which no song plays

// Status 1 and no file of the render's own; a file that was there before
// stays.
TEST(RenderWithoutASong, FailsAndLeavesNoFile) {
  const char* outputs[] = {"wav:out.wav", "file:out.flac", "video:out.mkv", "video:out.mp4"};
  for (const char* output : outputs) {
    for (const char* song : {"bad.mid", "missing.mid"}) {
      TempDir dir;
      dir.write("bad.mid", {'j', 'u', 'n', 'k', '\n'});
      const Ending run = runToEnd({"-o", output, song}, dir.path);
      EXPECT_EQ(run.status, 1) << output << " " << song << ": " << run.err;
      EXPECT_EQ(lineCount(run.err), 1) << run.err;
      EXPECT_FALSE(fs::exists(dir.file(std::strchr(output, ':') + 1))) << output << " " << song;
    }
  }
}

// --- The progress line

// In a terminal (standard output and error both on it) with no screen drawn,
// a render shows its progress line.
TEST(RenderProgress, ShowsWheneverStandardErrorIsATerminal) {
  for (const char* output : {"wav:out.wav", "video:out.mkv"}) {
    TempDir dir;
    dir.write("song.mid", longSong());
    int master = -1, replica = -1;
    ASSERT_EQ(openpty(&master, &replica, nullptr, nullptr, nullptr), 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    const pid_t pid = spawnPlayer({"-o", output, "song.mid"}, dir.path, replica, replica);
    close(replica);
    std::string seen;
    const bool shown = testsupport::waitUntil(
        [&] {
          pollfd entry{master, POLLIN, 0};
          char buffer[4096];
          while (poll(&entry, 1, 0) == 1) {
            const ssize_t got = read(master, buffer, sizeof buffer);
            if (got <= 0) return true;
            seen.append(buffer, static_cast<std::size_t>(got));
          }
          return seen.find(" rendered, ") != std::string::npos;
        },
        60);
    EXPECT_TRUE(shown);
    EXPECT_NE(seen.find("pc98play: "), std::string::npos) << output << ": " << seen;
    EXPECT_NE(seen.find(" rendered, "), std::string::npos) << output << ": " << seen;
    kill(pid, SIGTERM);
    EXPECT_EQ(testsupport::exitWithin(pid, 30), 130) << output;
    close(master);
  }
}

}  // namespace
