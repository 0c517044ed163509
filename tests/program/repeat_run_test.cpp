// Repeating one song on the real clock, as the program plays it.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/player.h"
#include "support/smf.h"

namespace {

using testsupport::markedSong;

// On the real clock: a song of a millisecond played again and again starts
// once a second, not thousands of times.
TEST(LiveRepeat, AShortSongRepeatsOnceASecond) {
  testsupport::TempDir dir;
  dir.write("short.mid", markedSong('s', 1, 100000));
  const std::string capture = dir.file("c.txt");
  const std::size_t perPass = 17 + 6;
  const auto result = testsupport::runPlayer(
      {"short.mid"},
      {"PC98PLAY_MIDI=capture:" + capture, "PC98PLAY_DISPLAY=none", "PC98PLAY_CLOCK=real",
       "PC98PLAY_REPEAT=one"},
      "", dir.path, SIGTERM, testsupport::whenCaptureHolds(capture, 3 * perPass));
  EXPECT_EQ(result.exitStatus, 130) << result.err;
  std::vector<uint64_t> starts;
  const auto bytes = testsupport::readCapture(capture);
  for (std::size_t i = 0; i + 17 < bytes.size(); ++i) {
    // A song's start: the reset messages, then its note (the break sends them alone).
    if (bytes[i].byte == 0xF0 && bytes[i + 1].byte == 0x7E && bytes[i + 17].byte == 0x90) {
      starts.push_back(bytes[i].microseconds);
    }
  }
  ASSERT_GE(starts.size(), 3u);
  for (std::size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - starts[i - 1], 990'000u) << "pass " << i;
  }
}

}  // namespace
