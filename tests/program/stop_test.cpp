// Ctrl-Z and fg in a real shell: the terminal is given back while the player
// is stopped and taken up again when it continues.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/player.h"
#include "support/tmux.h"

namespace {

class LiveStop : public ::testing::TestWithParam<const char*> {};

TEST_P(LiveStop, CtrlZGivesTheTerminalBackAndFgTakesItUpAgain) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is missing";
  const bool terminal = std::string(GetParam()) == "terminal";
  testsupport::TempDir dir;
  testsupport::Tmux tmux;
  ASSERT_TRUE(tmux.startShell());
  tmux.run("send-keys -t t 'cd " + dir.path + " && PC98PLAY_MIDI=null PC98PLAY_DISPLAY=" +
           GetParam() + " " PC98_BINARY " " PC98_SOURCE_DIR "/examples/march.mid' Enter");
  ASSERT_TRUE(tmux.waitUntil([&] { return tmux.raw(); }, 5)) << tmux.modes();
  if (terminal) {
    ASSERT_TRUE(tmux.waitUntil([&] { return tmux.alternateScreen(); }, 5));
  }

  tmux.run("send-keys -t t C-z");
  ASSERT_TRUE(tmux.waitFor("Stopped", 5)) << tmux.screen();
  EXPECT_FALSE(tmux.alternateScreen());

  tmux.run("send-keys -t t fg Enter");
  // Raw mode again, though the shell handed the terminal over in its own modes.
  ASSERT_TRUE(tmux.waitUntil([&] { return tmux.raw(); }, 5)) << tmux.modes();
  if (terminal) {
    EXPECT_TRUE(tmux.waitUntil([&] { return tmux.alternateScreen(); }, 5));
  }

  // q is read at once, no Return needed in raw mode: the shell prompts again.
  const std::size_t before = tmux.prompts();
  tmux.run("send-keys -t t q");
  ASSERT_TRUE(tmux.waitUntil([&] { return tmux.prompts() > before; }, 5)) << tmux.screen();
  EXPECT_TRUE(tmux.waitUntil([&] { return !tmux.alternateScreen(); }, 5));
}

INSTANTIATE_TEST_SUITE_P(Displays, LiveStop, ::testing::Values("none", "terminal"));

}  // namespace
