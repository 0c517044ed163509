// A display row's fields say what it shows and takes, and nothing else
// does: a row that leaves an operation out has nothing to do there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "host/displays/devices.h"
#include "machine/machine_fixture.h"
#include "machine/machine_internal.h"

namespace {

namespace display = machine::display;

int presents = 0;
void present(const display::ScreenView&, const display::DirtyCells&) {
  ++presents;
}

constexpr display::DisplayOps kNothing{};
constexpr display::DisplayOps kPlanesOnly{.showsPlanes = true, .present = present};
constexpr display::DisplayOps kMessagesOnly{.showsMessages = true};
constexpr display::DisplayOps kKeysOnly{.takesKeys = true};
constexpr display::DisplayOps kEverything{
    .showsMessages = true, .showsPlanes = true, .takesKeys = true, .present = present};

class DisplayRows : public machine_test::MachineTest {};

TEST_F(DisplayRows, SayWhatTheyShowAndTake) {
  struct Case {
    const char* what;
    const display::DisplayOps* ops;
    bool messageOnStandardError;
    bool planesShown;
    bool keysCanCome;  // with standard input at its end
    bool framesDrawn;
  };
  const Case cases[] = {
      {"none", nullptr, true, false, false, false},
      {"a row of nothing", &kNothing, true, false, false, false},
      {"planes only", &kPlanesOnly, true, true, false, true},
      {"messages only", &kMessagesOnly, false, false, false, false},
      {"keys only", &kKeysOnly, true, false, true, false},
      {"everything", &kEverything, false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    endKeys();
    prepareShowing(c.ops);
    presents = 0;
    machine::announceMessage("Can't open SONG.MID");
    EXPECT_EQ(messages().find("Can't open SONG.MID") != std::string::npos, c.messageOnStandardError)
        << messages();
    EXPECT_EQ(machine::planesShown(), c.planesShown);
    EXPECT_EQ(machine::keysCanCome(), c.keysCanCome);
    // A change is drawn once its frame is due; a display without present()
    // never asks for one, nor wakes a sleep for it.
    ++machine::planes().plane[0][0];
    machine::planeLinesChanged(0, 1);
    EXPECT_EQ(display::frameDueNs() != machine::detail::kNoDeadline, c.framesDrawn);
    machine::detail::advanceVirtualClock(1'000'000'000);
    machine::nowNs();
    display::presentIfDue();
    EXPECT_EQ(presents, c.framesDrawn ? 1 : 0);
    // Every other operation left out: the sleep's and the pump's calls do nothing.
    EXPECT_EQ(display::pollFd(), -1);
    display::pollFdSeenQuiet(0);
    display::pumpEvents();
    machine::setWindowTitle("pc98play - SONG.MID");
  }
}

}  // namespace

namespace {

int pumps = 0;
void pump() {
  ++pumps;
}
constexpr display::DisplayOps kPumped{.showsMessages = true,
                                      .showsPlanes = true,
                                      .takesKeys = true,
                                      .present = present,
                                      .pump = pump};

// Reading a key only reads it: the window's events and the frame are the
// wait loop's service step, taken where the loop calls it.
TEST_F(DisplayRows, ReadingAKeyNeitherPumpsNorDraws) {
  prepareShowing(&kPumped);
  presents = pumps = 0;
  typeKeys("ab");
  ++machine::planes().plane[0][0];
  machine::planeLinesChanged(0, 1);
  machine::detail::advanceVirtualClock(1'000'000'000);
  machine::nowNs();
  EXPECT_EQ(machine::readKey(), 'a');
  EXPECT_EQ(pumps, 0);
  EXPECT_EQ(presents, 0);
  machine::serviceWait();
  EXPECT_EQ(pumps, 1);
  EXPECT_EQ(presents, 1);
  EXPECT_EQ(machine::readKey(), 'b');
  EXPECT_EQ(pumps, 1);
}

}  // namespace

namespace {

int busyLeft = 0;
int framesBefore = 0;
int answerFd = -1;  // readable once a frame has been drawn since the wait began
bool stillWriting() {
  return busyLeft-- > 0;
}
void presentAndAnswer(const display::ScreenView& view, const display::DirtyCells& dirty) {
  present(view, dirty);
  const uint64_t one = 1;
  if (presents > framesBefore) (void)!write(answerFd, &one, sizeof one);
}
int answerPollFd() {
  return answerFd;
}
// The answer to a frame brings the key that ends the wait.
void keyAfterAnswer() {
  uint64_t count = 0;
  if (read(answerFd, &count, sizeof count) == sizeof count) {
    machine::detail::keyboardPushKey('\r');
  }
}
constexpr display::DisplayOps kSlowTerminal{.showsMessages = true,
                                            .showsPlanes = true,
                                            .takesKeys = true,
                                            .present = presentAndAnswer,
                                            .busy = stillWriting,
                                            .pollFd = answerPollFd,
                                            .pump = keyAfterAnswer};
int deadlineFd = -1;
void onDeadline(int) {
  const char key = 'x';
  (void)!write(deadlineFd, &key, 1);
}

// While a key is awaited on the virtual clock, a frame that a display still
// writing the last one could not take is drawn once it can, not after the
// next key: the screen left standing is whole.
TEST_F(DisplayRows, AFrameADisplayCouldNotTakeIsDrawnWhileAKeyIsAwaited) {
  answerFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(answerFd, 0);
  framesBefore = 1'000'000;
  prepareShowing(&kSlowTerminal);
  presents = 0;
  busyLeft = 0;
  ++machine::planes().plane[0][0];
  machine::planeLinesChanged(0, 1);
  display::presentIfDue();  // the first frame
  ASSERT_EQ(presents, 1);
  framesBefore = presents;
  busyLeft = 3;
  ++machine::planes().plane[0][0];
  machine::planeLinesChanged(0, 1);
  // Only to fail: a key typed ten seconds on ends a wait that never draws.
  deadlineFd = keys_[1];
  struct sigaction action {};
  action.sa_handler = onDeadline;
  struct sigaction previous {};
  sigaction(SIGALRM, &action, &previous);
  alarm(10);
  machine::waitForInput();
  alarm(0);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_EQ(presents, framesBefore + 1);
  EXPECT_EQ(machine::readKey(), '\r');
  close(answerFd);
}

}  // namespace
