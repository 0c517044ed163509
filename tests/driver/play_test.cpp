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
#include "support/display_row.h"
#include "support/player.h"
#include "support/reset.h"
#include "visual/visualizer.h"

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
  // `shown`: a display of the test's own instead of none.
  int play(const std::string& midi, const std::string& song,
           const machine::display::DisplayOps* shown = nullptr) {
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
    if (shown != nullptr) config.machine.displayDevice = testsupport::displayRow(shown);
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

// The kaleidoscope a play leaves: where its trail ring and cursor stand and
// every point the ring holds.
struct Kaleidoscope {
  std::vector<int16_t> ring;
  int16_t writePosition;
  int16_t trailLength;
  int16_t cursor;
  bool operator==(const Kaleidoscope&) const = default;
};

Kaleidoscope kaleidoscope() {
  Kaleidoscope k{{}, visual::trailWritePosition(), visual::trailLength(), visual::visualCursor()};
  for (int i = 0; i < visual::kTrailCapacity; ++i) {
    k.ring.push_back(visual::trailRing()[i].x);
    k.ring.push_back(visual::trailRing()[i].y);
  }
  return k;
}

// One play after another in the process: the second starts from the
// kaleidoscope of program start, as the first did, not from where the first
// left its trail and cursor, and sends the same bytes.
TEST_F(Play, APlayThatFollowsAnotherStartsAsTheFirstDid) {
  const std::string song = std::string(PC98_SOURCE_DIR) + "/examples/march.mid";
  // The planes shown: the kaleidoscope is worked out.
  EXPECT_EQ(play("capture:" + dir_.file("1.txt"), song, &testsupport::kPlanesOnly), 0);
  const Kaleidoscope first = kaleidoscope();
  EXPECT_EQ(play("capture:" + dir_.file("2.txt"), song, &testsupport::kPlanesOnly), 0);
  const Kaleidoscope second = kaleidoscope();
  EXPECT_NE(first.writePosition, 0) << "the song drew its trail";
  EXPECT_TRUE(second == first);
  EXPECT_EQ(testsupport::readFile(dir_.file("2.txt")), testsupport::readFile(dir_.file("1.txt")));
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
