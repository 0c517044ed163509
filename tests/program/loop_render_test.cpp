// Renders of a song with a loop: the intro once, the loop N times and the
// fade, to the sample as soxi reads the file, and the loop's notes again
// exactly a loop's length later on the virtual clock's capture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/player.h"
#include "support/smf.h"
#include "support/tmux.h"
#include "support/xvfb.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;

constexpr const char* kSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr uint32_t kSecond = 192;  // ticks: division 96 at 120 BPM

Bytes marker(const std::string& text) {
  Bytes out = {0xFF, 0x06, static_cast<uint8_t>(text.size())};
  for (const char c : text) out.push_back(static_cast<uint8_t>(c));
  return out;
}

// An intro note, the loop's two notes from 2 s, the last ended at 6 s (the
// song's end unless an end mark is given there, with a note after it).
Bytes loopSong(const Bytes& startMark, const Bytes& endMark) {
  testsupport::TrackBuilder track;
  track.tempo(0, 500000).event(0, {0xC0, 0x00}).event(0, {0x90, 0x3C, 0x40});
  track.event(kSecond, {0x80, 0x3C, 0x00});
  track.data.push_back(static_cast<uint8_t>(0x81));  // a delta of one second: 192
  track.data.push_back(0x40);
  for (const uint8_t byte : startMark) track.data.push_back(byte);
  track.event(0, {0x90, 0x40, 0x50}).event(kSecond, {0x80, 0x40, 0x00});
  track.event(0, {0x90, 0x43, 0x50});
  if (!endMark.empty()) {
    testsupport::appendVarLen(track.data, 3 * kSecond);
    for (const uint8_t byte : endMark) track.data.push_back(byte);
    track.event(0, {0x80, 0x43, 0x00}).event(kSecond / 2, {0x90, 0x48, 0x50});
    track.event(kSecond / 2, {0x80, 0x48, 0x00});
  } else {
    track.event(3 * kSecond, {0x80, 0x43, 0x00});
  }
  return testsupport::song(0, 96, {track.end()});
}

struct Convention {
  const char* what;
  Bytes startMark;
  Bytes endMark;
};
const Convention kConventions[] = {
    {"CC 111", {0xB0, 0x6F, 0x00}, {}},
    {"markers", marker("loopStart"), marker("loopEnd")},
    {"CC 116/117", {0xB0, 0x74, 0x00}, {0xB0, 0x75, 0x00}},
};

class LoopRender : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kSoundFont, R_OK) != 0) GTEST_SKIP() << "timgm6mb-soundfont is not installed";
    if (!testsupport::toolThere("soxi")) GTEST_SKIP() << "sox is not installed";
  }
  testsupport::RunResult run(const Bytes& song, const std::string& midi,
                             const std::vector<std::string>& options) {
    dir_.write("song.mid", song);
    std::vector<std::string> args = options;
    args.push_back("song.mid");
    return testsupport::runPlayer(
        args,
        {"PC98PLAY_MIDI=" + midi, "PC98PLAY_DISPLAY=none", "PC98PLAY_CLOCK=virtual",
         std::string("PC98PLAY_SOUNDFONT=") + kSoundFont},
        "", dir_.path);
  }
  std::string samples(const std::string& file) {
    std::string out = testsupport::commandOutput("soxi -s '" + dir_.file(file) + "' 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The times (µs) of the note-ons on a capture of the song.
  std::vector<uint64_t> noteOns(const Bytes& song, const std::vector<std::string>& options) {
    const std::string capture = dir_.file("capture.txt");
    EXPECT_EQ(run(song, "capture:" + capture, options).exitStatus, 0);
    std::vector<uint64_t> times;
    const auto bytes = testsupport::readCapture(capture);
    for (std::size_t i = 0; i + 2 < bytes.size(); ++i) {
      if (bytes[i].byte == 0x90 && bytes[i + 2].byte != 0) times.push_back(bytes[i].microseconds);
    }
    return times;
  }
  TempDir dir_;
};

// Intro 2 s, the loop of 4 s twice, a fade of 3 s: 13 s to the sample.
TEST_F(LoopRender, TheIntroTheLoopsAndTheFadeMakeTheFilesLength) {
  for (const Convention& c : kConventions) {
    SCOPED_TRACE(c.what);
    const auto result =
        run(loopSong(c.startMark, c.endMark), "file:song.flac", {"--loops=2", "--fade=3"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(samples("song.flac"), std::to_string(13 * 44100));
    EXPECT_EQ(noteOns(loopSong(c.startMark, c.endMark), {"--loops=2", "--fade=3"}),
              (std::vector<uint64_t>{0, 2'000'000, 3'000'000, 6'000'000, 7'000'000, 10'000'000,
                                     11'000'000}));
  }
}

// Without a fade the song's end follows the loops: after a marked end, the
// note after it, one loop later than written.
TEST_F(LoopRender, WithoutAFadeTheSongsEndFollowsTheLoops) {
  EXPECT_EQ(noteOns(loopSong(marker("loopStart"), marker("loopEnd")), {"--loops=2"}),
            (std::vector<uint64_t>{0, 2'000'000, 3'000'000, 6'000'000, 7'000'000, 10'500'000}));
  EXPECT_EQ(noteOns(loopSong(marker("loopStart"), marker("loopEnd")), {}),
            (std::vector<uint64_t>{0, 2'000'000, 3'000'000, 6'500'000}));
}

// A loop start at the song's very end is no loop: the render is the song as
// written, with its tail, whatever the options.
TEST_F(LoopRender, AStartAtTheVeryEndLeavesTheSongAsWritten) {
  const Bytes written = loopSong({0xB0, 0x07, 0x64}, {});
  // The CC 111 after the last note-off, at the same tick, before the track's end.
  Bytes song(written.begin(), written.end() - 4);
  for (const uint8_t byte : {0x00, 0xB0, 0x6F, 0x00, 0x00, 0xFF, 0x2F, 0x00}) song.push_back(byte);
  song[21] = static_cast<uint8_t>(song[21] + 4);  // the track's length
  ASSERT_EQ(run(song, "wav:plain.wav", {}).exitStatus, 0);
  ASSERT_EQ(run(song, "wav:looped.wav", {"--loops=2", "--fade=3"}).exitStatus, 0);
  EXPECT_EQ(samples("looped.wav"), samples("plain.wav"));
}

}  // namespace
