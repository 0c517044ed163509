// When frames come: at most 30 a second, each change on screen within 50 ms
// of being made, and a frame waits for a wake-up the main line has anyway
// until then.
#include <gtest/gtest.h>

#include "host/displays/counting_display.h"
#include "host/displays/devices.h"
#include "machine/machine_fixture.h"
#include "machine/machine_internal.h"

namespace {

namespace display = machine::display;

using namespace counting_display;

class FrameSchedule : public machine_test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    prepareShowing(&kFake);
    presents = 0;
  }
  // Moves the clock to `ns` and draws the frame due then, if any.
  static void frameAt(uint64_t ns) {
    machine::detail::advanceVirtualClock(ns);
    machine::nowNs();
    display::presentIfDue();
  }
  // Moves the clock to `ns` and changes a point of the planes.
  static void changeAt(uint64_t ns) {
    machine::detail::advanceVirtualClock(ns);
    machine::nowNs();
    ++machine::planes().plane[0][0];
    machine::planeLinesChanged(0, 1);
  }
};

TEST_F(FrameSchedule, AChangeWaitsForAnotherWakeUpUntilFiftyMillisecondsAfterIt) {
  struct Case {
    uint64_t changeMs;  // after the last frame
    uint64_t wakeMs;    // latest frame, after the last one
  } cases[] = {
      {1, 51},   // made just after a frame: shown 50 ms later at the latest
      {10, 60},  // made later: its frame may come later too
      {40, 90},  // made after the next frame was due
  };
  uint64_t base = 1000 * kMs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changeMs);
    changeAt(base);
    frameAt(base);  // the last frame
    const int shown = presents;
    EXPECT_EQ(display::frameWakeNs(), machine::detail::kNoDeadline);  // nothing to show
    changeAt(base + c.changeMs * kMs);
    EXPECT_EQ(display::frameWakeNs(), base + c.wakeMs * kMs);
    // A later change does not put the frame off.
    changeAt(base + c.changeMs * kMs + 5 * kMs);
    EXPECT_EQ(display::frameWakeNs(), base + c.wakeMs * kMs);
    // Frames stay a thirtieth of a second apart.
    if (c.changeMs + 5 < 33) {
      frameAt(base + 33 * kMs);
      EXPECT_EQ(presents, shown);
    }
    frameAt(base + c.wakeMs * kMs);
    EXPECT_EQ(presents, shown + 1);
    base += 1000 * kMs;
  }
}

TEST_F(FrameSchedule, HeldDecayPassesAreShownWithinFiftyMillisecondsOfTheFirst) {
  const uint64_t base = 1000 * kMs;
  changeAt(base);
  frameAt(base);
  struct Case {
    uint64_t firstPassMs, otherWakeMs, expectedMs;
  } cases[] = {
      {10, 200, 60},  // nothing else wakes the sleep in time: a frame of its own
      {10, 45, 45},   // an event comes first: the frame waits for it
      {1, 200, 51},
      {50, 200, 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        display::frameForHeldChangesNs(base + c.otherWakeMs * kMs, base + c.firstPassMs * kMs),
        base + c.expectedMs * kMs)
        << c.firstPassMs << " " << c.otherWakeMs;
  }
  // A change already made waits no longer for the passes after it.
  changeAt(base + 5 * kMs);
  EXPECT_EQ(display::frameForHeldChangesNs(base + 200 * kMs, base + 10 * kMs), base + 55 * kMs);
}

}  // namespace
