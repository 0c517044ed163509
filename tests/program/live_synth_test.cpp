// The embedded synthesizer on a real sound server: a PulseAudio of the
// test's own with a null sink, its monitor recorded. Notes sound where the
// WAV render has them; no server and a server that goes away are one line
// and status 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/player.h"
#include "support/smf.h"
#include "support/sound_server.h"
#include "support/wait.h"
#include "support/xvfb.h"

namespace {

using testsupport::Bytes;
using testsupport::SoundServer;
using testsupport::TempDir;
using testsupport::TrackBuilder;

constexpr const char* kSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr int kRate = 44100;
constexpr int kPeriodFrames = 2048;  // the player's audio period, at most
// The gain the onsets' levels below are set for: the notes' tails fall
// below -40 dBFS between them.
constexpr const char* kGain = "PC98PLAY_GAIN=0.3";

// Starts `argv` with `env` added to this process's environment, standard
// output to `outFd` (else /dev/null), standard error to `errFd` (else /dev/null).
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int outFd = -1, int errFd = -1) {
  std::vector<std::string> strings = argv;
  std::vector<char*> args, envp;
  for (std::string& s : strings) args.push_back(s.data());
  args.push_back(nullptr);
  std::vector<std::string> environment = env;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  for (std::string& s : environment) envp.push_back(s.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int nullFd = open("/dev/null", O_RDWR);
  dup2(nullFd, 0);
  dup2(outFd >= 0 ? outFd : nullFd, 1);
  dup2(errFd >= 0 ? errFd : nullFd, 2);
  execvpe(args[0], args.data(), envp.data());
  _exit(127);
}

// Sixteen short A4-ish notes on the square lead, a quarter second apart,
// from half a second in.
Bytes beats() {
  TrackBuilder track;
  track.event(0, {0xC0, 80});
  for (int i = 0; i < 16; ++i) {
    const auto note = static_cast<uint8_t>(69 + i % 5);
    track.event(i == 0 ? 480 : 240 - 58, {0x90, note, 100}).event(58, {0x80, note, 0});
  }
  return testsupport::song(0, 480, {track.end()});
}

// The left channel of interleaved 16-bit stereo.
std::vector<int> leftOf(const std::string& bytes) {
  std::vector<int> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[4 * i]) |
                                  static_cast<uint8_t>(bytes[4 * i + 1]) << 8);
  }
  return out;
}

// Frames where the sound rises above -40 dBFS after 0.1 s below it.
std::vector<long> onsets(const std::vector<int>& x) {
  std::vector<long> out;
  long last = -kRate;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::abs(x[i]) <= 300) continue;
    if (static_cast<long>(i) - last > kRate / 10) out.push_back(static_cast<long>(i));
    last = static_cast<long>(i);
  }
  return out;
}

// The last frame louder than `level`.
long lastAbove(const std::vector<int>& x, int level) {
  for (std::size_t i = x.size(); i-- > 0;) {
    if (std::abs(x[i]) > level) return static_cast<long>(i);
  }
  return -1;
}
constexpr int kTailLevel = 30;  // about -60 dBFS

class LiveSynth : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kSoundFont, R_OK) != 0) GTEST_SKIP() << "timgm6mb-soundfont is not installed";
    for (const char* tool : {"pulseaudio", "pactl", "parec", "pacat"}) {
      if (!testsupport::toolThere(tool)) GTEST_SKIP() << tool << " is not installed";
    }
  }
  std::vector<std::string> playerEnv(const SoundServer& server) const {
    return {server.env(), "PC98PLAY_MIDI=synth", "PC98PLAY_DISPLAY=none", kGain,
            std::string("PC98PLAY_SOUNDFONT=") + kSoundFont};
  }
  TempDir dir_;
};

TEST_F(LiveSynth, NotesSoundWhereTheRenderHasThemWithinOnePeriod) {
  SoundServer server;
  ASSERT_TRUE(server.start()) << "the sound server did not start";
  dir_.write("beats.mid", beats());
  // The null sink's clock runs only while a stream plays into it: a silent
  // one keeps it going, so that the recording is the sink's time throughout.
  pid_t silence =
      spawn({"pacat", "--raw", "--format=s16le", "--rate=44100", "--channels=2", "/dev/zero"},
            {server.env()});
  const std::string recording = dir_.file("rec.raw");
  const int recordFd = open(recording.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(recordFd, 0);
  pid_t recorder = spawn({"parec", "-d", "out.monitor", "--format=s16le", "--rate=44100",
                          "--channels=2", "--latency-msec=10"},
                         {server.env()}, recordFd);
  close(recordFd);
  ASSERT_TRUE(
      testsupport::waitUntil([&] { return testsupport::fileHolds(recording, 4 * 4410); }, 30))
      << "nothing recorded";

  // The render first: where the notes are, and how long the last one rings.
  const auto rendered =
      testsupport::runPlayer({"beats.mid"},
                             {"PC98PLAY_MIDI=wav:" + dir_.file("w.wav"), "PC98PLAY_DISPLAY=none",
                              kGain, std::string("PC98PLAY_SOUNDFONT=") + kSoundFont},
                             "", dir_.path);
  ASSERT_EQ(rendered.exitStatus, 0) << rendered.err;
  const std::vector<int> render = leftOf(testsupport::readFile(dir_.file("w.wav")).substr(44));
  const std::vector<long> due = onsets(render);
  ASSERT_EQ(due.size(), 16u);
  const long dueTail = lastAbove(render, kTailLevel) - due.back();

  const auto played = testsupport::runPlayer({"beats.mid"}, playerEnv(server), "", dir_.path);
  EXPECT_EQ(played.exitStatus, 0) << played.err;
  EXPECT_EQ(played.err, "");
  // Everything the sink played before the player ended, the last note's
  // tail and a tenth of a second after it.
  std::vector<int> sound;
  std::vector<long> heard;
  testsupport::waitUntil(
      [&] {
        sound = leftOf(testsupport::readFile(recording));
        heard = onsets(sound);
        return heard.size() >= 16 &&
               static_cast<long>(sound.size()) > heard.back() + dueTail + kRate / 10;
      },
      30);
  testsupport::endChild(recorder, SIGTERM);
  testsupport::endChild(silence, SIGTERM);
  ASSERT_GE(heard.size(), 16u);
  EXPECT_GE(lastAbove(sound, kTailLevel) - heard.back(), dueTail - kPeriodFrames)
      << "the last note's release was cut off";
  // The recording started at some moment before the song: each note's
  // offset against the render, from the heard note that best matches.
  std::vector<long> offsets;
  std::size_t bestMatched = 0;
  for (long candidate : heard) {
    const long shift = candidate - due[0];
    std::vector<long> found;
    for (long at : due) {
      for (long h : heard) {
        if (std::abs(h - at - shift) < kPeriodFrames * 2) {
          found.push_back(h - at);
          break;
        }
      }
    }
    if (found.size() > bestMatched) {
      bestMatched = found.size();
      offsets = found;
    }
  }
  ASSERT_EQ(offsets.size(), 16u) << "notes lost: heard " << ::testing::PrintToString(heard)
                                 << ", due " << ::testing::PrintToString(due);
  const auto [low, high] = std::minmax_element(offsets.begin(), offsets.end());
  EXPECT_LE(*high - *low, kPeriodFrames)
      << "onsets jitter by " << (*high - *low) << " frames: " << ::testing::PrintToString(offsets);
  RecordProperty("jitter_frames", static_cast<int>(*high - *low));
}

// The sink's monitor read through a pipe, each chunk timed as it arrives:
// which frame had been heard by when.
struct TimedRecording {
  pid_t pid = -1;
  int fd = -1;
  std::string bytes;
  std::vector<std::pair<std::chrono::steady_clock::time_point, long>> arrivals;
  bool start(const SoundServer& server) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    pid = spawn({"parec", "-d", "out.monitor", "--format=s16le", "--rate=44100", "--channels=2",
                 "--latency-msec=5"},
                {server.env()}, out[1]);
    close(out[1]);
    fd = out[0];
    return pid > 0;
  }
  // Reads what comes until `done` holds or `seconds` pass.
  template <typename Done>
  bool readUntil(Done done, double seconds) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
    char buffer[65536];
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      pollfd entry{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
      if (poll(&entry, 1, static_cast<int>(left) + 1) <= 0) continue;
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      bytes.append(buffer, static_cast<std::size_t>(n));
      arrivals.emplace_back(std::chrono::steady_clock::now(), static_cast<long>(bytes.size() / 4));
    }
    return true;
  }
  long framesBy(std::chrono::steady_clock::time_point at) const {
    long frames = 0;
    for (const auto& [when, count] : arrivals) {
      if (when > at) break;
      frames = count;
    }
    return frames;
  }
  std::chrono::steady_clock::time_point arrivalOf(long frame) const {
    for (const auto& [when, count] : arrivals) {
      if (count > frame) return when;
    }
    return std::chrono::steady_clock::time_point::max();
  }
  ~TimedRecording() {
    if (fd >= 0) close(fd);
    testsupport::endChild(pid, SIGTERM);
  }
};

double rmsOf(const std::vector<int>& x, long from, long to) {
  double sum = 0;
  long n = 0;
  for (long i = std::max(0L, from); i < to && i < static_cast<long>(x.size()); ++i, ++n) {
    sum += static_cast<double>(x[static_cast<std::size_t>(i)]) * x[static_cast<std::size_t>(i)];
  }
  return n > 0 ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}

// Space while an organ chord sounds (it would ring on for its release and
// reverb): the sink's sound falls 20 dB and stays there within 50 ms of
// the key. Measured from the moment the key is written to the moment the
// recorder has the fall, so parec's own latency counts against it; the
// bound is twice the goal, for a busy machine.
TEST_F(LiveSynth, APauseIsHeardAtOnce) {
  SoundServer server;
  ASSERT_TRUE(server.start()) << "the sound server did not start";
  TrackBuilder track;
  track.event(0, {0xC0, 19}).event(0, {0xB0, 91, 127});
  for (uint8_t note : {60, 64, 67}) track.event(0, {0x90, note, 110});
  track.event(480 * 40, {0x80, 60, 0});
  dir_.write("organ.mid", testsupport::song(0, 480, {track.end()}));  // 20 s
  pid_t silence =
      spawn({"pacat", "--raw", "--format=s16le", "--rate=44100", "--channels=2", "/dev/zero"},
            {server.env()});
  TimedRecording recording;
  ASSERT_TRUE(recording.start(server));
  int keys[2];
  ASSERT_EQ(pipe2(keys, O_CLOEXEC), 0);
  testsupport::PlayerCommand command({"organ.mid"}, playerEnv(server));
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(keys[0], 0);
    const int nullFd = open("/dev/null", O_RDWR);
    dup2(nullFd, 1);
    dup2(nullFd, 2);
    if (chdir(dir_.path.c_str()) != 0) _exit(126);
    execve(command.program.c_str(), command.argv.data(), command.envp.data());
    _exit(127);
  }
  close(keys[0]);
  ASSERT_GT(pid, 0);
  constexpr long kWindow = kRate / 200;  // 5 ms
  // The chord sounding steadily for half a second.
  long loudSince = -1;
  EXPECT_TRUE(recording.readUntil(
      [&] {
        const std::vector<int> x = leftOf(recording.bytes);
        const long end = static_cast<long>(x.size());
        if (end < kRate / 10) return false;
        if (rmsOf(x, end - kRate / 10, end) < 1000) {
          loudSince = -1;
          return false;
        }
        if (loudSince < 0) loudSince = end;
        return end - loudSince > kRate / 2;
      },
      30))
      << "the chord was never heard";
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_EQ(write(keys[1], " ", 1), 1);
  recording.readUntil([] { return false; }, 1.0);  // the second after it
  const std::vector<int> x = leftOf(recording.bytes);
  const long key = recording.framesBy(pressed);
  const double before = rmsOf(x, key - kRate / 5, key);
  ASSERT_GT(before, 1000) << "the chord was not sounding at the key";
  // The first window from which every window of the next 200 ms lies 20 dB down.
  long fell = -1;
  for (long at = key; at + kRate / 5 < static_cast<long>(x.size()) && fell < 0; at += kWindow) {
    bool quiet = true;
    for (long w = at; w < at + kRate / 5 && quiet; w += kWindow) {
      quiet = rmsOf(x, w, w + kWindow) < before / 10;
    }
    if (quiet) fell = at;
  }
  ASSERT_GE(fell, 0) << "the sound never fell 20 dB after the pause";
  const auto heard = recording.arrivalOf(fell + kWindow);
  const double ms = std::chrono::duration<double, std::milli>(heard - pressed).count();
  RecordProperty("pause_ms", static_cast<int>(ms));
  EXPECT_LT(ms, 100.0) << "the pause was heard " << ms << " ms after the key";
  ASSERT_EQ(write(keys[1], "q", 1), 1);
  close(keys[1]);
  EXPECT_EQ(testsupport::waitForChild(pid, 30), 0);
  testsupport::endChild(silence, SIGTERM);
}

TEST_F(LiveSynth, AServerThatGoesAwayEndsThePlayerWithOneLine) {
  SoundServer server;
  ASSERT_TRUE(server.start()) << "the sound server did not start";
  TrackBuilder track;
  track.event(0, {0xC0, 48});
  for (int i = 0; i < 40; ++i)
    track.event(i == 0 ? 0 : 240, {0x90, 60, 90}).event(240, {0x80, 60, 0});
  dir_.write("long.mid", testsupport::song(0, 480, {track.end()}));  // 20 s
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  testsupport::PlayerCommand command({"long.mid"}, playerEnv(server));
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    const int nullFd = open("/dev/null", O_RDWR);
    dup2(nullFd, 0);
    dup2(nullFd, 1);
    if (chdir(dir_.path.c_str()) != 0) _exit(126);
    execve(command.program.c_str(), command.argv.data(), command.envp.data());
    _exit(127);
  }
  close(err[1]);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testsupport::waitUntil([&] { return server.playing(); }, 30)) << "never played";
  kill(server.pid, SIGKILL);
  waitpid(server.pid, nullptr, 0);
  server.pid = -1;
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(err[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  close(err[0]);
  const int status = testsupport::waitForChild(pid, 30);
  if (status < 0) kill(pid, SIGKILL);
  EXPECT_EQ(status, 1) << text;
  EXPECT_NE(text.find("pc98play: synth: the sound server went away"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(LiveSynth, ASuspendedSinkMakesNoBurstOnResume) {
  SoundServer server;
  ASSERT_TRUE(server.start()) << "the sound server did not start";
  TrackBuilder track;
  track.event(0, {0xC0, 80});
  for (int i = 0; i < 40; ++i) {
    const auto note = static_cast<uint8_t>(69 + i % 5);
    track.event(i == 0 ? 480 : 240 - 58, {0x90, note, 100}).event(58, {0x80, note, 0});
  }
  dir_.write("beats40.mid", testsupport::song(0, 480, {track.end()}));  // 10.5 s
  pid_t silence =
      spawn({"pacat", "--raw", "--format=s16le", "--rate=44100", "--channels=2", "/dev/zero"},
            {server.env()});
  const std::string recording = dir_.file("rec.raw");
  const int recordFd = open(recording.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(recordFd, 0);
  pid_t recorder = spawn({"parec", "-d", "out.monitor", "--format=s16le", "--rate=44100",
                          "--channels=2", "--latency-msec=10"},
                         {server.env()}, recordFd);
  close(recordFd);
  testsupport::PlayerCommand command({"beats40.mid"}, playerEnv(server));
  pid_t pid = fork();
  if (pid == 0) {
    const int nullFd = open("/dev/null", O_RDWR);
    dup2(nullFd, 0);
    dup2(nullFd, 1);
    dup2(nullFd, 2);
    if (chdir(dir_.path.c_str()) != 0) _exit(126);
    execve(command.program.c_str(), command.argv.data(), command.envp.data());
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return onsets(leftOf(testsupport::readFile(recording))).size() >= 3; }, 30))
      << "never heard";
  // Two seconds of the song (eight notes) go by with the sink suspended.
  ASSERT_EQ(server.run("pactl suspend-sink out 1"), 0);
  const auto suspended = std::chrono::steady_clock::now();
  testsupport::waitUntil(
      [&] { return std::chrono::steady_clock::now() - suspended > std::chrono::seconds(2); }, 10);
  ASSERT_EQ(server.run("pactl suspend-sink out 0"), 0);
  EXPECT_EQ(testsupport::waitForChild(pid, 60), 0);
  testsupport::endChild(recorder, SIGTERM);
  testsupport::endChild(silence, SIGTERM);
  const std::vector<int> sound = leftOf(testsupport::readFile(recording));
  const std::vector<long> heard = onsets(sound);
  ASSERT_GE(heard.size(), 3u);
  // One note's peak, from the first, against the loudest moment of all.
  int one = 0;
  for (long i = heard[0]; i < heard[0] + kRate / 10 && i < static_cast<long>(sound.size()); ++i) {
    one = std::max(one, std::abs(sound[static_cast<std::size_t>(i)]));
  }
  int loudest = 0;
  for (int x : sound) loudest = std::max(loudest, std::abs(x));
  EXPECT_LE(loudest, one * 2) << "a burst of the notes due while the sink was suspended";
  EXPECT_GE(heard.size(), 20u) << "the song did not go on after the resume";
}

TEST_F(LiveSynth, CtrlCWhilePlayingEndsAsABreakDoes) {
  SoundServer server;
  ASSERT_TRUE(server.start()) << "the sound server did not start";
  TrackBuilder track;
  track.event(0, {0xC0, 48}).event(0, {0x90, 60, 90}).event(480 * 40, {0x80, 60, 0});
  dir_.write("long.mid", testsupport::song(0, 480, {track.end()}));  // 20 s
  const auto result =
      testsupport::runPlayer({"long.mid"}, playerEnv(server), "", dir_.path, SIGINT,
                             [&](const testsupport::RunResult&) { return server.playing(); });
  EXPECT_EQ(result.endedBySignal, 0);
  EXPECT_EQ(result.exitStatus, 130) << result.err;
  EXPECT_EQ(result.err.find("sound server"), std::string::npos) << result.err;
}

TEST_F(LiveSynth, NoServerNamesWhatWasTriedAndAutoFallsBack) {
  if (access("/dev/snd", F_OK) == 0) GTEST_SKIP() << "this machine has sound hardware";
  dir_.write("a.mid", beats());
  const std::string nowhere = "PULSE_SERVER=unix:" + dir_.file("no-server");
  const auto named =
      testsupport::runPlayer({"a.mid"},
                             {nowhere, "PC98PLAY_MIDI=synth", "PC98PLAY_DISPLAY=none",
                              std::string("PC98PLAY_SOUNDFONT=") + kSoundFont},
                             "", dir_.path);
  EXPECT_EQ(named.exitStatus, 1);
  EXPECT_NE(named.err.find("cannot open an audio device: pulseaudio ("), std::string::npos)
      << named.err;
  EXPECT_NE(named.err.find("), alsa ("), std::string::npos) << named.err;
  EXPECT_EQ(std::count(named.err.begin(), named.err.end(), '\n'), 1) << named.err;
  const auto fallback = testsupport::runPlayer(
      {"a.mid"},
      {nowhere, "PC98PLAY_MIDI=auto", "PC98PLAY_DISPLAY=none", "PC98PLAY_CLOCK=virtual",
       std::string("PC98PLAY_SOUNDFONT=") + kSoundFont},
      "", dir_.path);
  EXPECT_EQ(fallback.exitStatus, 0);
  EXPECT_EQ(fallback.err, "pc98play: no MIDI output found, playing silently (set PC98PLAY_MIDI)\n");
}

// The number of threads of process `pid`, as /proc says; -1 when it is gone.
int threadsOf(pid_t pid) {
  const std::string status = testsupport::readFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

TEST(LiveRender, AFileRendersOnTheMainThreadAlone) {
  if (access(kSoundFont, R_OK) != 0) GTEST_SKIP() << "timgm6mb-soundfont is not installed";
  TempDir dir;
  TrackBuilder track;
  track.event(0, {0xC0, 48}).event(0, {0x90, 60, 90}).event(96, {0xB0, 1, 0});
  track.event(480 * 20, {0x80, 60, 0});
  dir.write("long.mid", testsupport::song(0, 480, {track.end()}));  // 10 s
  const std::string wav = dir.file("w.wav");
  testsupport::PlayerCommand command(
      {"long.mid"}, {"PC98PLAY_MIDI=wav:" + wav, "PC98PLAY_DISPLAY=none", "PC98PLAY_CLOCK=real",
                     std::string("PC98PLAY_SOUNDFONT=") + kSoundFont});
  pid_t pid = fork();
  if (pid == 0) {
    const int nullFd = open("/dev/null", O_RDWR);
    dup2(nullFd, 0);
    dup2(nullFd, 1);
    dup2(nullFd, 2);
    if (chdir(dir.path.c_str()) != 0) _exit(126);
    execve(command.program.c_str(), command.argv.data(), command.envp.data());
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Rendering under way: the audio up to the controller is in the file.
  EXPECT_TRUE(
      testsupport::waitUntil([&] { return testsupport::fileHolds(wav, 44 + 4 * kRate / 20); }, 30));
  EXPECT_EQ(threadsOf(pid), 1) << "the synthesizer renders on helper threads";
  testsupport::endChild(pid, SIGTERM);
}

}  // namespace
