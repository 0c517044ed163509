// On the real clock, with nothing showing the planes, the program sends the
// bytes of the virtual run, each near its time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "support/player.h"
#include "support/smf.h"

namespace {

// On the real clock with display `none` the player sends what the virtual
// run sends, each byte near its time: the wait sleeps to each event without
// walking the pool in between.
TEST(LiveUnseenWalk, OnTheRealClockTheBytesAreThoseOfTheVirtualRun) {
  testsupport::TempDir dir;
  testsupport::TrackBuilder track;
  for (int i = 0; i < 12; ++i) {
    const auto note = static_cast<uint8_t>(60 + i);
    track.event(i == 0 ? 0 : 20, {0x90, note, 100}).event(20, {0x80, note, 0});
  }
  dir.write("s.mid", testsupport::song(0, 96, {track.end(10)}));  // 40 ms a note
  const auto capture = [&](const char* clock) {
    const std::string path = dir.file(std::string(clock) + ".txt");
    const auto result =
        testsupport::runPlayer({"s.mid"},
                               {"PC98PLAY_MIDI=capture:" + path, "PC98PLAY_DISPLAY=none",
                                std::string("PC98PLAY_CLOCK=") + clock},
                               "", dir.path);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return testsupport::readCapture(path);
  };
  const auto ideal = capture("virtual");
  const auto real = capture("real");
  ASSERT_EQ(real.size(), ideal.size());
  const std::size_t reset = testsupport::resetBytes().size();
  ASSERT_GT(ideal.size(), reset + 24);
  // The song's bytes keep their spacing: each one's distance from its
  // virtual time differs from the least such distance (the start-up before
  // the song) by scheduling at most, a generous bound for a busy machine.
  for (std::size_t i = 0; i < ideal.size(); ++i) EXPECT_EQ(real[i].byte, ideal[i].byte) << i;
  const auto offset = [&](std::size_t i) {
    return static_cast<int64_t>(real[i].microseconds) - static_cast<int64_t>(ideal[i].microseconds);
  };
  int64_t least = offset(reset);
  for (std::size_t i = reset; i + reset < ideal.size(); ++i) least = std::min(least, offset(i));
  for (std::size_t i = reset; i + reset < ideal.size(); ++i) {
    EXPECT_LT(offset(i) - least, 200'000) << "byte " << i;
  }
}

}  // namespace
