// Taking over the console at start and giving it back by the saved bits.
#include "textui/screen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "host/host.h"
#include "support/capture_fixture.h"
#include "textui/text_panels.h"

namespace {

// The machine with `keys` waiting on its keyboard.
class Screen : public ::testing::Test {
 protected:
  // Puts the machine back to program start, then prepares it with a pipe as its keyboard. `keys`
  // are written before anything reads them, so they must fit in the pipe's buffer.
  void start(const std::string& keys) {
    testsupport::resetPlayerState();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    // With the write end closed the pipe reports end of file after the last key, so a read can't
    // block for ever.
    close(fds[1]);
    keyboard_ = fds[0];
    devNull_ = open("/dev/null", O_WRONLY);
    machine::Config config;
    config.midi = "null";
    config.display = "none";
    config.clock = machine::ClockKind::Virtual;
    config.keyboardFd = keyboard_;
    config.messageFd = devNull_;
    char error[256] = "";
    ASSERT_TRUE(machine::prepare(config, error, sizeof error)) << error;
  }
  // The machine is reset first, while the descriptors handed to it are still open.
  void TearDown() override {
    testsupport::resetPlayerState();
    close(keyboard_);
    close(devNull_);
  }
  int keyboard_ = -1;
  int devNull_ = -1;
};

TEST_F(Screen, RestoreFollowsTheTwoSavedBits) {
  // ESC[>3h switches to twenty lines and ESC[>1h hides the function key row; the four cases are
  // their combinations.
  struct Case {
    const char* before;  // console sequences the shell left
    bool twentyLines, functionKeys;
  } cases[] = {
      {"", false, true},
      {"\x1b[>3h", true, true},
      {"\x1b[>1h", false, false},
      {"\x1b[>3h\x1b[>1h", true, false},
  };
  for (const Case& c : cases) {
    start("");
    // Must come before setupScreen, which saves the state it finds.
    machine::consoleWrite(c.before);
    textui::setupScreen();
    machine::ConsoleState during = machine::consoleState();
    EXPECT_TRUE(during.twentyLines);
    EXPECT_FALSE(during.functionKeyRow);
    EXPECT_FALSE(during.cursorShown);
    EXPECT_FALSE(machine::textLayerShown());
    EXPECT_TRUE(machine::graphicsShown());
    // Marks a plane byte and colour 0, so that the zeros expected after the restore prove it
    // cleared both.
    machine::planes().plane[2][100] = 0xFF;
    machine::writePalette(0, 1, 2, 3);
    textui::restoreScreen();
    const machine::ConsoleState after = machine::consoleState();
    EXPECT_EQ(after.twentyLines, c.twentyLines) << c.before;
    EXPECT_EQ(after.functionKeyRow, c.functionKeys) << c.before;
    EXPECT_TRUE(after.cursorShown);
    EXPECT_TRUE(machine::textLayerShown());
    EXPECT_EQ(machine::planes().plane[2][100], 0);
    // Starting at 9 shows that readPalette wrote the values; being unsigned, they sum to 0 only if
    // all three are 0.
    uint8_t r = 9, g = 9, b = 9;
    machine::readPalette(0, r, g, b);
    EXPECT_EQ(r + g + b, 0);
    TearDown();
  }
}

TEST_F(Screen, MessageOnScreenWaitsForReturnOnly) {
  // Six keys with the Return fourth: a, b and Escape must not end the wait, and the first z is the
  // next key read.
  start("ab\x1b\rzz");
  textui::setupScreen();
  textui::showMessage("ERROR: %s: Can't open", "X.MID");
  textui::restoreScreen();
  // Everything up to the Return was read and dropped; the rest is left.
  EXPECT_EQ(machine::readKey(), 'z');
  EXPECT_TRUE(machine::textLayerShown());
}

TEST_F(Screen, NoWaitWhenNoKeyCanCome) {
  // The empty pipe is at end of file from the start.
  start("");
  textui::setupScreen();
  textui::showMessage("ERROR: %s: Can't open", "X.MID");
  textui::restoreScreen();  // returns although no Return ever comes
  EXPECT_FALSE(machine::keysCanCome());
}

}  // namespace
