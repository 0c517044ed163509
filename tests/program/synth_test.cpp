// The synthesizer's outputs: WAV rendering in virtual time (timing, pitch,
// reset), the WAV on a break, and the one-line errors of the sound outputs
// (synthesizer, ALSA, raw MIDI) that cannot be had on this machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "support/audio.h"
#include "support/player.h"
#include "support/smf.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;
using testsupport::TrackBuilder;

constexpr const char* kSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
// Turns sample counts into seconds throughout this file, on the condition that the WAV has this
// rate; the first WavOutput test asserts that it does.
constexpr double kRate = 44100.0;

// --- WAV rendering

struct Wav {
  // The zeros remain if readWav finds no RIFF/WAVE head or no format chunk, so a caller's check of
  // the format fails on such a file.
  int channels = 0;
  int rate = 0;
  int bits = 0;
  // True when both the RIFF length and the data chunk's length agree with the bytes in the file.
  bool sizesMatchFile = false;
  std::vector<double> left;  // -1..1
};

// Little-endian: 0x44 0xAC 0x00 0x00 gives 0xAC44, which is 44100. The top byte is widened to
// unsigned before the shift, as 0x80 or more would not fit an int there. The caller must make sure
// that four bytes exist at `at`.
uint32_t word32(const std::string& s, std::size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
         static_cast<uint8_t>(s[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

Wav readWav(const std::string& path) {
  const std::string s = testsupport::readFile(path);
  Wav wav;
  if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) return wav;
  // The RIFF length leaves out its own eight bytes, the tag and the length field.
  bool riffSizeRight = word32(s, 4) == s.size() - 8;
  // Goes from chunk to chunk and passes over unknown ones. The condition keeps the eight bytes of
  // the chunk head inside the file.
  for (std::size_t at = 12; at + 8 <= s.size();) {
    const std::string id = s.substr(at, 4);
    const uint32_t size = word32(s, at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt ") {
      // Channels and bits are 16-bit fields; their low bytes are enough for the values 2 and 16
      // that the tests expect.
      wav.channels = static_cast<uint8_t>(s[body + 2]);
      wav.rate = static_cast<int>(word32(s, body + 4));
      wav.bits = static_cast<uint8_t>(s[body + 14]);
    } else if (id == "data") {
      // The data chunk has to end exactly where the file does, so a chunk behind it would also
      // make this false.
      wav.sizesMatchFile = riffSizeRight && body + size == s.size();
      // Assumes 16-bit samples. If no format chunk came first, this is 0 and the loop reads
      // nothing, where a step of 0 would run forever.
      const std::size_t frameBytes = static_cast<std::size_t>(wav.channels) * 2;
      // Steps a whole frame and takes its first sample, the left channel. Both the stated length
      // and the real end of the file bound it, so an overstated length does no harm.
      for (std::size_t i = body;
           frameBytes > 0 && i + frameBytes <= body + size && i + 2 <= s.size(); i += frameBytes) {
        const auto sample =
            static_cast<int16_t>(static_cast<uint8_t>(s[i]) | static_cast<uint8_t>(s[i + 1]) << 8);
        wav.left.push_back(sample / 32768.0);
      }
    }
    // RIFF chunks are padded to an even length: one of 5 bytes takes up 6.
    at = body + size + (size & 1);
  }
  return wav;
}

using testsupport::rms;

// Power at `hz` over x[from, from + n) (Goertzel).
double power(const std::vector<double>& x, std::size_t from, std::size_t n, double hz) {
  // A two-term recurrence tuned to `hz` stands in for a full Fourier transform; for 440 Hz the
  // coefficient is about 1.996.
  const double coefficient = 2 * std::cos(2 * M_PI * hz / kRate);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < from + n && i < x.size(); ++i) {
    const double s0 = x[i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // The squared magnitude from the last two states. It is not divided by n, so results compare
  // only between runs over the same number of samples.
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// Runs the song in virtual time, once into a capture (for the byte times)
// and once into a WAV.
struct Rendered {
  std::vector<testsupport::CapturedByte> capture;
  Wav wav;
};

Rendered render(const TempDir& dir, const Bytes& song) {
  dir.write("song.mid", song);
  Rendered out;
  // Two runs of the same song in virtual time, so that the byte times of the capture can be set
  // against the sample positions in the WAV.
  for (const std::string& midi : {"capture:" + dir.file("c.txt"), "wav:" + dir.file("w.wav")}) {
    const auto result = testsupport::runPlayer(
        {"song.mid"},
        {"PC98PLAY_MIDI=" + midi, "PC98PLAY_DISPLAY=none", "PC98PLAY_CLOCK=virtual",
         std::string("PC98PLAY_SOUNDFONT=") + kSoundFont},
        "", dir.path);
    // EXPECT, not ASSERT: gtest's ASSERT macros need a function that returns void. A failed run is
    // reported and the files are read all the same.
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
  }
  out.capture = testsupport::readCapture(dir.file("c.txt"));
  out.wav = readWav(dir.file("w.wav"));
  return out;
}

class WavOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kSoundFont, R_OK) != 0) GTEST_SKIP() << "timgm6mb-soundfont is not installed";
  }
  TempDir dir_;
};

TEST_F(WavOutput, OneNoteSoundsAtItsTimeAndPitch) {
  // Square lead (GM 81: it sounds from its first sample), A4 for one second
  // from half a second in; 120 BPM, division 480.
  const Bytes song = testsupport::song(0, 480,
                                       {TrackBuilder{}
                                            .event(0, {0xC0, 80})
                                            .event(480, {0x90, 69, 100})
                                            .event(960, {0x80, 69, 0})
                                            .end()});
  const Rendered r = render(dir_, song);
  ASSERT_EQ(r.wav.channels, 2);
  ASSERT_EQ(r.wav.rate, 44100);
  ASSERT_EQ(r.wav.bits, 16);
  EXPECT_TRUE(r.wav.sizesMatchFile);
  // 17 bytes of reset, 2 of program change and 3 of note-on; this protects the indexes used below.
  ASSERT_GE(r.capture.size(), 17u + 2u + 3u);
  // The note's last byte follows the reset and the program change.
  const double noteOn = r.capture[17 + 2 + 2].microseconds / 1e6;
  EXPECT_EQ(r.capture[17 + 2].byte, 0x90);
  const double songEnd = r.capture.back().microseconds / 1e6;
  const double seconds = static_cast<double>(r.wav.left.size()) / kRate;
  EXPECT_GE(seconds, songEnd);
  // After the song's last byte the file may go on for a tail of 1.5 s, with 10 ms of tolerance.
  EXPECT_LE(seconds, songEnd + 1.5 + 0.01);

  // The first sample at or above 0.001 of full scale. In a silent file onset runs to the end, and
  // the comparison with the note's time fails.
  std::size_t onset = 0;
  while (onset < r.wav.left.size() && std::fabs(r.wav.left[onset]) < 0.001) ++onset;
  EXPECT_NEAR(static_cast<double>(onset) / kRate, noteOn, 0.0015);
  // The note lasts one second, so the first window starts 0.3 s after its release. It must be 20
  // dB below the level in the middle of the note.
  EXPECT_LT(rms(r.wav.left, noteOn + 1.3, noteOn + 1.5),
            rms(r.wav.left, noteOn + 0.2, noteOn + 0.8) / 10)
      << "the note ends";

  // From 0.2 s to 0.7 s after the onset: past the attack and before the release at one second.
  const std::size_t from = onset + static_cast<std::size_t>(0.2 * kRate);
  const std::size_t n = static_cast<std::size_t>(0.5 * kRate);
  double strongest = 0, strongestPower = -1;
  // Half a second of signal resolves about 2 Hz, so a scan in steps of 2 Hz does not jump over a
  // peak.
  for (double hz = 50; hz <= 4000; hz += 2) {
    const double p = power(r.wav.left, from, n, hz);
    if (p > strongestPower) {
      strongestPower = p;
      strongest = hz;
    }
  }
  // Accepts 426.8 to 453.2 Hz; a neighbouring semitone, about 6 per cent away, or an octave fails.
  EXPECT_NEAR(strongest, 440.0, 440.0 * 0.03);  // within half a semitone
}

TEST_F(WavOutput, GmSystemOnSilencesAHeldNote) {
  // Strings (GM 49) held; at one second either GM System On or a text event
  // that does nothing; the song goes on to three seconds.
  for (bool reset : {true, false}) {
    TrackBuilder track;
    track.event(0, {0xC0, 48}).event(0, {0x90, 60, 100});
    if (reset) {
      track.event(960, {0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7});
    } else {
      track.event(960, {0xFF, 0x01, 0x01, 'x'});
    }
    // Carries the song on to 2880 ticks, three seconds, without touching a note.
    track.event(1920, {0xB0, 0x07, 100});
    const Rendered r = render(dir_, testsupport::song(0, 480, {track.end()}));
    // One window ends before the event at one second; the other starts 0.6 s after it, which
    // leaves time for a release, and ends before the song does.
    const double before = rms(r.wav.left, 0.5, 0.9);
    const double after = rms(r.wav.left, 1.6, 2.9);
    EXPECT_GT(before, 0.01) << reset;
    if (reset) {
      EXPECT_LT(after, before / 100) << "still sounding after GM System On";
    } else {
      // The control run: it shows that the strings do not fade by themselves, so the silence in
      // the other run comes from the reset.
      EXPECT_GT(after, before / 10) << "the note should hold without the reset";
    }
  }
}

// On the real clock: broken off while the note sounds.
using LiveWavOutput = WavOutput;

TEST_F(LiveWavOutput, BreakLeavesACompleteFile) {
  // The controller at 0.4 s renders the audio up to it: the break is sent
  // once the file holds that much, in the wait for the note's end at 5 s.
  dir_.write("long.mid", testsupport::song(0, 96,
                                           {TrackBuilder{}
                                                .event(0, {0xC0, 48})
                                                .event(0, {0x90, 60, 100})
                                                .event(77, {0xB0, 0x01, 0})
                                                .event(883, {0x80, 60, 0})
                                                .end()}));
  // The 44-byte header and 0.35 s of frames of four bytes each, about 61,780 bytes. That is less
  // than the 0.4 s rendered by the controller at tick 77, so the size is reached while the player
  // waits for the note's end.
  const std::size_t rendered = 44 + static_cast<std::size_t>(0.35 * kRate) * 4;
  const auto result = testsupport::runPlayer(
      {"long.mid"},
      {"PC98PLAY_MIDI=wav:" + dir_.file("w.wav"), "PC98PLAY_DISPLAY=none", "PC98PLAY_CLOCK=real",
       std::string("PC98PLAY_SOUNDFONT=") + kSoundFont},
      "", dir_.path, SIGINT, testsupport::whenFileHolds(dir_.file("w.wav"), rendered));
  // The player must catch SIGINT and leave by itself with 128 + 2 = 130; dying of the signal would
  // show here.
  EXPECT_EQ(result.endedBySignal, 0);
  EXPECT_EQ(result.exitStatus, 130) << result.err;
  const Wav wav = readWav(dir_.file("w.wav"));
  // The lengths in the header must be right even though the song was broken off.
  EXPECT_TRUE(wav.sizesMatchFile);
  const double seconds = static_cast<double>(wav.left.size()) / kRate;
  EXPECT_GT(seconds, 0.35);
  EXPECT_LT(seconds, 5.0);  // broken off before the note's end
  EXPECT_GT(rms(wav.left, 0.1, 0.3), 0.01);
}

// --- outputs that cannot be had: one line, status 1, nothing else

bool soundHardwareHere() {
  return access("/dev/snd", F_OK) == 0;
}

TEST(SoundOutputErrors, NamedOutputThatCannotBeHadEndsWithOneLine) {
  TempDir dir;
  dir.write("a.mid", testsupport::song(0, 96, {TrackBuilder{}.event(0, {0x90, 60, 64}).end()}));
  // Exists and can be read, but holds no SoundFont: a different error from the missing gone.sf2.
  dir.write("not.sf2", {'n', 'o', 't', ' ', 'a', ' ', 's', 'f'});
  const std::string goodFont = std::string("PC98PLAY_SOUNDFONT=") + kSoundFont;
  const struct {
    std::vector<std::string> env;
    const char* says;
    // Set for rows whose error depends on there being no sound device. The malformed port names
    // and the bad paths are refused on any machine.
    bool needsNoDevice;
  } cases[] = {
      {{"PC98PLAY_MIDI=alsa", "ALSA_OUTPUT_PORTS="}, "PC98PLAY_MIDI=alsa: no port named", false},
      {{"PC98PLAY_MIDI=alsa:20:x"}, "'20:x' is not a port", false},
      {{"PC98PLAY_MIDI=alsa:999999:0"}, "'999999:0' is not a port", false},
      {{"PC98PLAY_MIDI=alsa:20:"}, "'20:' is not a port", false},
      {{"PC98PLAY_MIDI=alsa", "ALSA_OUTPUT_PORTS=20:0,14:x"}, "'14:x' is not a port", false},
      {{"PC98PLAY_MIDI=alsa:20:0"}, "alsa:20:0: cannot open the ALSA sequencer", true},
      {{"PC98PLAY_MIDI=alsa:FLUID Synth"}, "cannot open the ALSA sequencer", true},
      {{"PC98PLAY_MIDI=alsa", "ALSA_OUTPUT_PORTS=20:0 24:0"},
       "cannot open the ALSA sequencer",
       true},
      {{"PC98PLAY_MIDI=rawmidi:hw:1,0"}, "cannot open raw MIDI device 'hw:1,0'", true},
      {{"PC98PLAY_MIDI=rawmidi:" + dir.file("midi1")}, "cannot open raw MIDI device", false},
      {{"PC98PLAY_MIDI=synth", goodFont}, "PC98PLAY_MIDI=synth: cannot open an audio device", true},
      {{"PC98PLAY_MIDI=wav:" + dir.file("no/dir/w.wav"), goodFont}, "cannot open WAV file", false},
      {{"PC98PLAY_MIDI=wav:" + dir.file("w.wav"), "PC98PLAY_SOUNDFONT=" + dir.file("gone.sf2")},
       "PC98PLAY_SOUNDFONT: cannot read",
       false},
      {{"PC98PLAY_MIDI=wav:" + dir.file("w.wav"), "PC98PLAY_SOUNDFONT=" + dir.file("not.sf2")},
       "is not a SoundFont",
       false},
  };
  for (const auto& c : cases) {
    // With real hardware the output might open and the player would play, so these rows are left
    // out there.
    if (c.needsNoDevice && soundHardwareHere()) continue;
    std::vector<std::string> env = c.env;
    env.push_back("PC98PLAY_DISPLAY=none");
    const auto result = testsupport::runPlayer({dir.file("a.mid")}, env);
    EXPECT_EQ(result.exitStatus, 1) << c.env[0];
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.out, "") << c.env[0];
  }
}

TEST(SoundOutputErrors, AutoFallsBackQuietlyPastABadSoundFont) {
  if (soundHardwareHere()) GTEST_SKIP() << "this machine has sound hardware";
  TempDir dir;
  dir.write("a.mid", testsupport::song(0, 96, {TrackBuilder{}.event(0, {0x90, 60, 64}).end()}));
  // A good font and a missing one must end alike: under "auto" an unreadable font is no error.
  for (const std::string& font : {std::string(kSoundFont), dir.file("gone.sf2")}) {
    const auto result = testsupport::runPlayer(
        {dir.file("a.mid")}, {"PC98PLAY_MIDI=auto", "PC98PLAY_DISPLAY=none",
                              "PC98PLAY_CLOCK=virtual", "PC98PLAY_SOUNDFONT=" + font});
    EXPECT_EQ(result.exitStatus, 0) << font;
    // Compared as a whole, so a further line about the font would fail.
    EXPECT_EQ(result.err, "pc98play: no MIDI output found, playing silently (set PC98PLAY_MIDI)\n");
  }
}

}  // namespace
