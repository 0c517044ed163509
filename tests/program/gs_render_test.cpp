// The embedded synthesizer as a GS sound module: songs that each do one GS
// thing, rendered in virtual time and measured (level, pitch by spectrum,
// spectral centroid) against the same song without it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "support/audio.h"
#include "support/player.h"
#include "support/smf.h"
#include "support/tmux.h"
#include "support/xvfb.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;
using testsupport::TrackBuilder;

constexpr double kRate = 44100.0;
constexpr const char* kSoundFonts[] = {"/usr/share/sounds/sf2/TimGM6mb.sf2",
                                       "/usr/share/sounds/sf2/FluidR3_GM.sf2"};

using Message = std::vector<uint8_t>;

// A GS DT1 message (device 10h) with its checksum, F0 and F7 included.
Message gs(uint32_t address, std::vector<uint8_t> data, int checksumError = 0) {
  Message m;
  for (uint8_t byte : {0xF0, 0x41, 0x10, 0x42, 0x12}) m.push_back(byte);
  for (int shift : {16, 8, 0}) m.push_back(static_cast<uint8_t>(address >> shift & 0x7F));
  for (uint8_t byte : data) m.push_back(byte);
  int sum = 0;
  for (std::size_t i = 5; i < m.size(); ++i) sum += m[i];
  m.push_back(static_cast<uint8_t>(((128 - sum % 128) % 128 + checksumError) & 0x7F));
  m.push_back(0xF7);
  return m;
}
const Message kGsReset = gs(0x40007F, {0x00});
const Message kGmReset = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};

Message cc(uint8_t channel, uint8_t number, uint8_t value) {
  return {static_cast<uint8_t>(0xB0 | channel), number, value};
}

// Appends a message to the track; a system exclusive with its length.
void append(TrackBuilder& track, uint32_t delta, const Message& m) {
  testsupport::appendVarLen(track.data, delta);
  if (m[0] == 0xF0) {
    track.data.push_back(0xF0);
    testsupport::appendVarLen(track.data, static_cast<uint32_t>(m.size() - 1));
    for (std::size_t i = 1; i < m.size(); ++i) track.data.push_back(m[i]);
  } else {
    for (uint8_t byte : m) track.data.push_back(byte);
  }
}

// GS reset, `setup`, then 0.1 s later one note of a second (120 BPM,
// division 480) on `channel` with `program`, and a second more.
Bytes oneNote(const std::vector<Message>& setup, uint8_t channel, uint8_t program, uint8_t key) {
  TrackBuilder track;
  append(track, 0, kGsReset);
  for (const Message& m : setup) append(track, 0, m);
  append(track, 96, {static_cast<uint8_t>(0xC0 | channel), program});
  append(track, 0, {static_cast<uint8_t>(0x90 | channel), key, 100});
  append(track, 960, {static_cast<uint8_t>(0x80 | channel), key, 0});
  return testsupport::song(0, 480, {track.end(960)});
}

struct Stereo {
  std::vector<double> left, right;
};

// The 16-bit WAV's two channels, as sox decodes them.
Stereo decode(const std::string& path) {
  const std::string raw =
      testsupport::commandOutput("sox '" + path + "' -t raw -e signed -b 16 -L - 2>/dev/null");
  Stereo out;
  for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) {
    const auto sample = [&](std::size_t at) {
      return static_cast<int16_t>(static_cast<uint8_t>(raw[at]) | static_cast<uint8_t>(raw[at + 1])
                                                                      << 8) /
             32768.0;
    };
    out.left.push_back(sample(i));
    out.right.push_back(sample(i + 2));
  }
  return out;
}

using testsupport::rms;

double decibels(double a, double b) {
  return 20 * std::log10(std::max(a, 1e-12) / std::max(b, 1e-12));
}

// The power spectrum of x from `from` seconds over 2^15 samples, Hann-windowed.
std::vector<double> spectrum(const std::vector<double>& x, double from) {
  constexpr std::size_t n = 1 << 15;
  std::vector<std::complex<double>> a(n);
  const auto start = static_cast<std::size_t>(from * kRate);
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / n);
    a[i] = start + i < x.size() ? x[start + i] * w : 0.0;
  }
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> step = std::polar(1.0, -2 * M_PI / static_cast<double>(len));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w = 1;
      for (std::size_t k = 0; k < len / 2; ++k, w *= step) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
  std::vector<double> power(n / 2);
  for (std::size_t i = 0; i < n / 2; ++i) power[i] = std::norm(a[i]);
  return power;
}

double binHz(std::size_t bin) {
  return static_cast<double>(bin) * kRate / (1 << 15);
}

// The strongest partial, refined between its neighbouring bins.
double peakHz(const std::vector<double>& power) {
  std::size_t best = 2;
  for (std::size_t i = 2; i + 1 < power.size(); ++i) {
    if (binHz(i) > 40 && power[i] > power[best]) best = i;
  }
  const double l = std::log(power[best - 1] + 1e-30), c = std::log(power[best] + 1e-30),
               r = std::log(power[best + 1] + 1e-30);
  const double shift = (l - r) / (2 * (l - 2 * c + r));
  return binHz(best) + shift * kRate / (1 << 15);
}

double centroidHz(const std::vector<double>& power) {
  double weighted = 0, total = 0;
  for (std::size_t i = 1; i < power.size(); ++i) {
    weighted += binHz(i) * std::sqrt(power[i]);
    total += std::sqrt(power[i]);
  }
  return total > 0 ? weighted / total : 0;
}

struct Measured {
  double level;  // RMS of both channels over the note's first half second
  double left, right;
  double attack;  // RMS of the note's first 20 ms
  double pitchHz;
  double centroid;
};

Measured measure(const Stereo& s) {
  Measured m;
  m.left = rms(s.left, 0.12, 0.6);
  m.right = rms(s.right, 0.12, 0.6);
  m.level = std::sqrt((m.left * m.left + m.right * m.right) / 2);
  m.attack = rms(s.left, 0.1, 0.12);
  const std::vector<double> power = spectrum(s.left, 0.1);
  m.pitchHz = peakHz(power);
  m.centroid = centroidHz(power);
  return m;
}

class GsModule : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::toolThere("sox")) GTEST_SKIP() << "sox is not installed";
    for (const char* font : kSoundFonts) {
      if (access(font, R_OK) == 0) fonts_.push_back(font);
    }
    if (fonts_.empty()) GTEST_SKIP() << "no General MIDI SoundFont is installed";
  }
  Stereo render(const Bytes& song, const std::string& font) {
    dir_.write("song.mid", song);
    const auto result =
        testsupport::runPlayer({"song.mid"},
                               {"PC98PLAY_MIDI=wav:" + dir_.file("w.wav"), "PC98PLAY_DISPLAY=none",
                                "PC98PLAY_CLOCK=virtual", "PC98PLAY_SOUNDFONT=" + font},
                               "", dir_.path);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return decode(dir_.file("w.wav"));
  }
  TempDir dir_;
  std::vector<std::string> fonts_;
};

// The notes the cases play: the square lead's A4, the rhythm part's
// cowbell, and the trombone's and church organ's A4, each of them one mono
// sample without chorus in either SoundFont. FluidR3's lead is two layers
// detuned and panned apart and most of its sound is their chorus, which the
// part's pan does not move: its spectral peak wanders with the layers'
// beating, its pan hardly shows, and the chorus brightens it open.
enum VoiceName { kLead, kBell, kHorn, kOrgan, kVoiceCount };
struct Voice {
  uint8_t channel, program, key;
};
constexpr Voice kVoices[kVoiceCount] = {{0, 80, 69}, {9, 0, 56}, {0, 57, 69}, {0, 19, 69}};

Bytes oneNote(const std::vector<Message>& setup, VoiceName name) {
  const Voice& voice = kVoices[name];
  return oneNote(setup, voice.channel, voice.program, voice.key);
}

TEST_F(GsModule, MessagesActAsOnAGsModule) {
  enum What { kLevel, kPitch, kCentroidRatio, kPanRightToLeft, kAttack };
  const struct {
    const char* name;
    std::vector<Message> setup;
    VoiceName voice;
    What what;
    double expect, tolerance;  // dB, semitones, or a ratio
  } cases[] = {
      {"GS master volume 20h", {gs(0x400004, {0x20})}, kLead, kLevel, -12.0, 1.0},
      {"GM master volume 20h",
       {{0xF0, 0x7F, 0x7F, 0x04, 0x01, 0x00, 0x20, 0xF7}},
       kLead,
       kLevel,
       -12.0,
       1.0},
      {"GS master volume, wrong checksum", {gs(0x400004, {0x20}, 1)}, kLead, kLevel, 0.0, 0.3},
      {"GS master volume, then GS reset",
       {gs(0x400004, {0x20}), kGsReset},
       kLead,
       kLevel,
       0.0,
       0.3},
      {"GM master volume, then GM reset",
       {{0xF0, 0x7F, 0x7F, 0x04, 0x01, 0x00, 0x20, 0xF7}, kGmReset},
       kLead,
       kLevel,
       0.0,
       0.3},
      {"GS master key shift +12", {gs(0x400005, {0x40 + 12})}, kHorn, kPitch, 12.0, 0.2},
      {"GS master key shift leaves the drums",
       {gs(0x400005, {0x40 + 12})},
       kBell,
       kPitch,
       0.0,
       0.2},
      {"GS master tune +100 cents",
       {gs(0x400000, {0x00, 0x07, 0x0E, 0x08})},
       kHorn,
       kPitch,
       1.0,
       0.1},
      {"GS master tune, then GM reset",
       {gs(0x400000, {0x00, 0x07, 0x0E, 0x08}), kGmReset},
       kHorn,
       kPitch,
       0.0,
       0.1},
      {"GS part 1 key shift -5", {gs(0x401116, {0x40 - 5})}, kHorn, kPitch, -5.0, 0.2},
      {"GS part 2 key shift leaves part 1", {gs(0x401216, {0x40 - 5})}, kHorn, kPitch, 0.0, 0.1},
      {"GS part 1 level 50 of 100", {gs(0x401119, {50})}, kLead, kLevel, -12.0, 3.0},
      {"GS master tune +100 cents, then the part's own fine tune 0 (RPN)",
       {gs(0x400000, {0x00, 0x07, 0x0E, 0x08}), cc(0, 101, 0), cc(0, 100, 1), cc(0, 6, 0x40),
        cc(0, 38, 0)},
       kHorn,
       kPitch,
       1.0,
       0.1},
      {"The part's own fine tune +50 cents (RPN), then GS master tune 0",
       {cc(0, 101, 0), cc(0, 100, 1), cc(0, 6, 0x60), cc(0, 38, 0),
        gs(0x400000, {0x00, 0x04, 0x00, 0x00})},
       kHorn,
       kPitch,
       0.5,
       0.05},
      {"GS master key shift +12, then the part's own coarse tune +2 (RPN)",
       {gs(0x400005, {0x40 + 12}), cc(0, 101, 0), cc(0, 100, 2), cc(0, 6, 0x40 + 2)},
       kHorn,
       kPitch,
       14.0,
       0.2},
      {"GS part 1 pan hard left", {gs(0x40111C, {0x01})}, kHorn, kPanRightToLeft, -30.0, 20.0},
      {"GS NRPN TVF cutoff 10h",
       {cc(0, 99, 0x01), cc(0, 98, 0x20), cc(0, 6, 0x10)},
       kOrgan,
       kCentroidRatio,
       0.6,
       0.25},
      {"GS NRPN TVF cutoff 10h, then GS reset",
       {cc(0, 99, 0x01), cc(0, 98, 0x20), cc(0, 6, 0x10), kGsReset},
       kOrgan,
       kCentroidRatio,
       1.0,
       0.02},
      {"GS NRPN attack +50",
       {cc(0, 99, 0x01), cc(0, 98, 0x63), cc(0, 6, 0x72)},
       kLead,
       kAttack,
       -10.0,
       9.0},
      {"GS NRPN drum level of the cowbell 0",
       {cc(9, 99, 0x1A), cc(9, 98, 56), cc(9, 6, 0)},
       kBell,
       kLevel,
       -120.0,
       80.0},
      {"GS NRPN drum level of another note 0",
       {cc(9, 99, 0x1A), cc(9, 98, 38), cc(9, 6, 0)},
       kBell,
       kLevel,
       0.0,
       0.3},
      {"GS NRPN drum pitch of the cowbell +12",
       {cc(9, 99, 0x18), cc(9, 98, 56), cc(9, 6, 0x40 + 12)},
       kBell,
       kPitch,
       12.0,
       0.3},
      {"GS NRPN drum pitch, then GS reset",
       {cc(9, 99, 0x18), cc(9, 98, 56), cc(9, 6, 0x40 + 12), kGsReset},
       kBell,
       kPitch,
       0.0,
       0.1},
      {"GS NRPN drum pan of the cowbell hard left",
       {cc(9, 99, 0x1C), cc(9, 98, 56), cc(9, 6, 0x01)},
       kBell,
       kPanRightToLeft,
       -30.0,
       20.0},
  };
  for (const std::string& font : fonts_) {
    Measured plain[kVoiceCount];
    for (int voice = 0; voice < kVoiceCount; ++voice) {
      plain[voice] = measure(render(oneNote({}, static_cast<VoiceName>(voice)), font));
      ASSERT_GT(plain[voice].level, 0.001) << font << ", voice " << voice;
    }
    for (const auto& c : cases) {
      const Measured& base = plain[c.voice];
      const Measured m = measure(render(oneNote(c.setup, c.voice), font));
      double got = 0;
      switch (c.what) {
        case kLevel:
          got = decibels(m.level, base.level);
          break;
        case kPitch:
          got = 12 * std::log2(m.pitchHz / base.pitchHz);
          break;
        case kCentroidRatio:
          got = m.centroid / base.centroid;
          break;
        case kPanRightToLeft:
          got = decibels(m.right, m.left);
          break;
        case kAttack:
          got = decibels(m.attack, base.attack);
          break;
      }
      EXPECT_NEAR(got, c.expect, c.tolerance) << c.name << " with " << font;
    }
  }
}

}  // namespace

namespace {

// Strings with all the reverb there is, a chord of a second; the song ends
// at the note-off or, with `after` ticks, that much later.
Bytes chordThenEnd(uint32_t after) {
  TrackBuilder track;
  append(track, 0, {0xC0, 48});
  append(track, 0, cc(0, 91, 127));
  for (uint8_t key : {60, 64, 67}) append(track, 0, {0x90, key, 110});
  append(track, 960, {0x80, 60, 0});
  for (uint8_t key : {64, 67}) append(track, 0, {0x80, key, 0});
  return testsupport::song(0, 480, {track.end(after)});
}

TEST_F(GsModule, TheClosingResetLeavesTheLastNotesTail) {
  for (const std::string& font : fonts_) {
    const Stereo ending = render(chordThenEnd(0), font);
    const Stereo later = render(chordThenEnd(2880), font);  // 3 s of silence first
    // 0.45 to 1.45 s after the note-off at 1 s.
    const double tail = rms(ending.left, 1.45, 2.45);
    const double reference = rms(later.left, 1.45, 2.45);
    ASSERT_GT(reference, 1e-4) << font << ": the reference has a tail";
    EXPECT_NEAR(decibels(tail, reference), 0.0, 0.5) << font;
  }
}

}  // namespace

namespace {

constexpr const char* kGsSoundFont = "/usr/share/sounds/sf2/FluidR3_GS.sf2";

// Program 125 (helicopter) on bank 0, or its GS variation on bank 1 (a car
// engine in Debian's GS SoundFont), for a second.
Bytes variation(uint8_t bank) {
  TrackBuilder track;
  append(track, 0, kGsReset);
  append(track, 0, cc(0, 0, bank));
  append(track, 96, {0xC0, 125});
  append(track, 0, {0x90, 60, 110});
  append(track, 960, {0x80, 60, 0});
  return testsupport::song(0, 480, {track.end()});
}

TEST(GsSoundFont, ItsBanksComeFirstWhenNoSoundFontIsNamed) {
  if (access(kGsSoundFont, R_OK) != 0) GTEST_SKIP() << "fluid-soundfont-gs is not installed";
  if (!testsupport::toolThere("sox")) GTEST_SKIP() << "sox is not installed";
  TempDir dir;
  const auto renderWith = [&](uint8_t bank, const std::string& font) {
    dir.write("song.mid", variation(bank));
    std::vector<std::string> env = {"PC98PLAY_MIDI=wav:" + dir.file("w.wav"),
                                    "PC98PLAY_DISPLAY=none", "PC98PLAY_CLOCK=virtual"};
    env.push_back(font.empty() ? "PC98PLAY_SOUNDFONT=" : "PC98PLAY_SOUNDFONT=" + font);
    const auto result = testsupport::runPlayer({"song.mid"}, env, "", dir.path);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return decode(dir.file("w.wav")).left;
  };
  const auto difference = [](const std::vector<double>& a, const std::vector<double>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    double d = 0, e = 0;
    for (std::size_t i = 0; i < n; ++i) {
      d += (a[i] - b[i]) * (a[i] - b[i]);
      e += a[i] * a[i];
    }
    return e > 0 ? d / e : 0.0;
  };
  // The default: the GS variation is its own sound.
  EXPECT_GT(difference(renderWith(1, ""), renderWith(0, "")), 0.25);
  // A SoundFont the user names stands alone: bank 1 falls back to bank 0.
  for (const char* font : kSoundFonts) {
    if (access(font, R_OK) != 0) continue;
    EXPECT_LT(difference(renderWith(1, font), renderWith(0, font)), 1e-6) << font;
  }
}

}  // namespace
