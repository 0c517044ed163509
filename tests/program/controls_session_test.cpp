// Space, the arrows and Ctrl-Z/fg typed on a real terminal while a song plays
// on the real clock: what reaches the capture and when.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/player.h"
#include "support/smf.h"
#include "support/tmux.h"

namespace {

using testsupport::Bytes;
using testsupport::CapturedByte;

// 60 s at 120 BPM, division 96: a program, then note k (k % 100 + 20) every
// quarter second, each ended an eighth of a second later.
Bytes longSong() {
  testsupport::TrackBuilder track;
  track.event(0, {0xC0, 0x10});
  for (int k = 0; k < 240; ++k) {
    const auto note = static_cast<uint8_t>(20 + k % 100);
    track.event(k == 0 ? 0 : 24, {0x90, note, 0x50}).event(24, {0x80, note, 0x00});
  }
  return testsupport::song(0, 96, {track.end()});
}

struct Session {
  testsupport::TempDir dir;
  testsupport::Tmux tmux;
  std::string capture() const { return dir.file("c.txt"); }
  std::vector<CapturedByte> bytes() const { return testsupport::readCapture(capture()); }
  // Index of the first occurrence of `pattern` at or after `from`, or npos.
  std::size_t find(const Bytes& pattern, std::size_t from) const {
    return testsupport::findBytes(bytes(), pattern, from);
  }
  bool waitFor(const Bytes& pattern, std::size_t from, std::size_t& at) {
    return tmux.waitUntil([&] { return (at = find(pattern, from)) != std::string::npos; }, 10);
  }
  bool waitForCount(std::size_t count) {
    return tmux.waitUntil([&] { return bytes().size() >= count; }, 10);
  }
  // The note of the first note-on at or after `from`.
  int noteAfter(std::size_t from) const {
    const auto all = bytes();
    for (std::size_t i = from; i + 2 < all.size(); ++i) {
      if (all[i].byte == 0x90) return all[i + 1].byte;
    }
    return -1;
  }
};

TEST(LiveControls, SpaceArrowsAndCtrlZActOnTheSong) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is missing";
  Session s;
  s.dir.write("long.mid", longSong());
  ASSERT_TRUE(s.tmux.startShell());
  s.tmux.run("send-keys -t t 'cd " + s.dir.path + " && PC98PLAY_MIDI=capture:" + s.capture() +
             " PC98PLAY_DISPLAY=none " PC98_BINARY " long.mid' Enter");
  ASSERT_TRUE(s.waitForCount(17 + 3 + 2 * 3)) << s.tmux.screen();

  // Space: the silence, then nothing until the second Space; the notes go on
  // a quarter second apart, with no burst of the missed ones.
  const Bytes silence = {0xB0, 123, 0, 64, 0};
  std::size_t at = 0;
  s.tmux.run("send-keys -t t Space");
  ASSERT_TRUE(s.waitFor(silence, 17, at));
  const auto pausedAt = std::chrono::steady_clock::now();
  const std::size_t pausedBytes = at + silence.size();
  s.tmux.run("send-keys -t t Space");
  const auto resumedAfter =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - pausedAt);
  ASSERT_TRUE(s.waitForCount(pausedBytes + 12));
  {
    const auto all = s.bytes();
    const double gap = (all[pausedBytes].microseconds - all[pausedBytes - 1].microseconds) / 1e6;
    EXPECT_GE(gap, resumedAfter.count() - 0.05);
    std::vector<uint64_t> noteOns;
    for (std::size_t i = pausedBytes; i < all.size(); ++i) {
      if (all[i].byte == 0x90) noteOns.push_back(all[i].microseconds);
    }
    ASSERT_GE(noteOns.size(), 2u);
    EXPECT_GE(noteOns[1] - noteOns[0], 240000u);  // played on, not caught up
  }

  // Right: the silence, the program again, then notes 5 s (20 notes) ahead.
  const std::size_t beforeRight = s.bytes().size();
  const int noteBefore = s.noteAfter(beforeRight - 9);
  s.tmux.run("send-keys -t t Right");
  ASSERT_TRUE(s.waitFor({0xC0, 0x10}, beforeRight, at));
  ASSERT_TRUE(s.waitForCount(at + 6));
  const int noteAhead = s.noteAfter(at);
  EXPECT_GE(noteAhead - noteBefore, 19) << noteBefore << " -> " << noteAhead;

  // Left: the silence, the reset messages, the program, notes 5 s back.
  s.tmux.run("send-keys -t t Left");
  std::size_t reset = 0;
  ASSERT_TRUE(s.waitFor(testsupport::resetBytes(), at, reset));
  ASSERT_TRUE(s.waitFor({0xC0, 0x10}, reset, at));
  ASSERT_TRUE(s.waitForCount(at + 6));
  EXPECT_LE(s.noteAfter(at), noteAhead - 15);

  // Ctrl-Z: the silence before the stop; fg plays on without a burst.
  const std::size_t beforeStop = s.bytes().size();
  s.tmux.run("send-keys -t t C-z");
  ASSERT_TRUE(s.tmux.waitFor("Stopped", 10)) << s.tmux.screen();
  ASSERT_TRUE(s.waitFor(silence, beforeStop, at));
  const std::size_t stoppedBytes = at + silence.size();
  EXPECT_EQ(s.bytes().size(), stoppedBytes);
  const auto stoppedAt = std::chrono::steady_clock::now();
  s.tmux.run("send-keys -t t fg Enter");
  const auto stoppedFor =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stoppedAt);
  ASSERT_TRUE(s.waitForCount(stoppedBytes + 3));
  {
    const auto all = s.bytes();
    const double gap = (all[stoppedBytes].microseconds - all[stoppedBytes - 1].microseconds) / 1e6;
    EXPECT_GE(gap, stoppedFor.count() - 0.05);
    std::size_t within = 0;  // bytes of the first 100 ms after fg
    for (std::size_t i = stoppedBytes; i < all.size(); ++i) {
      within += all[i].microseconds < all[stoppedBytes].microseconds + 100000 ? 1 : 0;
    }
    EXPECT_LE(within, 3u);  // one note's message at most: nothing sent in a burst
  }
  // q quits: the reset messages close the capture and the shell prompts again.
  s.tmux.run("send-keys -t t q");
  EXPECT_TRUE(s.tmux.waitUntil(
      [&] {
        const auto all = s.bytes();
        return all.size() >= 17 && all[all.size() - 17].byte == 0xF0 && all.back().byte == 0xF7;
      },
      10));
  EXPECT_TRUE(s.tmux.waitUntil(
      [&] {
        const std::string screen = s.tmux.screen();
        return screen.find("READY$", screen.find("fg")) != std::string::npos;
      },
      10))
      << s.tmux.screen();
}

}  // namespace
