// Renders of the embedded synthesizer, read back by sox, soxi and ffprobe:
// no song clips whatever the gain, every file type and rate, standard
// output, the whole reverb tail, and GS part messages honoured.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/player.h"
#include "support/smf.h"
#include "support/tmux.h"
#include "support/wait.h"
#include "support/xvfb.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;
using testsupport::TrackBuilder;

// Passed to the player as PC98PLAY_SOUNDFONT by the renders here; where the file cannot be read,
// SetUp skips the tests.
constexpr const char* kSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
// 32768 x 10^(-1/20) is about 29204.5, cut to a whole sample value.
constexpr int kCeiling16 = 29204;  // -1 dBFS in 16 bits

// What a command writes on standard output (standard error left out
// unless the command redirects it).
std::string output(const std::string& command) {
  // A command with its own "2>" is run as it stands. With "2>/dev/null" added after its "2>&1",
  // the later redirection would win and the text that soxStat and ffmpegTruePeak search would be
  // lost.
  const bool redirected = command.find("2>") != std::string::npos;
  return testsupport::commandOutput(redirected ? command : command + " 2>/dev/null");
}

// One figure of `sox FILE -n stats` (the first column: both channels).
double soxStat(const std::string& path, const std::string& name) {
  // sox prints its statistics on standard error, hence the redirection into the text that is
  // searched.
  const std::string text = output("sox '" + path + "' -n stats 2>&1");
  const std::size_t at = text.find(name);
  // A missing figure becomes NaN. Comparisons with NaN are false, so the caller's EXPECT_LE or
  // EXPECT_GT fails, where a 0 could pass for a reading.
  if (at == std::string::npos) return NAN;
  // strtod skips the blanks after the name and stops behind the first number, which leaves the
  // per-channel columns unread.
  return std::strtod(text.c_str() + at + name.size(), nullptr);
}

std::string soxi(const std::string& option, const std::string& path) {
  // The line end has to go, since callers compare the answer with bare words such as "wav" or "2".
  std::string out = output("soxi " + option + " '" + path + "'");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The 16-bit samples of a WAV, both channels interleaved, as sox decodes them.
std::vector<int16_t> samples(const std::string& path) {
  const std::string raw = output("sox '" + path + "' -t raw -e signed -b 16 -L -");
  // Two bytes make one sample. If sox gives nothing the vector is empty, which callers catch with
  // a check on its size before they use it.
  std::vector<int16_t> out(raw.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The low byte comes first: 0x14, 0x72 gives 0x7214, which is 29204. Without the casts a char
    // of 0x80 or more could be sign-extended and overwrite the high byte.
    out[i] = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * i]) |
                                  static_cast<uint8_t>(raw[2 * i + 1]) << 8);
  }
  return out;
}

// Runs the player inside `dir`, so a relative output such as "wav:a.wav" lands there. Each call
// overwrites song.mid, and the caller has to check the exit status before it reads the sound file.
testsupport::RunResult render(const TempDir& dir, const Bytes& song, const std::string& midi,
                              std::vector<std::string> env = {}) {
  dir.write("song.mid", song);
  env.push_back("PC98PLAY_MIDI=" + midi);
  env.push_back("PC98PLAY_DISPLAY=none");
  env.push_back(std::string("PC98PLAY_SOUNDFONT=") + kSoundFont);
  return testsupport::runPlayer({"song.mid"}, env, "", dir.path);
}

// A second of A4 on the square lead, at 120 BPM, division 480.
Bytes oneNote() {
  // No tempo event is written, so the MIDI default of 120 BPM holds: 960 ticks are two beats of
  // half a second. Program byte 80 counts from 0 and is GM program 81.
  return testsupport::song(0, 480,
                           {TrackBuilder{}
                                .event(0, {0xC0, 80})
                                .event(0, {0x90, 69, 100})
                                .event(960, {0x80, 69, 0})
                                .end()});
}

// A skip in SetUp keeps the test body from running. gtest builds a new fixture for each test, so
// files in dir_ are not shared between tests.
class SynthRender : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kSoundFont, R_OK) != 0) GTEST_SKIP() << "timgm6mb-soundfont is not installed";
    if (!testsupport::toolThere("sox") || !testsupport::toolThere("soxi"))
      GTEST_SKIP() << "sox is not installed";
  }
  TempDir dir_;
};

TEST_F(SynthRender, NoSongGoesAboveMinusOneDbfsWhateverTheGain) {
  // Every channel at full volume and expression, chords at velocity 127.
  TrackBuilder track;
  for (uint8_t ch = 0; ch < 16; ++ch) {
    // Programs 0, 8, 16 up to 120, one from each GM family of eight. Controller 7 is volume, 11
    // expression.
    track.event(0, {static_cast<uint8_t>(0xC0 | ch), static_cast<uint8_t>(ch * 8)})
        .event(0, {static_cast<uint8_t>(0xB0 | ch), 7, 127})
        .event(0, {static_cast<uint8_t>(0xB0 | ch), 11, 127});
  }
  for (int beat = 0; beat < 4; ++beat) {
    for (uint8_t ch = 0; ch < 16; ++ch) {
      // Six keys on 16 channels make 96 note-ons a beat, with no note-off, so the beats pile up.
      // The shift of 0 to 2 semitones keeps neighbouring channels off the same keys.
      for (uint8_t note : {36, 43, 48, 52, 55, 60}) {
        track.event(0, {static_cast<uint8_t>(0x90 | ch), static_cast<uint8_t>(note + ch % 3), 127});
      }
    }
    // Pedal up on a pedal that was not down: the event is there for its delta time, which moves
    // the song on by one beat.
    track.event(480, {0xB0, 0x40, 0});
  }
  const Bytes song = testsupport::song(0, 480, {track.end()});
  for (const char* gain : {"", "2.0", "10.0"}) {
    // An empty gain stands for PC98PLAY_GAIN left unset. X=1 merely fills the list's one place, so
    // that the variable is not passed with an empty value.
    const auto result = render(dir_, song, "wav:" + dir_.file("w.wav"),
                               {*gain != '\0' ? std::string("PC98PLAY_GAIN=") + gain : "X=1"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<int16_t> s = samples(dir_.file("w.wav"));
    // Two seconds of interleaved stereo, the length of four beats at 120 BPM; a render cut short
    // fails here.
    ASSERT_GT(s.size(), 44100u * 2 * 2) << gain;
    int loudest = 0;
    for (int16_t x : s) loudest = std::max(loudest, std::abs(static_cast<int>(x)));
    EXPECT_LE(loudest, kCeiling16) << "gain " << gain;
    // A quarter of the ceiling is 7301, about -13 dBFS. Without this lower bound a silent or very
    // faint render would pass.
    EXPECT_GT(loudest, kCeiling16 / 4) << "gain " << gain;
    // sox rounds to two decimals, so the bound leaves 0.01 dB of room around -1.00.
    EXPECT_LE(soxStat(dir_.file("w.wav"), "Pk lev dB"), -0.99) << gain;
  }
}

// The true peak FFmpeg's EBU R128 meter reads (4 times oversampled), dBTP.
double ffmpegTruePeak(const std::string& path) {
  const std::string text =
      output("ffmpeg -nostats -hide_banner -i '" + path + "' -af ebur128=peak=true -f null - 2>&1");
  // The last "True peak:" heads that part of the closing summary. Its small p keeps the search for
  // "Peak:" from matching the heading itself, so the number on the line below is the one read.
  const std::size_t section = text.rfind("True peak:");
  if (section == std::string::npos) return NAN;
  const std::size_t at = text.find("Peak:", section);
  return at == std::string::npos ? NAN : std::strtod(text.c_str() + at + 5, nullptr);
}

// Samples can all lie under the ceiling while the curve through them rises above it, which the
// 16-bit comparison in the test before cannot show. Here the oversampled peak is what counts.
TEST_F(SynthRender, NoSongsTruePeakGoesAboveMinusOneDbtp) {
  if (!testsupport::toolThere("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  // Bright chords on every channel at full volume: square, saw and brass
  // leads and cymbals, whose peaks fall between the samples.
  TrackBuilder track;
  for (uint8_t ch = 0; ch < 16; ++ch) {
    const uint8_t program = static_cast<uint8_t>(80 + ch % 4);
    track.event(0, {static_cast<uint8_t>(0xC0 | ch), program})
        .event(0, {static_cast<uint8_t>(0xB0 | ch), 7, 127});
  }
  for (int beat = 0; beat < 4; ++beat) {
    for (uint8_t ch = 0; ch < 16; ++ch) {
      for (uint8_t note : {72, 79, 84, 91}) {
        // Index 9 is MIDI channel 10, the drum channel, where a key selects an instrument. It gets
        // keys 49, 50, 51 and 49 over the four beats in place of the chord.
        const uint8_t key = ch == 9 ? static_cast<uint8_t>(49 + beat % 3) : note;
        track.event(0, {static_cast<uint8_t>(0x90 | ch), key, 127});
      }
    }
    track.event(240, {0xB0, 0x40, 0});
  }
  const Bytes song = testsupport::song(0, 480, {track.end(480)});
  for (const char* gain : {"1.0", "3.0", "10.0"}) {
    const auto result =
        render(dir_, song, "wav:" + dir_.file("w.wav"), {std::string("PC98PLAY_GAIN=") + gain});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    // A NaN reading fails both bounds. The same window from -3 to -1 dBTP applies to every gain,
    // so a render at 10.0 may not be held under the ceiling by making it much quieter.
    const double peak = ffmpegTruePeak(dir_.file("w.wav"));
    EXPECT_LE(peak, -1.0) << "gain " << gain;
    EXPECT_GT(peak, -3.0) << "gain " << gain << ": limited, not turned down";
  }
}

TEST_F(SynthRender, EachFileTypeAndRateReadsBackWithItsOwnTools) {
  const struct {
    const char* output;
    const char* rate;  // PC98PLAY_RATE, "" unset
    const char* type;  // as soxi -t names it; "" for Opus, which sox does not read
    int expectRate;
  } cases[] = {
      {"wav:a.wav", "", "wav", 44100},     {"file:a.wav", "22050", "wav", 22050},
      {"wav:a.flac", "", "wav", 44100},  // wav: is WAV whatever the name
      {"file:a.flac", "", "flac", 44100},  {"file:a.FLAC", "192000", "flac", 192000},
      {"file:a.ogg", "", "vorbis", 44100}, {"file:a.oga", "8000", "vorbis", 8000},
      {"file:a.opus", "", "", 48000},      {"file:a.opus", "24000", "", 24000},
  };
  for (const auto& c : cases) {
    // The part after the colon is the name relative to dir_, where render() runs the player:
    // "file:a.ogg" is read back from a.ogg in that folder.
    const std::string path =
        dir_.file(std::string(c.output).substr(std::string(c.output).find(':') + 1));
    std::vector<std::string> env;
    // An empty rate leaves the variable out, so these rows check the default: 48000 for Opus,
    // 44100 for the others.
    if (*c.rate != '\0') env.push_back(std::string("PC98PLAY_RATE=") + c.rate);
    const auto result = render(dir_, oneNote(), c.output, env);
    ASSERT_EQ(result.exitStatus, 0) << c.output << ": " << result.err;
    EXPECT_EQ(result.err, "") << c.output;
    // Opus rows are read with ffprobe. Where it is missing, the exit status and the empty error
    // output are what remains checked for them.
    if (*c.type == '\0') {
      if (!testsupport::toolThere("ffprobe")) continue;
      const std::string probe = output(
          "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels:format=duration "
          "-of default=nw=1 '" +
          path + "'");
      EXPECT_NE(probe.find("codec_name=opus"), std::string::npos) << probe;
      EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;
      const std::size_t at = probe.find("duration=");
      ASSERT_NE(at, std::string::npos) << probe;
      const double seconds = std::strtod(probe.c_str() + at + 9, nullptr);
      EXPECT_GT(seconds, 1.0) << c.output;
      EXPECT_LT(seconds, 6.0) << c.output;
      continue;
    }
    EXPECT_EQ(soxi("-t", path), c.type) << c.output;
    EXPECT_EQ(soxi("-r", path), std::to_string(c.expectRate)) << c.output;
    EXPECT_EQ(soxi("-c", path), "2") << c.output;
    const double seconds = std::strtod(soxi("-D", path).c_str(), nullptr);
    EXPECT_GT(seconds, 1.0) << c.output;  // the note, and its tail
    EXPECT_LT(seconds, 6.0) << c.output;
    const double rms = soxStat(path, "RMS lev dB");
    EXPECT_GT(rms, -40.0) << c.output << ": the note is there";
    // Looser than the -0.99 used for WAV above: Vorbis is lossy, and its decoded samples differ a
    // little from those that were encoded.
    EXPECT_LE(soxStat(path, "Pk lev dB"), -0.9) << c.output;
  }
}

TEST_F(SynthRender, StandardOutputTakesTheSameWavWithAnOpenLength) {
  const auto file = render(dir_, oneNote(), "wav:" + dir_.file("w.wav"));
  ASSERT_EQ(file.exitStatus, 0) << file.err;
  const std::string written = testsupport::readFile(dir_.file("w.wav"));
  for (const char* midi : {"wav:-", "file:-"}) {
    const auto piped = render(dir_, oneNote(), midi);
    ASSERT_EQ(piped.exitStatus, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    // The header is 44 bytes: 12 of RIFF, 24 of format, 8 of data chunk head. Its lengths lie at 4
    // to 7 and 40 to 43, so a comparison of 32 bytes from 8 on covers what is between them. A pipe
    // cannot be rewound to fill lengths in at the end.
    ASSERT_GT(piped.out.size(), 44u);
    EXPECT_FALSE(access(dir_.file("-").c_str(), F_OK) == 0) << "a file named -";
    // The same header but for the lengths, and the same samples.
    EXPECT_EQ(piped.out.substr(8, 32), written.substr(8, 32)) << midi;
    EXPECT_EQ(piped.out.substr(44), written.substr(44)) << midi;
    // Saved to a file so that sox, too, has to accept the header with the open length and decode
    // the same samples from it.
    std::FILE* out = std::fopen(dir_.file("piped.wav").c_str(), "wb");
    std::fwrite(piped.out.data(), 1, piped.out.size(), out);
    std::fclose(out);
    EXPECT_EQ(samples(dir_.file("piped.wav")), samples(dir_.file("w.wav"))) << midi;
  }
}

TEST_F(SynthRender, ChoicesThatCannotBeHadAreOneLineErrors) {
  const struct {
    const char* output;
    const char* rate;
    const char* says;
  } cases[] = {
      {"file:a.mp3", "", "PC98PLAY_MIDI=file:a.mp3: unknown sound file type"},
      {"file:a", "", "PC98PLAY_MIDI=file:a: unknown sound file type"},
      {"file:a.opus", "44100", "PC98PLAY_RATE: Opus takes"},
      {"wav:a.wav", "96k", "PC98PLAY_RATE: '96k' is not a sample rate from 8000 to 192000"},
      {"file:no/dir/a.flac", "", "cannot open FLAC file"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env;
    if (*c.rate != '\0') env.push_back(std::string("PC98PLAY_RATE=") + c.rate);
    const auto result = render(dir_, oneNote(), c.output, env);
    EXPECT_EQ(result.exitStatus, 1) << c.output;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    // Exactly one line end: neither a second message nor a usage text may follow the error.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
}

TEST_F(SynthRender, TheFileEndsOnlyOnceTheReverbHasFaded) {
  // A loud organ chord on four channels with all the reverb there is, cut
  // off at once (all sound off): the organ stops at once, the reverb rings on.
  TrackBuilder track;
  for (uint8_t ch = 0; ch < 4; ++ch) {
    track.event(0, {static_cast<uint8_t>(0xC0 | ch), 16})
        .event(0, {static_cast<uint8_t>(0xB0 | ch), 91, 127})
        .event(0, {static_cast<uint8_t>(0xB0 | ch), 7, 127});
    for (uint8_t note : {48, 55, 60, 64, 67}) {
      // Each channel plays the chord an octave above the one before, up to key 67 + 36 = 103.
      track.event(0, {static_cast<uint8_t>(0x90 | ch), static_cast<uint8_t>(note + ch * 12), 127});
    }
  }
  // Controller 0x78 is all sound off. The first comes after 960 ticks, one second; the other three
  // have delta 0, so the four channels are cut at the same tick.
  track.event(960, {0xB0, 0x78, 0}).event(0, {0xB1, 0x78, 0}).event(0, {0xB2, 0x78, 0});
  track.event(0, {0xB3, 0x78, 0});
  const auto result =
      render(dir_, testsupport::song(0, 480, {track.end()}), "wav:" + dir_.file("w.wav"));
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const std::vector<int16_t> s = samples(dir_.file("w.wav"));
  // Also guards the loop below: with fewer than 882 samples, s.size() - 882 would wrap round to a
  // huge index.
  ASSERT_GT(s.size(), 44100u / 2);
  // The last 10 ms: nothing above -90 dBFS, one step of 16 bits.
  int last = 0;
  // 882 values are 441 stereo frames, 10 ms at 44100 Hz.
  for (std::size_t i = s.size() - 882; i < s.size(); ++i) {
    last = std::max(last, std::abs(static_cast<int>(s[i])));
  }
  EXPECT_LE(last, 1);
  EXPECT_LT(s.size(), 44100u * 2 * 12) << "a tail of a sane length";
}

TEST_F(SynthRender, GsPartMessagesAreHonoured) {
  // Channel 1 set to a rhythm part (GS "use for rhythm part", after a GS reset)
  // turns the piano's D2 into the snare drum; a text event in its place
  // leaves the piano.
  std::vector<std::vector<int16_t>> renders;
  // The order matters below: renders[0] is the rhythm part, renders[1] the piano.
  for (bool rhythm : {true, false}) {
    TrackBuilder track;
    track.event(0, {0xF0, 0x0A, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7});
    if (rhythm) {
      // The byte before 0xF7 is the Roland checksum over address and data: 0x40 + 0x11 + 0x15 +
      // 0x01 = 0x67, and 0x80 - 0x67 = 0x19. A changed address or value needs a new one.
      track.event(0, {0xF0, 0x0A, 0x41, 0x10, 0x42, 0x12, 0x40, 0x11, 0x15, 0x01, 0x19, 0xF7});
    } else {
      // Has the same delta time as the message it replaces, so the note falls on the same tick in
      // both renders and the samples can be compared one by one.
      track.event(0, {0xFF, 0x01, 0x01, 'x'});
    }
    track.event(96, {0xC0, 0}).event(0, {0x90, 38, 100}).event(480, {0x80, 38, 0});
    const auto result =
        render(dir_, testsupport::song(0, 480, {track.end()}), "wav:" + dir_.file("w.wav"));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    renders.push_back(samples(dir_.file("w.wav")));
  }
  // The two sounds may fade at different times, so the comparison covers the length they share.
  const std::size_t n = std::min(renders[0].size(), renders[1].size());
  ASSERT_GT(n, 44100u);
  double difference = 0, piano = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = renders[0][i] - renders[1][i];
    difference += d * d;
    piano += static_cast<double>(renders[1][i]) * renders[1][i];
  }
  // With a silent piano, any difference at all would satisfy the next check.
  EXPECT_GT(piano, 0);
  // Were the message ignored, both renders would be alike and the difference near 0. A quarter of
  // the piano's energy is far beyond small deviations.
  EXPECT_GT(difference, piano / 4) << "the part stayed a piano";
}

TEST_F(SynthRender, ALongRenderShowsOneProgressLineOnATerminalAndErasesIt) {
  // Twenty seconds of strings, three times: long enough to render for more than the half
  // second before the line shows.
  TrackBuilder track;
  track.event(0, {0xC0, 48});
  for (int i = 0; i < 40; ++i) {
    // The deltas of one round add up to 32 + 32 + 416 = 480 ticks, half a second; 40 rounds give
    // the "0:20.0" looked for below.
    track.event(0, {0x90, 60, 100}).event(32, {0x90, 64, 100}).event(32, {0x90, 67, 100});
    track.event(416, {0x80, 60, 0}).event(0, {0x80, 64, 0}).event(0, {0x80, 67, 0});
  }
  dir_.write("long.mid", testsupport::song(0, 480, {track.end()}));
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // Built before the fork, so the child has little to do but system calls until it becomes the
  // player.
  testsupport::PlayerCommand command(
      {"long.mid", "long.mid", "long.mid"},
      {"PC98PLAY_MIDI=wav:" + dir_.file("w.wav"), "PC98PLAY_DISPLAY=none",
       std::string("PC98PLAY_SOUNDFONT=") + kSoundFont});
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int nullFd = open("/dev/null", O_RDWR);
    dup2(nullFd, 0);
    dup2(nullFd, 1);
    // Standard error alone is the terminal; input and output go to /dev/null. What the master side
    // reads is thus what the player shows on standard error.
    dup2(slave, 2);
    if (chdir(dir_.path.c_str()) != 0) _exit(126);
    execve(command.program.c_str(), command.argv.data(), command.envp.data());
    _exit(127);
  }
  // While the parent kept its slave end open, the read loop below would not end after the player
  // exits.
  close(slave);
  std::string shown;
  char buffer[4096];
  ssize_t n;
  // On Linux the read fails with EIO once the last slave end is closed, which ends the loop just
  // as 0 would. Reading comes before waitpid, since a player blocked on a full terminal buffer
  // would never exit.
  while ((n = read(master, buffer, sizeof buffer)) > 0)
    shown.append(buffer, static_cast<std::size_t>(n));
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  // The last carriage return belongs to the erasing and is no update. With nothing shown the count
  // is -1, which passes the limit below.
  const auto updates = static_cast<double>(std::count(shown.begin(), shown.end(), '\r')) - 1;
  // A fast machine may finish before the line is due, so its text is required only of a run of
  // over a second.
  if (seconds > 1.0) {
    // "pc98play: song 2/3, 0:12.3 of 0:20.0 rendered, 30x real time"
    EXPECT_NE(shown.find("pc98play: song "), std::string::npos) << shown;
    EXPECT_NE(shown.find("/3, "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" of 0:20.0 "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" rendered, "), std::string::npos) << shown;
    EXPECT_NE(shown.find("x real time"), std::string::npos) << shown;
  }
  // At most ten updates a second and one more: a run of 1.5 s may show 16.
  EXPECT_LE(updates, 10 * seconds + 1) << shown;
  EXPECT_EQ(shown.find('\n'), std::string::npos) << "one line, never scrolled: " << shown;
  if (!shown.empty()) {
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << "erased at the end";
  }
}

}  // namespace
