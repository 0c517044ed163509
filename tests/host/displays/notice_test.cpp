// A notice in the titles: shown in the title's place while a screen is
// shown, for five seconds, the sleep woken for its end, the title back then.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "host/displays/devices.h"
#include "machine/machine_fixture.h"
#include "machine/machine_internal.h"

namespace {

namespace display = machine::display;

constexpr uint64_t kSecond = 1'000'000'000;
std::string shownTitle;

void present(const display::ScreenView&, const display::DirtyCells&) {}
void titled(const char* text) {
  shownTitle = text;
}

// A display that shows messages and titles; every other operation is left out.
constexpr display::DisplayOps kFake{
    .showsMessages = true, .showsPlanes = true, .present = present, .setTitle = titled};

class DisplayNotice : public machine_test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    prepareShowing(&kFake);
    ASSERT_EQ(pipe(fds), 0);
  }
  void TearDown() override {
    close(fds[0]);
    close(fds[1]);
    MachineTest::TearDown();
  }
  static void passAt(uint64_t ns) {
    machine::detail::advanceVirtualClock(ns);
    machine::nowNs();
    display::presentIfDue();
  }
  std::string written() {
    char buffer[512];
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  }
  int fds[2] = {-1, -1};
};

TEST_F(DisplayNotice, ShowsInTheTitlesForFiveSecondsThenTheTitleComesBack) {
  machine::setWindowTitle("pc98play - A.MID (1/1)");
  passAt(1 * kSecond);
  machine::detail::notice(fds[1], "pc98play: no MIDI output found");
  EXPECT_EQ(written(), "pc98play: no MIDI output found\n");  // standard error as before
  EXPECT_EQ(shownTitle, "pc98play: no MIDI output found");
  // A new title while it lasts waits for its end; the sleep wakes for that end.
  machine::setWindowTitle("pc98play - A.MID (1/1) 0:01 / 0:09");
  EXPECT_EQ(shownTitle, "pc98play: no MIDI output found");
  EXPECT_LE(display::frameDueNs(), 6 * kSecond);
  passAt(6 * kSecond - 1);
  EXPECT_EQ(shownTitle, "pc98play: no MIDI output found");
  passAt(6 * kSecond);
  EXPECT_EQ(shownTitle, "pc98play - A.MID (1/1) 0:01 / 0:09");
  EXPECT_EQ(display::frameDueNs(), machine::detail::kNoDeadline);
}

}  // namespace
