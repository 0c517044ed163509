// Repeating one song on the real clock, as the program plays it: from its
// start, or, with a loop, its loop again at once.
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

// A song's loop on the real clock: the loop's first note follows its last
// note's end within a few milliseconds, pass after pass, with no reset and
// nothing that silences a channel between.
TEST(LiveRepeat, ALoopPlaysAgainAtOnceWithNoResetBetween) {
  testsupport::TempDir dir;
  testsupport::TrackBuilder track;
  // 96 ticks a beat at 120 BPM: an intro note, CC 111 at 0.25 s, the loop's
  // note from there to its end at 0.5 s.
  track.tempo(0, 500000).event(0, {0xC0, 0x00}).event(0, {0x90, 0x3C, 0x40});
  track.event(48, {0x80, 0x3C, 0x00}).event(0, {0xB0, 0x6F, 0x00});
  track.event(0, {0x90, 0x40, 0x50}).event(48, {0x80, 0x40, 0x00});
  dir.write("loop.mid", testsupport::song(0, 96, {track.end()}));
  const std::string capture = dir.file("c.txt");
  const auto result =
      testsupport::runPlayer({"loop.mid"},
                             {"PC98PLAY_MIDI=capture:" + capture, "PC98PLAY_DISPLAY=none",
                              "PC98PLAY_CLOCK=real", "PC98PLAY_REPEAT=one"},
                             "", dir.path, SIGTERM, testsupport::whenCaptureHolds(capture, 80));
  EXPECT_EQ(result.exitStatus, 130) << result.err;
  // The messages, running status read, up to the break's own.
  struct Message {
    uint64_t microseconds;
    uint8_t status, first, second;
  };
  std::vector<Message> messages;
  uint8_t status = 0;
  std::vector<uint8_t> data;
  for (const auto& sent : testsupport::readCapture(capture)) {
    if (sent.byte >= 0x80) {
      status = sent.byte;
      data.clear();
      if (status == 0xF0) messages.push_back({sent.microseconds, status, 0, 0});
      continue;
    }
    if (status == 0xF0 || status == 0xF7) continue;
    data.push_back(sent.byte);
    const bool one = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0;
    if (one || data.size() == 2) {
      messages.push_back({sent.microseconds, status, data[0], one ? uint8_t{0} : data[1]});
      data.clear();
    }
  }
  std::vector<uint64_t> starts;  // the loop note's ons
  std::vector<uint64_t> ends;    // and offs
  for (const Message& m : messages) {
    const int type = m.status & 0xF0;
    if (type == 0x90 && m.first == 0x40 && m.second != 0) {
      starts.push_back(m.microseconds);
    } else if ((type == 0x80 || type == 0x90) && m.first == 0x40 && !starts.empty()) {
      ends.push_back(m.microseconds);
    }
  }
  ASSERT_GE(starts.size(), 4u);
  ASSERT_FALSE(ends.empty());
  // From the first pass's end to the last pass's start (the break's reset
  // follows): no reset, no all-sound or all-notes off.
  for (const Message& m : messages) {
    if (m.microseconds < ends.front() || m.microseconds >= starts.back()) continue;
    EXPECT_NE(m.status, 0xF0) << "at " << m.microseconds;
    EXPECT_FALSE((m.status & 0xF0) == 0xB0 && (m.first == 120 || m.first == 121 || m.first >= 123))
        << "controller " << int{m.first} << " at " << m.microseconds;
  }
  // The last pass may be the break's: only those that went on are seams.
  for (std::size_t i = 1; i + 1 < starts.size() && i - 1 < ends.size(); ++i) {
    EXPECT_LE(starts[i] - ends[i - 1], 10'000u) << "seam " << i;
  }
}

}  // namespace
