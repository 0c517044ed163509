// The terminal display in a real terminal: played in tmux, the terminal
// given back after the end and after a crash.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "support/player.h"
#include "support/tmux.h"

namespace {

using testsupport::Tmux;

TEST(LiveTerminalDisplay, PlaysInTmuxAndGivesTheTerminalBack) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is missing";
  testsupport::TempDir dir;
  Tmux tmux;
  ASSERT_TRUE(tmux.startShell());
  const std::string command = "cd " + dir.path +
                              " && PC98PLAY_DISPLAY=terminal PC98PLAY_MIDI=null " PC98_BINARY
                              " " PC98_SOURCE_DIR "/examples/march.mid";
  tmux.run("send-keys -t t '" + command + "' Enter");
  tmux.waitUntil([&] { return tmux.alternateScreen(); }, 5);
  ASSERT_EQ(tmux.run("display -p -t t '#{alternate_on}'"), "1\n") << tmux.screen();
  EXPECT_NE(tmux.screen().rfind("MARCH.MID", 0), 0u);  // the status line has it, not row 0
  tmux.run("send-keys -t t Tab");                      // the text layer starts hidden
  ASSERT_TRUE(tmux.waitUntil([&] { return tmux.screen().rfind("MARCH.MID", 0) == 0; }, 5))
      << tmux.screen();
  EXPECT_NE(tmux.screen().find("file 1/1"), std::string::npos) << tmux.screen();
  tmux.run("send-keys -t t q");
  tmux.waitUntil([&] { return !tmux.alternateScreen(); }, 5);
  EXPECT_EQ(tmux.run("display -p -t t '#{alternate_on}'"), "0\n");
  EXPECT_EQ(tmux.run("display -p -t t '#{cursor_flag}'"), "1\n");  // cursor shown again
  // The shell prompts afresh once the player has ended, a moment after the
  // screen was given back.
  EXPECT_TRUE(tmux.waitUntil(
      [&] {
        const std::string screen = tmux.screen();
        return screen.rfind("READY$") != screen.find("READY$");
      },
      5))
      << tmux.screen();
  const std::string after = tmux.screen();
  EXPECT_EQ(after.find("MARCH.MID"), std::string::npos) << after;
}

TEST(LiveTerminalDisplay, ACrashStillGivesTheTerminalBack) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is missing";
  testsupport::TempDir dir;
  Tmux tmux;
  ASSERT_TRUE(tmux.startShell());
  const std::string pidFile = dir.file("pid");
  const std::string command = "PC98PLAY_DISPLAY=terminal PC98PLAY_MIDI=null sh -c \"echo \\$\\$ >" +
                              pidFile +
                              "; exec " PC98_BINARY " " PC98_SOURCE_DIR "/examples/march.mid\"";
  tmux.run("send-keys -t t '" + command + "' Enter");
  tmux.waitUntil([&] { return tmux.alternateScreen(); }, 5);
  ASSERT_EQ(tmux.run("display -p -t t '#{alternate_on}'"), "1\n") << tmux.screen();
  const int pid = std::stoi(testsupport::readFile(pidFile));
  ASSERT_EQ(kill(pid, SIGSEGV), 0);
  tmux.waitUntil([&] { return !tmux.alternateScreen(); }, 5);
  EXPECT_EQ(tmux.run("display -p -t t '#{alternate_on}'"), "0\n");
  EXPECT_EQ(tmux.run("display -p -t t '#{cursor_flag}'"), "1\n");
}

}  // namespace
