// `pc98play song.mid &` in an interactive shell: the player plays without
// touching the terminal (no modes, no keys, no screen) and is never stopped
// for it, even with the terminal's tostop set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/player.h"
#include "support/smf.h"
#include "support/tmux.h"

namespace {

class LiveBackground : public ::testing::TestWithParam<const char*> {};

TEST_P(LiveBackground, PlaysWithoutTouchingTheTerminal) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is missing";
  testsupport::TempDir dir;
  testsupport::TrackBuilder track;
  for (int i = 0; i < 8; ++i) {
    track.event(0, {0x90, static_cast<uint8_t>(0x3C + i), 0x40});
    track.event(48, {0x80, static_cast<uint8_t>(0x3C + i), 0x00});
  }
  dir.write("song.mid", testsupport::song(0, 96, {track.end()}));
  testsupport::Tmux tmux;
  ASSERT_TRUE(tmux.startShell());
  tmux.run("send-keys -t t 'stty tostop; echo set' Enter");
  ASSERT_TRUE(tmux.waitFor("set\nREADY$", 5)) << tmux.screen();
  const std::string before = tmux.modes();  // the shell's own at its prompt
  // A name that fails leaves a message, but no Return is waited for: no key
  // can come to a job in the background.
  tmux.run("send-keys -t t 'cd " + dir.path +
           " && PC98PLAY_MIDI=capture:out.txt PC98PLAY_CLOCK=virtual PC98PLAY_DISPLAY=" +
           GetParam() + " " PC98_BINARY " song.mid missing.mid & wait $!; echo ended $?' Enter");
  // The status line, not the typed command's "ended $?".
  auto ended = [&] {
    const std::string text = tmux.screen();
    for (auto at = text.find("ended "); at != std::string::npos; at = text.find("ended ", at + 1)) {
      if (at + 6 < text.size() && text[at + 6] >= '0' && text[at + 6] <= '9') return true;
    }
    return text.find("Stopped") != std::string::npos;
  };
  ASSERT_TRUE(tmux.waitUntil(ended, 20)) << tmux.screen();
  const std::string screen = tmux.screen();
  EXPECT_NE(screen.find("ended 0"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Stopped"), std::string::npos) << screen;
  // Written though tostop is set: the message line went to standard error.
  EXPECT_NE(screen.find("missing.mid: Can't open"), std::string::npos) << screen;
  EXPECT_FALSE(tmux.alternateScreen());
  EXPECT_TRUE(tmux.waitFor("ended 0\nREADY$", 5)) << tmux.screen();
  EXPECT_EQ(tmux.modes(), before) << "the terminal's modes changed";
  // The song played through: its notes, then the reset messages.
  EXPECT_GE(testsupport::readCapture(dir.file("out.txt")).size(), 32u);
}

INSTANTIATE_TEST_SUITE_P(Displays, LiveBackground, ::testing::Values("auto", "none"));

// The terminal named as the display cannot be had in the background: one
// line, status 1, before anything is touched.
TEST(LiveBackgroundTerminal, IsRefusedWithOneLine) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is missing";
  testsupport::TempDir dir;
  testsupport::Tmux tmux;
  ASSERT_TRUE(tmux.startShell());
  tmux.run("send-keys -t t 'cd " + dir.path +
           " && PC98PLAY_MIDI=null PC98PLAY_DISPLAY=terminal " PC98_BINARY
           " song.mid & wait $!; echo ended $?' Enter");
  ASSERT_TRUE(tmux.waitFor("ended 1\nREADY$", 20)) << tmux.screen();
  EXPECT_NE(tmux.screen().find("pc98play: PC98PLAY_DISPLAY=terminal: the player runs in the "
                               "background"),
            std::string::npos)
      << tmux.screen();
  EXPECT_FALSE(tmux.alternateScreen());
}

}  // namespace
