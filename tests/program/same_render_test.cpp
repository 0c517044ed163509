// Renders that are the same bytes every time: one song rendered twice with
// the same options gives one file, of every type, and the file still reads
// back whole with the tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/player.h"
#include "support/smf.h"
#include "support/tmux.h"
#include "support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::TrackBuilder;

testsupport::Bytes scale() {
  TrackBuilder track;
  for (int i = 0; i < 6; ++i) {
    const auto note = static_cast<uint8_t>(60 + i);
    track.event(0, {0x90, note, 0x50});
    track.event(48, {0x80, note, 0x00});
  }
  return testsupport::song(0, 96, {track.end()});
}

// What the tools say of a file decoded to its end: empty when every frame
// of every stream decodes with no complaint (a page checksum that does not
// hold is one), else what they said.
std::string decodeFailure(const std::string& path, int streams) {
  const std::string complaints = testsupport::commandOutput(
      "ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" + path +
      "' 2>&1 >/dev/null || echo 'ffprobe failed'");
  if (!complaints.empty()) return complaints;
  const std::string frames = testsupport::commandOutput(
      "ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" + path +
      "' 2>/dev/null");
  // One line a stream, and a blank one ffprobe may add.
  int counted = 0;
  std::size_t at = 0;
  while (at < frames.size()) {
    std::size_t end = frames.find('\n', at);
    if (end == std::string::npos) end = frames.size();
    if (end > at) {
      if (frames[at] < '1' || frames[at] > '9') return "a stream without frames: " + frames;
      ++counted;
    }
    at = end + 1;
  }
  return counted == streams ? "" : "streams: " + frames;
}

struct SameCase {
  const char* ext;
  const char* output;  // the output's kind
  int streams;
};

class SameRender : public ::testing::TestWithParam<SameCase> {};

TEST_P(SameRender, TwoRendersOfOneSongAreTheSameBytes) {
  const SameCase& c = GetParam();
  if (!testsupport::toolThere("ffprobe")) GTEST_SKIP() << "ffprobe is missing";
  TempDir dir;
  dir.write("song.mid", scale());
  std::string files[2];
  for (int i = 0; i < 2; ++i) {
    const std::string name = "render" + std::to_string(i) + "." + c.ext;
    const auto render = testsupport::runPlayer(
        {"-d", "none", "-o", std::string(c.output) + name, "song.mid"}, {}, "", dir.path);
    ASSERT_EQ(render.exitStatus, 0) << render.err;
    files[i] = testsupport::readFile(dir.file(name));
    EXPECT_EQ(decodeFailure(dir.file(name), c.streams), "") << name;
  }
  EXPECT_GT(files[0].size(), 1000u);
  EXPECT_TRUE(files[0] == files[1]) << "two ." << c.ext << " renders differ";
}

INSTANTIATE_TEST_SUITE_P(
    Types, SameRender,
    ::testing::Values(SameCase{"wav", "file:", 1}, SameCase{"flac", "file:", 1},
                      SameCase{"ogg", "file:", 1}, SameCase{"opus", "file:", 1},
                      SameCase{"mkv", "video:", 2}, SameCase{"mp4", "video:", 2},
                      SameCase{"webm", "video:", 2}),
    [](const auto& row) { return std::string(row.param.ext); });

}  // namespace
