// `pc98play song.mid &` in an interactive shell: the player plays without
// touching the terminal (no modes, no keys, no screen) and is never stopped
// for it, even with the terminal's tostop set. Brought to the front with fg
// it takes the terminal; sent behind again (Ctrl-Z, bg) it gives it back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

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

// The terminal named as the display waits in the background as `auto` does.
INSTANTIATE_TEST_SUITE_P(Displays, LiveBackground, ::testing::Values("auto", "none", "terminal"));

// A song of `seconds` (quarter notes at 120 BPM, division 96).
std::vector<uint8_t> songOfSeconds(int seconds) {
  testsupport::TrackBuilder track;
  for (int i = 0; i < seconds * 2; ++i) {
    track.event(0, {0x90, static_cast<uint8_t>(0x3C + i % 12), 0x40});
    track.event(96, {0x80, static_cast<uint8_t>(0x3C + i % 12), 0x00});
  }
  return testsupport::song(0, 96, {track.end()});
}

struct ForegroundCase {
  const char* name;
  const char* display;
  bool drawn;   // the screen is drawn in the terminal once in the front
  bool behind;  // started with & (else in the front, for Ctrl-Z and bg)
};

class LiveForeground : public ::testing::TestWithParam<ForegroundCase> {};

TEST_P(LiveForeground, FgTakesTheTerminalAndBgGivesItBack) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is missing";
  const ForegroundCase& c = GetParam();
  testsupport::TempDir dir;
  dir.write("long.mid", songOfSeconds(120));
  const std::string capture = dir.file("out.txt");
  testsupport::Tmux tmux;
  ASSERT_TRUE(tmux.startShell());
  tmux.run("send-keys -t t 'cd " + dir.path + "; clear' Enter");
  tmux.run(std::string("send-keys -t t 'PC98PLAY_MIDI=capture:out.txt PC98PLAY_DISPLAY=") +
           c.display + " " PC98_BINARY " long.mid" + (c.behind ? " &" : "") + "' Enter");
  ASSERT_TRUE(tmux.waitUntil([&] { return testsupport::captureHolds(capture, 8); }, 20));
  // Playing behind the shell, nothing drawn.
  if (c.behind) {
    EXPECT_FALSE(tmux.alternateScreen());
  }

  // fg: its modes, its screen, its keys.
  const auto front = [&](const char* when, bool fg) {
    if (fg) tmux.run("send-keys -t t fg Enter");
    ASSERT_TRUE(tmux.waitUntil([&] { return tmux.raw(); }, 10)) << when << "\n" << tmux.modes();
    if (c.drawn) {
      ASSERT_TRUE(tmux.waitUntil(
          [&] {
            return tmux.alternateScreen() &&
                   tmux.screen().find("pc98play - LONG.MID (1/1)") != std::string::npos;
          },
          10))
          << when << "\n"
          << tmux.screen();
    }
  };
  front("at first", c.behind);

  // Ctrl-Z, then bg: the terminal as the shell had it, the song playing on.
  tmux.run("send-keys -t t C-z");
  ASSERT_TRUE(tmux.waitFor("Stopped", 10)) << tmux.screen();
  EXPECT_FALSE(tmux.alternateScreen());
  tmux.run("send-keys -t t 'bg; clear' Enter");
  ASSERT_TRUE(tmux.waitFor("READY$", 10)) << tmux.screen();
  const std::size_t atBg = testsupport::readCapture(capture).size();
  EXPECT_TRUE(tmux.waitUntil([&] { return testsupport::captureHolds(capture, atBg + 8); }, 20))
      << "not playing in the background\n"
      << tmux.screen();
  tmux.run(
      "send-keys -t t \"stty -a | grep -qE '(^| )icanon( |$)' && stty -a | grep -qE '(^| )echo( "
      "|$)' && echo CO''OKED || echo R''AW\" Enter");
  ASSERT_TRUE(tmux.waitUntil(
      [&] {
        const std::string s = tmux.screen();
        return s.find("\nCOOKED") != std::string::npos || s.find("\nRAW") != std::string::npos;
      },
      10))
      << tmux.screen();
  EXPECT_NE(tmux.screen().find("\nCOOKED"), std::string::npos) << tmux.screen();
  EXPECT_FALSE(tmux.alternateScreen());
  EXPECT_EQ(tmux.screen().find("Stopped"), std::string::npos) << tmux.screen();

  // fg again takes it back, and q, read at once, ends the song.
  front("second fg", true);
  const std::size_t before = tmux.prompts();
  tmux.run("send-keys -t t q");
  ASSERT_TRUE(tmux.waitUntil([&] { return tmux.prompts() > before; }, 10)) << tmux.screen();
  EXPECT_FALSE(tmux.alternateScreen());
  // The shell gets no stray key of the player's.
  tmux.run("send-keys -t t 'clear; echo typed$((1+1))' Enter");
  ASSERT_TRUE(tmux.waitFor("typed2\nREADY$", 10)) << tmux.screen();
  EXPECT_EQ(tmux.screen().find("command not found"), std::string::npos) << tmux.screen();
  // Ended as a quit ends: the song's reset messages after its notes.
  const auto bytes = testsupport::readCapture(capture);
  const auto& reset = testsupport::resetBytes();
  ASSERT_GE(bytes.size(), reset.size());
  for (std::size_t i = 0; i < reset.size(); ++i) {
    EXPECT_EQ(bytes[bytes.size() - reset.size() + i].byte, reset[i]) << "reset byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Displays, LiveForeground,
    ::testing::Values(ForegroundCase{"auto", "auto", true, true},
                      ForegroundCase{"terminal", "terminal", true, true},
                      ForegroundCase{"none", "none", false, true},
                      ForegroundCase{"autoStartedInFront", "auto", true, false},
                      ForegroundCase{"noneStartedInFront", "none", false, false}),
    [](const auto& row) { return std::string(row.param.name); });

// In the front at the end of the list, the closing wait is a foreground
// run's: "hit [return]" shown, the player waiting for Return.
TEST(LiveForegroundAtTheEnd, WaitsForReturnAsAForegroundRunDoes) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is missing";
  testsupport::TempDir dir;
  dir.write("song.mid", songOfSeconds(6));
  testsupport::Tmux tmux;
  ASSERT_TRUE(tmux.startShell());
  tmux.run("send-keys -t t 'cd " + dir.path + "; clear' Enter");
  tmux.run("send-keys -t t 'PC98PLAY_MIDI=capture:out.txt " PC98_BINARY
           " song.mid missing.mid &' Enter");
  // Brought to the front once it plays behind the shell.
  ASSERT_TRUE(
      testsupport::waitUntil([&] { return testsupport::fileHolds(dir.path + "/out.txt", 1); }, 30))
      << tmux.screen();
  tmux.run("send-keys -t t 'fg' Enter");
  ASSERT_TRUE(tmux.waitUntil(
      [&] {
        return tmux.alternateScreen() && tmux.screen().find("hit [return]") != std::string::npos;
      },
      30))
      << tmux.screen();
  const std::size_t before = tmux.prompts();
  tmux.run("send-keys -t t Enter");
  ASSERT_TRUE(tmux.waitUntil([&] { return tmux.prompts() > before; }, 10)) << tmux.screen();
  EXPECT_FALSE(tmux.alternateScreen());
}

}  // namespace
