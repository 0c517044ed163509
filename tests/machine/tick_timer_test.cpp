// Tick timing on the virtual clock: exact tick times, tempo changes that keep
// the tick in progress, decay passes and the idle-visit counter.
#include <vector>

#include "machine/machine_internal.h"
#include "machine/machine_fixture.h"

namespace machine_test {
namespace {

constexpr uint64_t kNsPerMinute = 60'000'000'000ull;

uint64_t ceilDiv(uint64_t a, uint64_t b) {
  return (a + b - 1) / b;
}

using TickTimer = MachineTest;

TEST_F(TickTimer, TicksFallAtTheExactTimeOfTheirTempo) {
  prepareVirtual();
  machine::startTickTimer();
  ASSERT_EQ(machine::setTimerPeriod(57'600), 0);  // division 480 at 120 BPM
  for (uint32_t tick : {1u, 2u, 3u, 7u, 480u, 481u, 1000u, 57'601u, 1'000'000u}) {
    machine::waitForTickOrInput(tick);
    EXPECT_EQ(machine::nowNs(), ceilDiv(tick * kNsPerMinute, 57'600)) << "tick " << tick;
    EXPECT_EQ(machine::readTickCount(), tick);
  }
}

// A period that is no whole number of ticks a minute: 90 BPM stored as
// 666,667 us a beat at division 96 (one tick: 666,667,000 / 96 ns).
TEST_F(TickTimer, AFractionalPeriodKeepsEveryTickExact) {
  prepareVirtual();
  machine::startTickTimer();
  ASSERT_EQ(machine::setTimerPeriod(machine::TickPeriod{666'667'000, 96}), 0);
  for (uint32_t tick : {1u, 2u, 95u, 96u, 97u, 2'880u, 1'000'003u}) {
    machine::waitForTickOrInput(tick);
    EXPECT_EQ(machine::nowNs(), ceilDiv(uint64_t{tick} * 666'667'000, 96)) << "tick " << tick;
  }
  // From tick 1,000,003 on, 10 ms ticks: the tick in progress had begun
  // when it was due, so the next falls 10 ms after that.
  const uint64_t due = ceilDiv(uint64_t{1'000'003} * 666'667'000, 96);
  const long double passed = (due - 1'000'003 * 666'667'000.0L / 96) / (666'667'000.0L / 96);
  ASSERT_EQ(machine::setTimerPeriod(machine::TickPeriod{1'000'000'000, 100}), 0);
  machine::waitForTickOrInput(1'000'004);
  EXPECT_NEAR(static_cast<long double>(machine::nowNs()), due + 10e6L * (1 - passed), 1.0L);
  EXPECT_EQ(machine::setTimerPeriod(machine::TickPeriod{0, 100}), -1);
}

TEST_F(TickTimer, StartsAtOneHundredTicksASecondCountedFromTheStart) {
  prepareVirtual();
  machine::startTickTimer();
  machine::waitForTickOrInput(250);  // 2.5 s at 100 ticks a second
  ASSERT_EQ(machine::nowNs(), 2'500'000'000u);
  machine::stopTickTimer();
  machine::startTickTimer();  // a new song starts from 0, at 100 ticks a second again
  EXPECT_EQ(machine::readTickCount(), 0u);
  machine::waitForTickOrInput(1);
  EXPECT_EQ(machine::nowNs(), 2'510'000'000u);
}

TEST_F(TickTimer, ATempoChangeKeepsTheFractionOfTheTickInProgress) {
  prepareVirtual();
  machine::startTickTimer();
  // 37.5 ns ticks: tick 1 falls at 38 ns, when 1/75 of tick 2 has already passed.
  machine::setTimerPeriod(1'600'000'000);
  machine::waitForTickOrInput(1);
  ASSERT_EQ(machine::nowNs(), 38u);
  machine::setTimerPeriod(6000);  // 10 ms ticks from here
  machine::waitForTickOrInput(2);
  EXPECT_EQ(machine::nowNs(), 38u + ceilDiv(10'000'000u * 74, 75));
  machine::waitForTickOrInput(3);
  EXPECT_EQ(machine::nowNs(), 38u + ceilDiv(10'000'000u * 74, 75) + 10'000'000u);
}

// A tempo event handled 300 us after its tick: the ticks after it still fall
// where the tempo map puts them, whether the tempo slows down or speeds up.
TEST_F(TickTimer, ATempoEventHandledLateMovesNothingAfterIt) {
  prepareVirtual();
  for (const uint64_t ticksPerMinute : {48'000u, 96'000u}) {  // from 150 to 100 or 200 BPM
    machine::startTickTimer();
    const uint64_t start = machine::nowNs();
    machine::setTimerPeriod(72'000);  // division 480 at 150 BPM
    machine::waitForTickOrInput(100);
    machine::detail::advanceVirtualClock(machine::nowNs() + 300'000);
    ASSERT_EQ(machine::setTimerPeriodFromTick(static_cast<uint32_t>(ticksPerMinute), 100), 0);
    machine::waitForTickOrInput(200);
    // 100 ticks at each tempo, summed exactly, rounded up to whole ns (the
    // tick the event stands on begins at a whole ns, hence the 1 ns).
    const uint64_t ideal =
        ceilDiv(100 * kNsPerMinute * (ticksPerMinute + 72'000), 72'000 * ticksPerMinute);
    EXPECT_NEAR(static_cast<double>(machine::nowNs() - start), static_cast<double>(ideal), 1.0)
        << ticksPerMinute;
    machine::stopTickTimer();
  }
}

TEST_F(TickTimer, ATempoMapAddsUpWithoutDrift) {
  prepareVirtual();
  struct Segment {
    uint32_t ticksPerMinute;
    uint32_t ticks;
  };
  const Segment tempoMap[] = {{57'600, 480},   {28'800, 960}, {96'000, 100},    {7, 3},
                              {172'801, 1000}, {11'520, 77},  {4'000'000, 5000}};
  machine::startTickTimer();
  uint32_t tick = 0;
  long double ideal = 0;
  for (const Segment& segment : tempoMap) {
    machine::setTimerPeriod(segment.ticksPerMinute);
    tick += segment.ticks;
    machine::waitForTickOrInput(tick);
    ideal += static_cast<long double>(segment.ticks) * kNsPerMinute / segment.ticksPerMinute;
  }
  EXPECT_EQ(machine::readTickCount(), tick);
  EXPECT_NEAR(static_cast<long double>(machine::nowNs()), ideal, 1000.0L);
}

TEST_F(TickTimer, ReachedTicksReturnAtOnceComparedUnsigned) {
  prepareVirtual();
  machine::startTickTimer();
  machine::waitForTickOrInput(5);
  const uint64_t at = machine::nowNs();
  for (uint32_t tick : {0u, 4u, 5u}) {
    machine::waitForTickOrInput(tick);
    EXPECT_EQ(machine::nowNs(), at) << "tick " << tick;
  }
  machine::waitForTickOrInput(6);
  EXPECT_EQ(machine::readTickCount(), 6u);
}

TEST_F(TickTimer, AKeyEndsTheSleepWithoutMovingTheClock) {
  prepareVirtual();
  machine::startTickTimer();
  machine::waitForTickOrInput(10);
  typeKeys("q");
  machine::waitForTickOrInput(1000);
  EXPECT_EQ(machine::nowNs(), 100'000'000u);
  EXPECT_EQ(machine::readKey(), 'q');
  machine::waitForTickOrInput(1000);
  EXPECT_EQ(machine::readTickCount(), 1000u);
}

// Records the TickCounter at every decay pass.
std::vector<uint32_t> passTicks;
void recordPass() {
  passTicks.push_back(machine::readTickCount());
}

class DecayPass : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    passTicks.clear();
    machine::setDecayPassHandler(recordPass);
  }
};

TEST_F(DecayPass, RunsOncePerPeriodInOrderFirstThreeTicksAfterTheFirstStart) {
  prepareVirtual();
  machine::computeDecayPeriod(480);  // every 30 ticks
  ASSERT_EQ(machine::decayPeriod(), 30);
  machine::startTickTimer();
  machine::waitForTickOrInput(100);  // one jump of the clock over several passes
  EXPECT_EQ(passTicks, (std::vector<uint32_t>{3, 33, 63, 93}));
}

TEST_F(DecayPass, TheCountdownCarriesIntoTheNextSong) {
  prepareVirtual();
  machine::computeDecayPeriod(480);
  machine::startTickTimer();
  machine::waitForTickOrInput(100);  // passes at 3 ... 93; 23 ticks left at the stop
  machine::stopTickTimer();
  passTicks.clear();
  machine::startTickTimer();
  machine::waitForTickOrInput(60);
  EXPECT_EQ(passTicks, (std::vector<uint32_t>{23, 53}));
}

TEST_F(DecayPass, ANewPeriodTakesEffectAtTheNextReload) {
  prepareVirtual();
  machine::computeDecayPeriod(480);
  machine::startTickTimer();
  machine::waitForTickOrInput(10);
  machine::computeDecayPeriod(96);  // every 6 ticks, after the pass due at 33
  machine::waitForTickOrInput(50);
  EXPECT_EQ(passTicks, (std::vector<uint32_t>{3, 33, 39, 45}));
}

TEST_F(DecayPass, APassBeyondTheLimitWaitsAndTheTicksStopJustBeforeIt) {
  prepareVirtual();
  machine::computeDecayPeriod(480);  // passes at 3, 33, 63, 93
  machine::startTickTimer();
  machine::detail::limitPassesTo(33);
  machine::detail::advanceVirtualClock(1'000'000'000);  // tick 100 is due
  EXPECT_EQ(machine::readTickCount(), 62u);
  EXPECT_EQ(passTicks, (std::vector<uint32_t>{3, 33}));
  EXPECT_EQ(machine::nextDecayPassTick(), 63u);
  machine::detail::limitPassesTo(63);
  EXPECT_EQ(machine::readTickCount(), 92u);
  EXPECT_EQ(passTicks, (std::vector<uint32_t>{3, 33, 63}));
  machine::detail::releasePasses();
  EXPECT_EQ(machine::readTickCount(), 100u);
  EXPECT_EQ(passTicks, (std::vector<uint32_t>{3, 33, 63, 93}));
}

TEST_F(DecayPass, APassHeldBackWithNoHandlerStillWaitsToResetTheIdleVisits) {
  prepareVirtual();
  machine::setDecayPassHandler(nullptr);
  machine::computeDecayPeriod(480);
  machine::startTickTimer();
  machine::detail::limitPassesTo(33);
  machine::detail::advanceVirtualClock(1'000'000'000);
  EXPECT_EQ(machine::readTickCount(), 62u);
  EXPECT_EQ(machine::takeIdleVisit(), 0);  // counted from the pass at 33
  EXPECT_EQ(machine::takeIdleVisit(), 1);
  machine::detail::limitPassesTo(63);
  EXPECT_EQ(machine::takeIdleVisit(), 0);
  EXPECT_EQ(machine::readTickCount(), 92u);
  machine::detail::releasePasses();
  EXPECT_EQ(machine::readTickCount(), 100u);
  EXPECT_EQ(machine::nextDecayPassTick(), 123u);
}

TEST_F(DecayPass, NoTicksComeWhileTheTimerIsStopped) {
  prepareVirtual();
  machine::stopTickTimer();  // before any start: nothing happens
  EXPECT_FALSE(machine::tickTimerStarted());
  machine::startTickTimer();
  machine::waitForTickOrInput(2);
  machine::stopTickTimer();
  machine::stopTickTimer();
  EXPECT_FALSE(machine::tickTimerStarted());
  typeKeys("x");
  machine::waitForTickOrInput(50);  // only the key can end this sleep
  EXPECT_EQ(machine::readTickCount(), 2u);
  EXPECT_TRUE(passTicks.empty());
}

TEST_F(DecayPass, EveryPassResetsTheIdleVisitCounter) {
  prepareVirtual();
  machine::startTickTimer();
  EXPECT_EQ(machine::takeIdleVisit(), 0);
  EXPECT_EQ(machine::takeIdleVisit(), 1);
  EXPECT_EQ(machine::takeIdleVisit(), 2);
  machine::waitForTickOrInput(2);
  EXPECT_EQ(machine::takeIdleVisit(), 3);
  machine::waitForTickOrInput(3);  // first pass
  EXPECT_EQ(machine::takeIdleVisit(), 0);
  EXPECT_EQ(machine::takeIdleVisit(), 1);
}

TEST(ComputeDecayPeriod, KeepsThePeriodWithinOneTo120ByMovingTheOffset) {
  struct Case {
    int16_t division, offset, period, offsetAfter;
  };
  const Case cases[] = {
      {15, 0, 1, -1},  {3840, 0, 120, 120}, {96, -10, 16, -10}, {96, 6, 1, 5},
      {480, 0, 30, 0}, {1920, 0, 120, 0},   {1936, 0, 120, 1},  {0, 0, 1, -1},
  };
  for (const Case& c : cases) {
    common::visualSettings.periodOffset = c.offset;
    machine::computeDecayPeriod(c.division);
    EXPECT_EQ(machine::decayPeriod(), c.period) << "division " << c.division;
    EXPECT_EQ(common::visualSettings.periodOffset, c.offsetAfter) << "division " << c.division;
  }
  testsupport::resetPlayerState();
}

}  // namespace
}  // namespace machine_test
