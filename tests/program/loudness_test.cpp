// Loudness of renders, read back by tools of their own: the default gain
// puts the example songs where the calibration on real songs puts them with
// either Debian SoundFont, --normalize puts them at -18 LUFS (FFmpeg's
// EBU R128 meter), and FLAC, Vorbis and Opus files carry the ReplayGain track
// gain and peak that metaflac and ffprobe read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/player.h"
#include "support/tmux.h"
#include "support/wait.h"
#include "support/xvfb.h"

namespace {

using testsupport::TempDir;

constexpr const char* kSoundFonts[] = {"/usr/share/sounds/sf2/TimGM6mb.sf2",
                                       "/usr/share/sounds/sf2/FluidR3_GM.sf2"};
constexpr const char* kSongs[] = {"march.mid", "rain.mid", "sunrise.mid"};

std::string example(const char* name) {
  return std::string(PC98_SOURCE_DIR) + "/examples/" + name;
}

std::string output(const std::string& command) {
  return testsupport::commandOutput(command);
}

// The integrated loudness FFmpeg's EBU R128 meter reads, LUFS.
double ffmpegLoudness(const std::string& path) {
  const std::string text =
      output("ffmpeg -nostats -hide_banner -i '" + path + "' -af ebur128 -f null - 2>&1");
  const std::size_t summary = text.rfind("Summary:");
  if (summary == std::string::npos) return NAN;
  const std::size_t at = text.find("I:", summary);
  return at == std::string::npos ? NAN : std::strtod(text.c_str() + at + 2, nullptr);
}

testsupport::RunResult render(const std::string& song, const std::string& output,
                              const std::string& soundFont, std::vector<std::string> env = {}) {
  env.push_back("PC98PLAY_MIDI=" + output);
  env.push_back("PC98PLAY_DISPLAY=none");
  env.push_back("PC98PLAY_SOUNDFONT=" + soundFont);
  return testsupport::runPlayer({song}, env, "", "");
}

class Loudness : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (access(GetParam(), R_OK) != 0) GTEST_SKIP() << GetParam() << " is not installed";
    if (!testsupport::toolThere("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  }
  TempDir dir_;
};

// The default gain per SoundFont puts the median of 41 real songs at
// -20 LUFS (bench/loudness.py --real); the examples, quieter than most, sit
// where that puts them. The gains calibrated on made-up songs (0.56 and
// 0.48) left the real songs at -16.9 and -14.6 and the examples 3 to 5 LU
// above these.
struct ExampleLoudness {
  const char* soundFont;
  const char* song;
  double lufs;
};
constexpr ExampleLoudness kDefaultLoudness[] = {
    {"TimGM6mb", "march.mid", -22.9},   {"TimGM6mb", "rain.mid", -27.0},
    {"TimGM6mb", "sunrise.mid", -23.3}, {"FluidR3_GM", "march.mid", -25.2},
    {"FluidR3_GM", "rain.mid", -28.3},  {"FluidR3_GM", "sunrise.mid", -26.5},
};

TEST_P(Loudness, TheDefaultGainPutsTheExamplesWhereTheRealSongsCalibrationDoes) {
  int checked = 0;
  for (const auto& row : kDefaultLoudness) {
    if (std::string(GetParam()).find(row.soundFont) == std::string::npos) continue;
    const std::string wav = dir_.file("w.wav");
    const auto result = render(example(row.song), "wav:" + wav, GetParam());
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NEAR(ffmpegLoudness(wav), row.lufs, 1.0) << row.song;
    ++checked;
  }
  EXPECT_EQ(checked, 3);
}

// The loudest and the quietest example, at the default gain and at a gain
// that has the limiter take a lot.
TEST_P(Loudness, NormalizeRendersAtMinusEighteenLufs) {
  for (const char* song : {"march.mid", "rain.mid"}) {
    for (const char* gain : {"", "3.0"}) {
      const std::string wav = dir_.file("n.wav");
      const auto result =
          render(example(song), "wav:" + wav, GetParam(),
                 {"PC98PLAY_NORMALIZE=1",
                  *gain != '\0' ? std::string("PC98PLAY_GAIN=") + gain : std::string("X=1")});
      ASSERT_EQ(result.exitStatus, 0) << result.err;
      EXPECT_NEAR(ffmpegLoudness(wav), -18.0, 0.5) << song << ", gain " << gain;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SoundFonts, Loudness, ::testing::ValuesIn(kSoundFonts),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                           return std::string(row.param).find("Tim") != std::string::npos
                                      ? "TimGM6mb"
                                      : "FluidR3_GM";
                         });

// A tag's value as a reader prints it: "REPLAYGAIN_TRACK_GAIN=-2.35 dB".
double tagValue(const std::string& text, const std::string& name) {
  std::string lower = text;
  std::string key = name;
  for (char& c : lower) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::size_t at = lower.find(key);
  if (at == std::string::npos) return NAN;
  const std::size_t value = text.find_first_of("=:", at + key.size());
  return value == std::string::npos ? NAN : std::strtod(text.c_str() + value + 1, nullptr);
}

TEST(ReplayGain, FlacVorbisAndOpusFilesCarryTrackGainAndPeak) {
  const char* soundFont = kSoundFonts[0];
  if (access(soundFont, R_OK) != 0) GTEST_SKIP() << "timgm6mb-soundfont is not installed";
  for (const char* tool : {"ffmpeg", "ffprobe", "metaflac"}) {
    if (!testsupport::toolThere(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  TempDir dir;
  struct Case {
    const char* file;
    const char* reader;  // prints the tags
  };
  const Case cases[] = {
      {"s.flac", "metaflac --export-tags-to=- "},
      {"s.ogg", "ffprobe -v error -show_entries stream_tags:format_tags -of default "},
      {"s.opus", "ffprobe -v error -show_entries stream_tags:format_tags -of default "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.file(c.file);
    const auto result = render(example("march.mid"), "file:" + path, soundFont);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::string tags = output(std::string(c.reader) + "'" + path + "' 2>&1");
    const double gain = tagValue(tags, "REPLAYGAIN_TRACK_GAIN");
    const double peak = tagValue(tags, "REPLAYGAIN_TRACK_PEAK");
    ASSERT_FALSE(std::isnan(gain)) << tags;
    ASSERT_FALSE(std::isnan(peak)) << tags;
    // The gain brings the file as FFmpeg measures it to -18 LUFS; the peak
    // is a true peak under the limiter's ceiling, and no mere fraction of it.
    EXPECT_NEAR(gain, -18.0 - ffmpegLoudness(path), 0.3) << tags;
    EXPECT_LE(peak, 0.9) << tags;
    EXPECT_GT(peak, 0.1) << tags;
    EXPECT_EQ(tags.find("pc98play...."), std::string::npos) << "the room left for the tags shows";
    // The file still decodes whole.
    EXPECT_EQ(output("ffmpeg -v error -i '" + path + "' -f null - 2>&1"), "");
  }
  const std::string flac = dir.file("s.flac");
  EXPECT_EQ(output("flac -t -s '" + flac + "' 2>&1; echo $?"), "0\n");
}

}  // namespace
