// Videos of a song with a loop: `--loops` and `--fade` give the picture and
// the sound the same length, intro + N x loop + fade, counted by ffprobe to
// the frame and by ffmpeg's decoding to the sample.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/player.h"
#include "support/smf.h"
#include "support/tmux.h"
#include "support/xvfb.h"

namespace {

using testsupport::Bytes;

constexpr const char* kSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr uint32_t kSecond = 192;  // ticks: division 96 at 120 BPM

// An intro note, CC 111 at 2 s, the loop's two notes, the last ended at 6 s.
Bytes loopSong() {
  testsupport::TrackBuilder track;
  track.tempo(0, 500000).event(0, {0xC0, 0x00}).event(0, {0x90, 0x3C, 0x40});
  track.event(kSecond, {0x80, 0x3C, 0x00}).event(kSecond, {0xB0, 0x6F, 0x00});
  track.event(0, {0x90, 0x40, 0x50}).event(kSecond, {0x80, 0x40, 0x00});
  track.event(0, {0x90, 0x43, 0x50}).event(3 * kSecond, {0x80, 0x43, 0x00});
  return testsupport::song(0, 96, {track.end()});
}

std::string firstLine(const std::string& command) {
  std::string out = testsupport::commandOutput(command);
  const std::size_t end = out.find('\n');
  return end == std::string::npos ? out : out.substr(0, end);
}

TEST(LoopVideo, ThePictureAndTheSoundLastTheIntroTheLoopsAndTheFade) {
  if (access(kSoundFont, R_OK) != 0) GTEST_SKIP() << "timgm6mb-soundfont is not installed";
  if (!testsupport::toolThere("ffprobe") || !testsupport::toolThere("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is not installed";
  }
  const struct {
    const char* file;
    std::vector<std::string> options;
    double seconds;  // intro + N x loop + fade
    int rate;        // of the sound: Opus takes 48 kHz
  } kCases[] = {
      {"song.mkv", {"--loops=2", "--fade=3"}, 2 + 2 * 4 + 3, 44100},
      {"song.webm", {"--loops=3", "--fade=1.5"}, 2 + 3 * 4 + 1.5, 48000},
      {"song.mp4", {"--loops=2", "--fade=3"}, 2 + 2 * 4 + 3, 44100},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    testsupport::TempDir dir;
    dir.write("song.mid", loopSong());
    std::vector<std::string> args = c.options;
    args.push_back("song.mid");
    const auto result = testsupport::runPlayer(
        args,
        {std::string("PC98PLAY_MIDI=video:") + c.file, "PC98PLAY_DISPLAY=none",
         "PC98PLAY_CLOCK=virtual", std::string("PC98PLAY_SOUNDFONT=") + kSoundFont},
        "", dir.path, 0, {}, 180);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::string path = "'" + dir.file(c.file) + "'";
    const double seconds = c.seconds;
    const std::string frames = firstLine(
        "ffprobe -v error -count_frames -select_streams v -show_entries "
        "stream=nb_read_frames -of csv=p=0 " +
        path + " 2>&1");
    EXPECT_EQ(frames, std::to_string(static_cast<int>(seconds * 60)));
    const long long samples = static_cast<long long>(seconds * c.rate);
    if (std::string(c.file).ends_with(".mp4")) {
      // AAC decodes in whole blocks of 1024: the stream states its own length.
      EXPECT_EQ(firstLine("ffprobe -v error -select_streams a -show_entries stream=duration_ts "
                          "-of csv=p=0 " +
                          path + " 2>&1"),
                std::to_string(samples));
    } else {
      const std::string bytes = firstLine("ffmpeg -v error -i " + path +
                                          " -map 0:a -f s16le -ac 2 - 2>/dev/null | wc -c");
      EXPECT_EQ(std::atoll(bytes.c_str()), samples * 4) << bytes;
    }
  }
}

}  // namespace
