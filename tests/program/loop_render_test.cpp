// Renders of a song with a loop: the intro once, the loop N times and the
// fade, to the sample as soxi reads the file, and the loop's notes again
// exactly a loop's length later on the virtual clock's capture; the loop's
// place in the file as metaflac, ffprobe and a WAV's smpl chunk state it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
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

uint32_t le32(const std::string& bytes, std::size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// A WAV's smpl chunk as "LOOPSTART=... LOOPLENGTH=..." of its one loop (its
// end is the loop's last sample), found by walking the RIFF chunks within
// the RIFF length; "" when it has none, "bad" when the chunks do not add up.
std::string sampleChunkLoop(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0) return "bad";
  const std::size_t end = 8 + static_cast<std::size_t>(le32(bytes, 4));
  if (end != bytes.size()) return "bad";
  std::string found;
  for (std::size_t at = 12; at < end;) {
    if (at + 8 > end) return "bad";
    const std::size_t size = le32(bytes, at + 4);
    if (at + 8 + size > end) return "bad";
    if (bytes.compare(at, 4, "smpl") == 0) {
      if (size < 36 + 24 || le32(bytes, at + 8 + 28) != 1) return "bad";
      const uint32_t start = le32(bytes, at + 8 + 36 + 8);
      const uint32_t last = le32(bytes, at + 8 + 36 + 12);
      found =
          "LOOPSTART=" + std::to_string(start) + " LOOPLENGTH=" + std::to_string(last - start + 1);
    }
    at += 8 + size + (size & 1);
  }
  return found;
}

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
  // The file's loop tags as its own tools read them: "LOOPSTART=a LOOPLENGTH=b".
  std::string loopTags(const std::string& file) {
    const std::string path = "'" + dir_.file(file) + "'";
    std::string out;
    if (file.ends_with(".wav")) return sampleChunkLoop(dir_.file(file));
    if (file.ends_with(".flac")) {
      out = testsupport::commandOutput("metaflac --show-tag=LOOPSTART --show-tag=LOOPLENGTH " +
                                       path + " 2>&1");
    } else {
      out = testsupport::commandOutput(
          "ffprobe -v error -show_entries stream_tags=LOOPSTART,LOOPLENGTH "
          "-of default=noprint_wrappers=1:nokey=0 " +
          path + " 2>&1");
    }
    std::string tags;
    for (std::size_t at = 0; at < out.size();) {
      std::size_t line = out.find('\n', at);
      if (line == std::string::npos) line = out.size();
      std::string entry = out.substr(at, line - at);
      if (entry.starts_with("TAG:")) entry = entry.substr(4);
      if (!entry.empty()) tags += (tags.empty() ? "" : " ") + entry;
      at = line + 1;
    }
    return tags;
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

// The loop's place in the file, in samples at the render's rate: the intro
// of 2 s and the loop of 4 s, whatever is played of it after the first
// time; the loop of a song that marks none is not stated.
TEST_F(LoopRender, TheFileStatesWhereItsLoopLies) {
  if (!testsupport::toolThere("metaflac") || !testsupport::toolThere("ffprobe")) {
    GTEST_SKIP() << "metaflac or ffprobe is not installed";
  }
  const Bytes looped = loopSong(kConventions[0].startMark, kConventions[0].endMark);
  const Bytes plain = loopSong({0xB0, 0x07, 0x64}, {});
  const std::string at44 = "LOOPSTART=88200 LOOPLENGTH=176400";
  const struct {
    const char* file;
    const Bytes* song;
    std::vector<std::string> options;
    std::string tags;
  } kCases[] = {
      {"song.flac", &looped, {"--loops=2", "--fade=3"}, at44},
      {"song.flac", &looped, {}, at44},
      {"song.ogg", &looped, {"--loops=2", "--fade=3"}, at44},
      {"song.opus", &looped, {"--loops=2", "--fade=3"}, "LOOPSTART=96000 LOOPLENGTH=192000"},
      {"song.wav", &looped, {"--loops=2", "--fade=3"}, at44},
      {"song.wav", &looped, {"--loops=3"}, at44},
      {"song.flac", &looped, {"--rate=22050"}, "LOOPSTART=44100 LOOPLENGTH=88200"},
      {"song.flac", &plain, {"--loops=2", "--fade=3"}, ""},
      {"song.ogg", &plain, {}, ""},
      {"song.wav", &plain, {}, ""},
  };
  for (const auto& c : kCases) {
    std::string what = c.file;
    for (const std::string& option : c.options) what += " " + option;
    SCOPED_TRACE(what + (c.song == &plain ? " (no loop)" : ""));
    const auto result = run(*c.song, std::string("file:") + c.file, c.options);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(loopTags(c.file), c.tags);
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
