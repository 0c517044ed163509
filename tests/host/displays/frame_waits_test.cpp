// On the real clock a due frame waits for what the main line does anyway
// (its sleep after this wake-up's steps, its next event) while the change it
// shows would still be on screen within 50 ms; past that it is drawn.
#include <gtest/gtest.h>

#include "host/displays/counting_display.h"
#include "host/displays/devices.h"
#include "machine/machine_fixture.h"
#include "machine/machine_internal.h"
#include "support/wait.h"

namespace {

namespace display = machine::display;

using namespace counting_display;

class LiveFrameWaits : public machine_test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    prepareReal(false);
  }
  // Prepares the machine on the real clock with the counting display;
  // `everyPass`: the wait loop never sleeps.
  void prepareReal(bool everyPass) {
    machine::Config real = config();
    real.clock = machine::ClockKind::Real;
    real.displayDevice = testsupport::displayRow(&kFake);
    real.everyPass = everyPass;
    char error[256] = "";
    ASSERT_TRUE(machine::prepare(real, error, sizeof error)) << error;
    presents = 0;
  }
  // Changes a point of the planes now; returns the time of the change.
  static uint64_t change() {
    const uint64_t now = machine::nowNs();
    ++machine::planes().plane[0][0];
    machine::planeLinesChanged(0, 1);
    return now;
  }
  // Draws a frame once one is due, then waits until the next one is due (a
  // thirtieth of a second later).
  static void frameThenWaitUntilDue() {
    change();
    const int before = presents;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          machine::nowNs();
          display::presentIfDue();
          return presents > before;
        },
        10));
    const uint64_t drawn = machine::nowNs();
    ASSERT_TRUE(testsupport::waitUntil([&] { return machine::nowNs() >= drawn + 34 * kMs; }, 10));
  }
  // Waits until the clock reads `ns`.
  static void waitFor(uint64_t ns) {
    ASSERT_TRUE(testsupport::waitUntil([&] { return machine::nowNs() >= ns; }, 10));
  }
};

TEST_F(LiveFrameWaits, ADueFrameWaitsForTheNextEventWhileItsChangeIsStillShownInTime) {
  struct Case {
    uint64_t eventMs;  // the next event, after the change; 0: none ahead
    bool drawnNow;
  } cases[] = {
      {20, false},              // the frame after that event shows the change in time
      {40, false}, {46, true},  // after that event the change would have waited over 50 ms
      {200, true}, {0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eventMs);
    frameThenWaitUntilDue();
    const int before = presents;
    const uint64_t changed = change();
    display::setNextEventNs(c.eventMs == 0 ? changed : changed + c.eventMs * kMs);
    display::presentForViewer();
    EXPECT_EQ(presents, before + (c.drawnNow ? 1 : 0));
    if (c.drawnNow) continue;
    // The event is sent: the frame then is drawn, the one after far ahead.
    waitFor(changed + c.eventMs * kMs);
    display::setNextEventNs(machine::nowNs() + 1000 * kMs);
    display::presentForViewer();
    EXPECT_EQ(presents, before + 1);
  }
}

TEST_F(LiveFrameWaits, BetweenStepsADueFrameWaitsForTheSleepUnlessItsChangeIsAboutToBeLate) {
  frameThenWaitUntilDue();
  int before = presents;
  change();
  display::presentBetweenSteps();
  EXPECT_EQ(presents, before);  // the main line draws it before it sleeps
  display::presentForViewer();
  EXPECT_EQ(presents, before + 1);

  // Steps that go on this long have the frame drawn between them.
  frameThenWaitUntilDue();
  before = presents;
  const uint64_t late = change();
  waitFor(late + 46 * kMs);
  machine::nowNs();
  display::presentBetweenSteps();
  EXPECT_EQ(presents, before + 1);

  // Without idle sleep the main line never sleeps: every due frame is drawn.
  prepareReal(true);
  frameThenWaitUntilDue();
  before = presents;
  change();
  display::presentBetweenSteps();
  EXPECT_EQ(presents, before + 1);
}

}  // namespace
