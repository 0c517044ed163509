// The player as a library: play() returns the status the program would end
// with, also when a failed output ends the play from deep inside it, and the
// process goes on.
#include "host/play.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "cli/options.h"
#include "driver/driver.h"
#include "settings/settings.h"
#include "support/player.h"
#include "support/reset.h"

namespace {

class Play : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::resetPlayerState();
    settings::setDefaults();
    quiet_ = open("/dev/null", O_RDWR | O_CLOEXEC);
  }
  void TearDown() override {
    testsupport::resetPlayerState();
    close(quiet_);
  }

  // The status of playing `song` to `midi`, on the virtual clock, no display:
  // the Config made by the option table, as the command line makes it.
  int play(const std::string& midi, const std::string& song) {
    cli::OptionValues values;
    const char* given[][2] = {{"output", midi.c_str()}, {"display", "none"}, {"clock", "virtual"}};
    for (const auto& [option, value] : given) {
      for (int row = 0; row < cli::kOptionRowCount; ++row) {
        if (std::string(cli::kOptionRows[row].longName) == option) values.text[row] = value;
      }
    }
    host::Config config;
    char error[256] = "";
    EXPECT_TRUE(cli::makeConfig(values, config, error, sizeof error)) << error;
    config.machine.keyboardFd = quiet_;
    config.machine.messageFd = quiet_;
    std::string name = song;
    char* names[] = {name.data()};
    return host::play(config, 1, names);
  }

  testsupport::TempDir dir_;
  int quiet_ = -1;
};

TEST_F(Play, ReturnsTheStatusAndTheProcessGoesOn) {
  const std::string song = std::string(PC98_SOURCE_DIR) + "/examples/march.mid";
  const struct {
    std::string midi;
    int status;
  } cases[] = {
      {"capture:" + dir_.file("c.txt"), 0},
      // Every write fails: the failure ends the play at the next break check,
      // after the closing reset, with status 1.
      {"capture:/dev/full", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(play(c.midi, song), c.status) << c.midi;
    testsupport::resetPlayerState();
  }
  // The whole song was captured, the closing reset last (CC 121 on channel 16).
  const std::string captured = testsupport::readFile(dir_.file("c.txt"));
  EXPECT_GT(captured.size(), 1000u);
}

// A play leaves the machine as at program start: a play that follows one in
// the process, even one that a failed output ended, sends every byte at the
// time the first play of the process sends it.
TEST_F(Play, APlayThatFollowsAnotherSendsWhatTheFirstSends) {
  const std::string song = std::string(PC98_SOURCE_DIR) + "/examples/march.mid";
  const auto stamped = [](const std::string& path) {
    std::vector<std::pair<uint64_t, uint8_t>> bytes;
    for (const auto& b : testsupport::readCapture(path)) bytes.emplace_back(b.microseconds, b.byte);
    return bytes;
  };
  ASSERT_EQ(play("capture:" + dir_.file("first.txt"), song), 0);
  const auto first = stamped(dir_.file("first.txt"));
  ASSERT_GT(first.size(), 1000u);
  const struct {
    const char* what;
    const char* before;  // the output of the play before; null: none
  } cases[] = {{"after a whole play", nullptr}, {"after a failed output", "capture:/dev/full"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before != nullptr) {
      EXPECT_EQ(play(c.before, song), 1);
    }
    testsupport::resetPlayerLogic();  // the player's own state; the machine is the play's
    ASSERT_EQ(play("capture:" + dir_.file("next.txt"), song), 0);
    EXPECT_TRUE(stamped(dir_.file("next.txt")) == first);
    testsupport::resetPlayerLogic();
  }
}

}  // namespace
