// video:FILE read back by FFmpeg's own tools: each frame is the screen at its
// time, the sound is the wav: render's, and a break leaves a playable file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "host/displays/devices.h"
#include "machine/machine_internal.h"
#include "support/capture_fixture.h"
#include "support/display_row.h"
#include "support/player.h"
#include "support/smf.h"
#include "support/tmux.h"
#include "support/xvfb.h"
#include "textui/screen.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;
using testsupport::TrackBuilder;

constexpr int kWidth = machine::display::kWidth;
constexpr int kHeight = machine::display::kHeight;

// Three seconds of notes a sixteenth apart on four channels, all over the
// keyboard: the kaleidoscope draws and erases points all the time.
Bytes busySong() {
  // At 480 ticks and 500,000 microseconds a quarter, 60 ticks last 62.5 ms. The 24 notes and the
  // 23 gaps between them make 47 such steps, 2.9375 s, and the end of the track comes 240 ticks
  // (250 ms) later.
  TrackBuilder track;
  track.tempo(0, 500'000);
  for (int i = 0; i < 24; ++i) {
    const auto channel = static_cast<uint8_t>(i % 4);
    // 7 and 48 share no factor, so the 24 notes all differ and stay within 36 to 83: i = 6 gives
    // 78, i = 7 wraps round to 37.
    const auto note = static_cast<uint8_t>(36 + (i * 7) % 48);
    track.event(i == 0 ? 0 : 60, {static_cast<uint8_t>(0x90 | channel), note, 100});
    track.event(60, {static_cast<uint8_t>(0x80 | channel), note, 0});
  }
  return testsupport::song(0, 480, {track.end(240)});
}

bool ffmpegThere() {
  return testsupport::toolThere("ffmpeg") && testsupport::toolThere("ffprobe");
}

// Scale 1 keeps a decoded frame at kWidth by kHeight pixels; the tests that find frames by byte
// offset in the raw output depend on it.
std::vector<std::string> renderEnv(const std::string& output) {
  return {"PC98PLAY_MIDI=" + output, "PC98PLAY_DISPLAY=none", "PC98PLAY_CLOCK=virtual",
          "PC98PLAY_VIDEO_SCALE=1"};
}

// The renderer's picture of the screen for each frame n asked, as a
// picture sink beside the display takes it in an in-process run of the same
// song; each frame is taken before the clock passes its time.
std::vector<uint32_t> wantedPictures;
// These are globals because keepPicture gets no context argument. Picture i belongs to frame
// wantedFrames[i], and `wantedPictures` must have room for every one of them before a run starts,
// since keepPicture writes without checking the size.
std::vector<int> wantedFrames;
uint64_t framesTaken = 0;
uint64_t framesTakenLate = 0;
bool keepPicture(const machine::display::ScreenView& view, bool) {
  // Frame n is due at n/60 s. Both sides are multiplied out so that nothing is rounded: frame 3 is
  // due at 50,000,000 ns, where both sides are 3,000,000,000 and the frame is still in time; one
  // nanosecond later it counts as late.
  if (machine::nowNs() * 60 > framesTaken * 1'000'000'000u) ++framesTakenLate;
  for (std::size_t i = 0; i < wantedFrames.size(); ++i) {
    if (static_cast<uint64_t>(wantedFrames[i]) == framesTaken) {
      machine::display::render(view, wantedPictures.data() + i * kWidth * kHeight);
    }
  }
  // Counted after the search above, so the first call is frame 0, as in the decoded file.
  ++framesTaken;
  return true;
}
constexpr machine::display::PictureSink kKeeper{
    .showsPlanes = true, .framesPerSecond = 60, .take = keepPicture};

class VideoScreen : public testsupport::CaptureFixture {
 protected:
  // Plays the song inside the test process with kKeeper taking the frames, which fills
  // `wantedPictures`. The caller sets `wantedFrames` and sizes the pictures first.
  void playInProcess(const std::string& path) {
    std::string shown = "song.mid";
    std::string typed = path;
    // The two arrays run in parallel: entry 1 is the song, by its short name in `argv` and by its
    // full path in `names`. Entry 0 is left null, hence the count of 2 given to runFileLoop.
    std::vector<char*> argv = {nullptr, shown.data(), nullptr};
    std::vector<char*> names = {nullptr, typed.data(), nullptr};
    framesTaken = 0;
    framesTakenLate = 0;
    machine::display::setPictureSink(&kKeeper);
    textui::setupScreen();
    driver::runFileLoop(2, argv.data(), names.data(), driver::RepeatMode::Off);
    machine::shutdown();
    EXPECT_EQ(framesTakenLate, 0u);
    // 176 is the highest frame asked for. A run that stopped short of it would leave zeroed
    // pictures to be compared as if they were real ones.
    EXPECT_GT(framesTaken, 176u);
  }
};

TEST_F(VideoScreen, EachFrameOfTheMatroskaFileIsTheScreenAtItsTime) {
  if (!ffmpegThere()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string song = dir_.file("song.mid");
  dir_.write("song.mid", busySong());
  const std::string video = dir_.file("song.mkv");
  const auto run = testsupport::runPlayer({song}, renderEnv("video:" + video));
  ASSERT_EQ(run.exitStatus, 0) << run.err;

  // The first frame, frames on and between notes (a note every 1/16 s
  // from 0: frames 0, 3.75, 7.5...), the last before the last note ends
  // at 2.9375 s.
  wantedFrames = {0, 1, 3, 4, 29, 30, 31, 45, 60, 97, 120, 150, 172, 173, 176};
  wantedPictures.assign(wantedFrames.size() * kWidth * kHeight, 0);
  playInProcess(song);

  // With passthrough ffmpeg neither repeats nor drops frames to even out the rate, so frame n
  // starts at byte n * frameBytes; rgb24 is three bytes a pixel without padding.
  const std::string rgb = testsupport::commandOutput(
      "ffmpeg -v error -i '" + video +
      "' -fps_mode passthrough -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  const std::size_t frameBytes = static_cast<std::size_t>(kWidth) * kHeight * 3;
  // The division drops a partial last frame: at least 180 whole ones, three seconds' worth, must
  // be there before the loop indexes up to frame 176.
  ASSERT_GT(rgb.size() / frameBytes, 179u);
  int differentFromBlack = 0;
  for (std::size_t i = 0; i < wantedFrames.size(); ++i) {
    const auto* frame = reinterpret_cast<const uint8_t*>(rgb.data()) +
                        frameBytes * static_cast<std::size_t>(wantedFrames[i]);
    const uint32_t* expected = wantedPictures.data() + i * kWidth * kHeight;
    int wrong = 0, lit = 0;
    for (int p = 0; p < kWidth * kHeight; ++p) {
      // Packed as 0x00RRGGBB to match the renderer's pixels. The comparison has no tolerance, so a
      // single colour step lost in encoding counts as a wrong pixel.
      const uint32_t got =
          static_cast<uint32_t>(frame[3 * p] << 16 | frame[3 * p + 1] << 8 | frame[3 * p + 2]);
      if (got != expected[p]) ++wrong;
      if (expected[p] != 0) ++lit;
    }
    EXPECT_EQ(wrong, 0) << "frame " << wantedFrames[i];
    if (lit > 0) ++differentFromBlack;
  }
  // Two black pictures would match as well, so at least 6 of the 15 expected ones must have
  // something lit.
  EXPECT_GE(differentFromBlack, 6);  // the kaleidoscope is in the pictures
}

// Lit pixels in the top 32 lines (the file rows) of frame `n`, decoded.
int litAtTop(const std::string& video, int n) {
  const std::string rgb =
      testsupport::commandOutput("ffmpeg -v error -i '" + video +
                                 "' -fps_mode passthrough -f rawvideo -pix_fmt rgb24 - "
                                 "2>/dev/null");
  const std::size_t frameBytes = static_cast<std::size_t>(kWidth) * kHeight * 3;
  // -1 when the file ends before frame `n` is complete; it fails both the test for 0 and the test
  // for more than 100.
  if (rgb.size() < frameBytes * static_cast<std::size_t>(n + 1)) return -1;
  int lit = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(kWidth) * 32 * 3; ++i) {
    // Counts colour bytes that are not zero, so a white pixel adds three and a pure red one adds
    // one.
    if (rgb[frameBytes * static_cast<std::size_t>(n) + i] != 0) ++lit;
  }
  return lit;
}

TEST(VideoFile, TheTextLayerIsShownFromTheStartOnlyWhenAskedFor) {
  if (!ffmpegThere()) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  const std::string song = dir.file("song.mid");
  dir.write("song.mid", busySong());
  for (const char* shown : {"0", "1"}) {
    const std::string video = dir.file(std::string("text") + shown + ".mkv");
    auto env = renderEnv("video:" + video);
    env.push_back(std::string("PC98PLAY_VIDEO_TEXT=") + shown);
    const auto run = testsupport::runPlayer({song}, env);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // Frame 1 is 1/60 s into the song, early enough to tell that the text is there from the start.
    const int lit = litAtTop(video, 1);
    if (shown[0] == '1') {
      EXPECT_GT(lit, 100) << "the file row is drawn";
    } else {
      EXPECT_EQ(lit, 0);
    }
  }
}

TEST(VideoFile, TheMatroskaSoundIsTheWavRenderSampleForSample) {
  if (!ffmpegThere()) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  const std::string song = std::string(PC98_SOURCE_DIR) + "/examples/rain.mid";
  const auto wav = testsupport::runPlayer({song}, renderEnv("wav:" + dir.file("song.wav")));
  ASSERT_EQ(wav.exitStatus, 0) << wav.err;
  const auto video = testsupport::runPlayer({song}, renderEnv("video:" + dir.file("song.mkv")));
  ASSERT_EQ(video.exitStatus, 0) << video.err;
  // The first 44 bytes are the wav header; the rest is 16-bit stereo, four bytes for each sample
  // pair, the same layout that ffmpeg is asked for below.
  const std::string expected = testsupport::readFile(dir.file("song.wav")).substr(44);
  const std::string decoded =
      testsupport::commandOutput("ffmpeg -v error -i '" + dir.file("song.mkv") +
                                 "' -map 0:a -f s16le -acodec pcm_s16le - 2>/dev/null");
  // More than one second of sound, so that two empty or nearly empty outputs cannot pass as equal.
  ASSERT_GT(expected.size(), 44100u * 4);
  ASSERT_EQ(decoded.size(), expected.size());
  // Compared inside EXPECT_TRUE so that a failure does not print both sound tracks.
  EXPECT_TRUE(decoded == expected);
  // The picture lasts as long as the sound, to the frame.
  const std::string length = testsupport::commandOutput(
      "ffprobe -v error -count_frames -select_streams v -show_entries "
      "stream=nb_read_frames -of csv=p=0 '" +
      dir.file("song.mkv") + "'");
  // Bytes to seconds: 1,764,000 bytes are 441,000 sample pairs, 10 s, which asks for 600 frames.
  // The margin of 1.5 lets the count be one frame off either way.
  const double seconds = static_cast<double>(expected.size()) / 4 / 44100;
  EXPECT_NEAR(std::stod(length), seconds * 60, 1.5);
}

TEST(VideoFile, ABreakMidRenderLeavesAFileFfprobeReads) {
  if (!ffmpegThere()) GTEST_SKIP() << "ffmpeg is not installed";
  for (const char* extension : {"mkv", "mp4", "webm"}) {
    TempDir dir;
    const std::string song = std::string(PC98_SOURCE_DIR) + "/examples/march.mid";
    const std::string video = dir.file(std::string("song.") + extension);
    auto env = renderEnv("video:" + video);
    // The interrupt is tied to the file reaching 20,000 bytes, not to a delay, so it comes once
    // output has been written, however fast the machine is.
    const auto run = testsupport::runPlayer({song}, env, "", "", SIGINT,
                                            testsupport::whenFileHolds(video, 20'000));
    // 130 is 128 plus the number of SIGINT, 2.
    EXPECT_EQ(run.exitStatus, 130) << extension << ": " << run.err;
    const std::string streams = testsupport::commandOutput(
        "ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + video + "'");
    EXPECT_EQ(streams, "video\naudio\n") << extension;
    // Reading the headers is not enough: ffmpeg decodes both streams to the end, throws the result
    // away and must finish with status 0.
    EXPECT_EQ(std::system(("ffmpeg -v error -i '" + video + "' -f null - 2>/dev/null").c_str()), 0)
        << extension;
  }
}

// A file that cannot grow (the size limit stands in for a full disk) ends
// the render as any failed output: one line, status 1.
TEST(VideoFile, AWriteThatFailsMidRenderIsOneLineAndStatusOne) {
  if (!ffmpegThere()) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  const std::string song = std::string(PC98_SOURCE_DIR) + "/examples/rain.mid";
  const std::string video = dir.file("song.mkv");
  // Passing the size limit raises SIGXFSZ, which would kill the player. The shell ignores it, the
  // player inherits that, and the write fails with an error instead. The whole command stands in
  // double quotes for `sh -c`, so the quotes inside it are single ones.
  const std::string command = "trap '' XFSZ; ulimit -f 512; env PC98PLAY_MIDI='video:" + video +
                              "' PC98PLAY_DISPLAY=none PC98PLAY_CLOCK=virtual "
                              "PC98PLAY_VIDEO_SCALE=1 '" PC98_BINARY "' '" +
                              song + "' 2>'" + dir.file("err.txt") + "'";
  const int status = std::system(("sh -c \"" + command + "\"").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string err = testsupport::readFile(dir.file("err.txt"));
  // "File too large" is the system's text for EFBIG, the error of a write past the limit.
  EXPECT_EQ(err, "pc98play: video file '" + video + "': File too large\n");
}

TEST(VideoFile, ChoicesThatCannotBeHadAreOneLine) {
  TempDir dir;
  const std::string song = std::string(PC98_SOURCE_DIR) + "/examples/rain.mid";
  struct Case {
    // `scale` may carry a second value after a space, and `line` is only the beginning of the
    // message: where it ends in "': " the reason that follows is left open.
    std::string output, scale, line;
  };
  const std::vector<Case> cases = {
      {"video:" + dir.file("a.avi"), "2", "pc98play: video file '" + dir.file("a.avi") + "': "},
      {"video:" + dir.file("a.mkv"), "5",
       "pc98play: PC98PLAY_VIDEO_SCALE: '5' is not a scale from 1 to 4\n"},
      {"video:" + dir.file("a.mkv"), "x",
       "pc98play: PC98PLAY_VIDEO_SCALE: 'x' is not a scale from 1 to 4\n"},
      {"video:" + dir.file("a.mkv"), "2 x", "pc98play: PC98PLAY_VIDEO_TEXT: 'x' is not 0 or 1\n"},
      {"video:" + dir.file("none/a.mkv"), "2",
       "pc98play: cannot open video file '" + dir.file("none/a.mkv") + "': "},
  };
  for (const Case& c : cases) {
    // "SCALE TEXT": both variables.
    const std::size_t space = c.scale.find(' ');
    // Without a space `find` gives npos and substr takes the whole string. "2 x" becomes scale 2
    // and text "x", so the scale is accepted and the complaint is about the text.
    std::vector<std::string> env = {"PC98PLAY_MIDI=" + c.output, "PC98PLAY_DISPLAY=none",
                                    "PC98PLAY_CLOCK=virtual",
                                    "PC98PLAY_VIDEO_SCALE=" + c.scale.substr(0, space)};
    if (space != std::string::npos)
      env.push_back("PC98PLAY_VIDEO_TEXT=" + c.scale.substr(space + 1));
    const auto run = testsupport::runPlayer({song}, env);
    EXPECT_EQ(run.exitStatus, 1) << c.output;
    EXPECT_EQ(run.err.compare(0, c.line.size(), c.line), 0) << run.err;
    // The check above compares only the beginning; one newline in all shows that no second message
    // follows.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

}  // namespace
