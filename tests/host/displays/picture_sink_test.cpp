// A picture sink beside the display takes frame n as the virtual clock
// leaves a time at or before n's for one past it: the screen after
// everything at times up to n's, one frame for each frame time passed.
#include <gtest/gtest.h>

#include <vector>

#include "host/displays/devices.h"
#include "machine/machine_fixture.h"
#include "machine/machine_internal.h"

namespace {

namespace display = machine::display;

struct Taken {
  uint64_t clockNs;  // the clock's time as the frame was taken
  bool same;
  uint8_t firstPlaneByte;
};
std::vector<Taken> taken;
bool takeFrame(const display::ScreenView& view, bool same) {
  taken.push_back({machine::nowNs(), same, view.planes->plane[0][0]});
  return true;
}
constexpr display::PictureSink kSixty{
    .showsPlanes = true, .framesPerSecond = 60, .take = takeFrame};
constexpr display::PictureSink kUnseen{.framesPerSecond = 60, .take = takeFrame};

class PictureSink : public machine_test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    prepareVirtual();
    display::setPictureSink(&kSixty);
    taken.clear();
  }
};

constexpr uint64_t kFrame3Ns = 50'000'000;  // 3/60 s, the first frame time in whole nanoseconds

TEST_F(PictureSink, TakesEachFrameAsTheClockLeavesItsTime) {
  struct Move {
    uint64_t toNs;
    std::vector<uint64_t> takenAtNs;  // the clock's time at each frame taken on the way
  };
  struct Case {
    const char* what;
    std::vector<Move> moves;
  };
  const Case cases[] = {
      {"the first move takes frame 0", {{1, {0}}}},
      {"a move up to a frame's time takes the frames before it only",
       {{kFrame3Ns, {0, 0, 0}}, {kFrame3Ns + 1, {kFrame3Ns}}}},
      {"a move just past frame 1's time takes it", {{16'666'666, {0}}, {16'666'667, {16'666'666}}}},
      {"small steps take each frame once",
       {{10'000'000, {0}},
        {20'000'000, {10'000'000}},
        {30'000'000, {}},
        {40'000'000, {30'000'000}},
        {45'000'000, {}},
        {kFrame3Ns, {}}}},
      {"a leap takes every frame it passes from where it left",
       {{2, {0}}, {1'000'000'000, std::vector<uint64_t>(59, 2)}}},
      {"a move backwards takes nothing", {{kFrame3Ns, {0, 0, 0}}, {10, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    for (const Move& move : c.moves) {
      taken.clear();
      machine::detail::advanceVirtualClock(move.toNs);
      ASSERT_EQ(taken.size(), move.takenAtNs.size()) << "to " << move.toNs;
      for (std::size_t i = 0; i < taken.size(); ++i) {
        EXPECT_EQ(taken[i].clockNs, move.takenAtNs[i]) << "to " << move.toNs << ", frame " << i;
        EXPECT_EQ(taken[i].same, i > 0) << "to " << move.toNs << ", frame " << i;
      }
    }
  }
}

// A change made at a frame's own time is in that frame.
TEST_F(PictureSink, AFrameShowsTheChangesMadeAtItsTime) {
  machine::detail::advanceVirtualClock(kFrame3Ns);
  machine::planes().plane[0][0] = 0x5A;
  machine::planeLinesChanged(0, 1);
  machine::detail::advanceVirtualClock(kFrame3Ns + 1);
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken[2].firstPlaneByte, 0);
  EXPECT_EQ(taken[3].firstPlaneByte, 0x5A);
}

// The planes are worked out for a sink that shows them, with display none.
TEST_F(PictureSink, ItsRowSaysWhetherThePlanesAreShown) {
  EXPECT_TRUE(machine::planesShown());
  display::setPictureSink(&kUnseen);
  EXPECT_FALSE(machine::planesShown());
  display::setPictureSink(&kSixty);
  display::reset();
  EXPECT_FALSE(machine::planesShown());
}

// Once the program is ending, a leap over days of silence takes nothing.
TEST_F(PictureSink, TakesNothingOnceTheProgramIsEnding) {
  machine::detail::advanceVirtualClock(1);
  ASSERT_EQ(taken.size(), 1u);
  machine::detail::reportOutputFailure("pc98play: test output: gone");
  machine::detail::advanceVirtualClock(86'400'000'000'000);
  EXPECT_EQ(taken.size(), 1u);
}

}  // namespace
