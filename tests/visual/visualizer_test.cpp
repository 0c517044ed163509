// The kaleidoscope: points from note records, the eight mirror copies, the
// trail ring and its growth and shrinking.
#include <cstring>
#include <functional>
#include <vector>

#include "visual_fixture.h"

namespace visual_test {
namespace {

using Visualizer = VisualFixture;

// A record at pool index 0 with level 100, seen by two decay passes.
void levelHundred(int channel, uint8_t note) {
  visual::noteOn(channel, note, 100);  // level 88, target 100
  visual::decayPass();                 // 99
  visual::decayPass();                 // 100, settled
  ASSERT_EQ(visual::notePool()[0].level, 100);
}

visual::TrailPoint lastPlotted() {
  const int at =
      (visual::trailWritePosition() + visual::kTrailCapacity - 1) % visual::kTrailCapacity;
  return visual::trailRing()[at];
}

TEST_F(Visualizer, WorkedExampleDrawsEightMirroredCopies) {
  visual::initNotePool();
  levelHundred(0, 60);
  visual::visualStep(1);
  EXPECT_TRUE(visual::visualStepChanged());
  EXPECT_EQ(visual::trailWritePosition(), 1);
  EXPECT_EQ(visual::trailRing()[0].x, 120);
  EXPECT_EQ(visual::trailRing()[0].y, 51);
  EXPECT_EQ(visual::notePool()[0].lastX, 120);
  EXPECT_EQ(visual::notePool()[0].lastY, 51);
  const std::pair<int, int> positions[] = {{438, 249}, {198, 249}, {438, 147}, {198, 147},
                                           {369, 318}, {267, 318}, {369, 78},  {267, 78}};
  for (auto [x, y] : positions) {
    EXPECT_TRUE(blockHasColour(x, y, 1)) << x << "," << y;  // program 0: colour 1
  }
  EXPECT_EQ(paintedPixels(), 8 * 9);
}

TEST_F(Visualizer, ADrawingVisitErasesTheOldestTrailPointAndKeepsTheLength) {
  visual::plotTrailPoint(10, 150, 4);  // oldest of a trail of 2
  visual::plotTrailPoint(20, 150, 4);
  visual::setTrailLength(2);
  visual::initNotePool();
  levelHundred(0, 60);
  visual::visualStep(1);
  EXPECT_TRUE(blockHasColour(328, 348, 0));
  EXPECT_TRUE(blockHasColour(338, 348, 4));
  EXPECT_TRUE(blockHasColour(438, 249, 1));
  EXPECT_EQ(visual::trailLength(), 2);
  EXPECT_EQ(visual::trailWritePosition(), 3);
}

TEST_F(Visualizer, PointFollowsChannelPitchBendAndLoudness) {
  struct Case {
    int channel;
    uint8_t note;
    int16_t bend;
    uint8_t volume;
    int u;
    int v;
  };
  const Case cases[] = {
      {0, 60, 0, 100, 120, 51},    {0, 20, 0, 100, 120, -21}, {0, 60, -8192, 100, 120, 21},
      {0, 60, 8191, 100, 120, 80}, {3, 60, 0, 100, 117, 54},  {15, 127, 0, 100, 105, 193},
      {0, 60, 0, 50, 59, 25},
  };
  for (const Case& c : cases) {
    visual::resetVisualState();
    common::channels[c.channel].pitchBend = c.bend;
    common::channels[c.channel].volume = c.volume;
    visual::initNotePool();
    levelHundred(c.channel, c.note);
    visual::visualStep(1);
    EXPECT_EQ(lastPlotted().x, c.u) << "ch " << c.channel << " note " << int{c.note};
    EXPECT_EQ(lastPlotted().y, c.v) << "ch " << c.channel << " note " << int{c.note};
    common::channels[c.channel].pitchBend = 0;
    common::channels[c.channel].volume = 100;
  }
}

TEST_F(Visualizer, ColourComesFromTheProgramOrTheDrumNote) {
  visual::initNotePool();
  common::channels[9].isDrum = 1;
  common::visualSettings.drumColourMap[38] = 9;
  common::channels[4].program = 8;  // colour 2 by default
  visual::noteOn(9, 38, 100);
  visual::noteOn(4, 60, 100);
  visual::decayPass();
  visual::visualStep(2);  // record 0: the drum note
  const visual::TrailPoint drum = lastPlotted();
  EXPECT_TRUE(blockHasColour(318 + drum.x, 198 + drum.y, 9));
  visual::visualStep(2);
  const visual::TrailPoint melodic = lastPlotted();
  EXPECT_TRUE(blockHasColour(318 + melodic.x, 198 + melodic.y, 2));
}

TEST_F(Visualizer, AnUnmovedPointIsNotDrawnAgain) {
  common::visualSettings.notePoolSize = 4;
  visual::initNotePool();
  for (uint8_t note = 50; note < 54; ++note) visual::noteOn(1, note, 64);
  visual::decayPass();
  for (int step = 1; step <= 4; ++step) {
    EXPECT_EQ(visual::visualStep(4), step == 4) << "step " << step;
    EXPECT_TRUE(visual::visualStepChanged());
  }
  EXPECT_EQ(visual::trailWritePosition(), 4);
  static machine::GraphicsPlanes before;
  std::memcpy(&before, &machine::planes(), sizeof before);
  for (int step = 1; step <= 4; ++step) {
    visual::visualStep(4);
    EXPECT_FALSE(visual::visualStepChanged()) << "step " << step;
  }
  EXPECT_EQ(visual::trailWritePosition(), 4);
  EXPECT_EQ(std::memcmp(&before, &machine::planes(), sizeof before), 0);
  visual::decayPass();  // the levels move on: drawn again
  visual::visualStep(4);
  EXPECT_TRUE(visual::visualStepChanged());
  EXPECT_EQ(visual::trailWritePosition(), 5);
}

TEST_F(Visualizer, NewRecordsMakeIdleVisitsAndAZeroPointIsNotDrawn) {
  common::visualSettings.notePoolSize = 4;
  visual::initNotePool();
  common::channels[0].volume = 0;  // V 0: the point of channel 0 is (0, 0)
  visual::noteOn(0, 60, 100);
  visual::visualStep(1);  // not yet seen by a decay pass: the idle rule grows the trail
  EXPECT_EQ(visual::trailLength(), 3);
  EXPECT_EQ(visual::trailWritePosition(), 0);
  visual::decayPass();
  for (int step = 1; step < 4; ++step) visual::visualStep(1);  // the free records
  ASSERT_EQ(visual::visualCursor(), 0);
  const int16_t trail = visual::trailLength();
  visual::visualStep(1);  // a drawing visit whose first point is (0, 0)
  EXPECT_FALSE(visual::visualStepChanged());
  EXPECT_EQ(visual::trailWritePosition(), 0);
  EXPECT_EQ(visual::trailLength(), trail);
}

TEST_F(Visualizer, FirstIdleVisitRaisesTheTrailWithoutDrawing) {
  common::visualSettings.trailGain = 3;
  visual::initNotePool();
  for (uint8_t note = 60; note < 65; ++note) visual::noteOn(0, note, 100);
  visual::setTrailLength(4);
  visual::visualStep(5);  // record 0 has not been seen by a decay pass yet
  EXPECT_EQ(visual::trailLength(), 15);
  EXPECT_TRUE(visual::visualStepChanged());
  EXPECT_EQ(visual::trailWritePosition(), 0);
  EXPECT_EQ(paintedPixels(), 0);
  visual::visualStep(5);  // at its target: the next idle visit shrinks it
  EXPECT_EQ(visual::trailLength(), 14);
}

TEST_F(Visualizer, AnEmptyWaitShrinksTheTrailOnePointPerDecayPeriod) {
  visual::initNotePool();
  for (int i = 0; i < 10; ++i) visual::plotTrailPoint(static_cast<int16_t>(20 + 10 * i), 0, 7);
  visual::setTrailLength(10);
  startTicks();
  runPasses(1);
  for (int period = 1; period <= 12; ++period) {
    for (int step = 0; step < 5; ++step) visual::visualStep(0);
    const int expected = period <= 10 ? 10 - period : 0;
    ASSERT_EQ(visual::trailLength(), expected) << "period " << period;
    if (period <= 10) {  // the oldest point went, the others stay
      const int x = 318 + 20 + 10 * (period - 1);
      EXPECT_TRUE(blockHasColour(x, 198, 0)) << "period " << period;
      if (period < 10) {
        EXPECT_TRUE(blockHasColour(x + 10, 198, 7)) << "period " << period;
      }
    }
    visual::visualStep(0);
    EXPECT_FALSE(visual::visualStepChanged());  // the period's budget is spent
    runPasses(1);
  }
}

TEST_F(Visualizer, MirrorCopiesOffScreenAreSkippedOneByOne) {
  visual::plotTrailPoint(200, 10, 6);  // copies 5..8 fall at y 398 and -2
  EXPECT_EQ(paintedPixels(), 4 * 9);
  for (auto [x, y] : {std::pair{518, 208}, {118, 208}, {518, 188}, {118, 188}}) {
    EXPECT_TRUE(blockHasColour(x, y, 6)) << x << "," << y;
  }
  EXPECT_EQ(visual::trailRing()[0].x, 200);
  EXPECT_EQ(visual::trailRing()[0].y, 10);
  EXPECT_EQ(visual::trailWritePosition(), 1);
}

TEST_F(Visualizer, EraseTrailErasesTheTrailOldestFirstAndNothingBefore) {
  for (int i = 0; i < 5; ++i) visual::plotTrailPoint(static_cast<int16_t>(30 * i), 100, 3);
  visual::setTrailLength(4);
  visual::eraseTrail();
  EXPECT_TRUE(blockHasColour(318, 298, 3));  // the fifth point before the write position
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(blockHasColour(318 + 30 * i, 298, 0)) << i;
  EXPECT_EQ(visual::trailLength(), 4);
  EXPECT_EQ(visual::trailWritePosition(), 5);
}

TEST_F(Visualizer, AFullTrailsOldestPointIsTheOneAtTheWritePosition) {
  visual::plotTrailPoint(100, 100, 5);
  for (int i = 1; i < visual::kTrailCapacity; ++i) visual::plotTrailPoint(0, 0, 1);
  ASSERT_EQ(visual::trailWritePosition(), 0);
  ASSERT_TRUE(blockHasColour(418, 298, 5));
  visual::setTrailLength(1500);
  visual::eraseOldestTrailPoint();
  EXPECT_TRUE(blockHasColour(418, 298, 0));
  EXPECT_TRUE(blockHasColour(318, 198, 1));
}

TEST_F(Visualizer, CursorWrapsAtTheSmallerOfSettingAndBuiltPool) {
  visual::initNotePool();  // 100 records
  for (int step = 0; step < 50; ++step) EXPECT_FALSE(visual::visualStep(0));
  ASSERT_EQ(visual::visualCursor(), 50);
  common::visualSettings.notePoolSize = 4;  // the next song's pool
  visual::initNotePool();
  EXPECT_TRUE(visual::visualStep(0));
  EXPECT_EQ(visual::visualCursor(), 0);
  common::visualSettings.notePoolSize = 100;  // a larger setting counts from the next build
  for (int step = 1; step < 4; ++step) EXPECT_FALSE(visual::visualStep(0));
  EXPECT_TRUE(visual::visualStep(0));
}

// Everything of the kaleidoscope but its pixels, after each step of a run.
std::vector<int> kaleidoscopeState(bool stepResult) {
  std::vector<int> state = {stepResult,
                            visual::visualStepChanged(),
                            visual::visualCursor(),
                            visual::trailLength(),
                            visual::trailWritePosition(),
                            visual::activeNoteCount()};
  for (int i = 0; i < visual::kTrailCapacity; ++i) {
    state.push_back(visual::trailRing()[i].x);
    state.push_back(visual::trailRing()[i].y);
  }
  for (int i = 0; i < visual::notePoolBuiltSize(); ++i) {
    const visual::NoteNode& record = visual::notePool()[i];
    state.insert(state.end(), {record.slot != nullptr, record.level, record.envelope, record.note,
                               record.channel, record.ready, record.lastX, record.lastY});
  }
  return state;
}

// Notes on and off, trail changes, passes and steps; the state after every step.
// `prepare` prepares the machine, after it is returned to program start
// (the idle-visit counter too).
std::vector<std::vector<int>> scriptedRun(const std::function<void()>& prepare) {
  machine::finishProgram(0);
  prepare();
  visual::resetVisualState();
  visual::clearPlanes();
  visual::initNotePool();
  visual::setTrailLength(40);
  std::vector<std::vector<int>> states;
  for (int step = 0; step < 600; ++step) {
    if (step % 37 == 0) visual::noteOn(step % 16, static_cast<uint8_t>(40 + step % 50), 100);
    if (step % 53 == 0) visual::noteOff((step - 37) % 16, static_cast<uint8_t>(40 + step % 50));
    if (step == 300) visual::setTrailLength(5);
    if (step % 3 == 0) visual::decayPass();
    states.push_back(kaleidoscopeState(visual::visualStep(visual::activeNoteCount())));
  }
  return states;
}

TEST_F(Visualizer, WithNothingShowingThePlanesTheStateIsKeptAndNoPixelIsWritten) {
  const std::vector<std::vector<int>> drawn = scriptedRun([&] { prepareWith(captureConfig()); });
  ASSERT_TRUE(machine::planesShown());
  ASSERT_GT(paintedPixels(), 0);
  machine::Config none = captureConfig();
  none.displayDevice = nullptr;  // display `none`
  const std::vector<std::vector<int>> undrawn = scriptedRun([&] {
    prepareWith(none);
    ASSERT_FALSE(machine::planesShown());
  });
  EXPECT_EQ(paintedPixels(), 0);
  ASSERT_EQ(drawn.size(), undrawn.size());
  for (std::size_t step = 0; step < drawn.size(); ++step) {
    ASSERT_EQ(drawn[step], undrawn[step]) << "step " << step;
  }
}

// Rounds of notes, passes and three sweeps each, stepped one by one or, when
// `taken`, with every run of quiet steps after a round's first step taken at
// once; the state and the idle-visit counter after every sweep, and which
// sweeps were taken whole (or, stepped, which changed something).
std::vector<std::vector<int>> sweptRun(bool taken, std::vector<bool>& quiet) {
  visual::resetVisualState();
  visual::clearPlanes();
  common::visualSettings.notePoolSize = 16;
  visual::initNotePool();
  visual::setTrailLength(12);
  for (common::ChannelState& channel : common::channels) channel.pitchBend = 0;
  machine::startTickTimer();  // the virtual clock stands still: no pass comes from it
  machine::jumpTickTimer(0);  // the idle visits counted from 0
  std::vector<std::vector<int>> states;
  for (int round = 0; round < 60; ++round) {
    if (round % 4 == 0) visual::noteOn(round % 16, static_cast<uint8_t>(40 + round), 100);
    if (round % 7 == 3) visual::noteOff((round - 3) % 16, static_cast<uint8_t>(37 + round));
    if (round % 5 == 2) common::channels[round % 16].pitchBend = static_cast<int16_t>(round * 300);
    if (round == 30) visual::setTrailLength(2);
    if (round % 2 == 0) visual::decayPass();
    if (round % 9 == 0) machine::jumpTickTimer(0);  // a pass: the idle visits count anew
    const int16_t entryCount = visual::activeNoteCount();
    for (int sweep = 0; sweep < 3; ++sweep) {
      quiet.push_back(false);
      bool wrapped = false;
      bool changed = false;
      bool first = sweep == 0;
      while (!wrapped) {
        const int run = taken && !first ? visual::quietRun(entryCount) : 0;
        first = false;
        if (run > 0) {
          if (run == common::visualSettings.notePoolSize) quiet.back() = true;
          wrapped = visual::visualCursor() == 0;
          continue;
        }
        wrapped = visual::visualStep(entryCount);
        changed = changed || visual::visualStepChanged();
      }
      if (!taken) quiet.back() = changed;  // stepped: whether any step changed something
      std::vector<int> state = kaleidoscopeState(true);
      state.erase(state.begin() + 1);  // whether the last step changed anything
      state.push_back(machine::takeIdleVisits(0));
      const machine::GraphicsPlanes& planes = machine::planes();
      state.insert(state.end(), planes.plane[0], planes.plane[0] + sizeof planes.plane[0]);
      states.push_back(state);
    }
  }
  return states;
}

TEST_F(Visualizer, QuietStepsTakenAtOnceLeaveWhatTheyWouldStepByStep) {
  std::vector<bool> none;
  const std::vector<std::vector<int>> stepped = sweptRun(false, none);
  std::vector<bool> quiet;
  const std::vector<std::vector<int>> taken = sweptRun(true, quiet);
  ASSERT_EQ(stepped.size(), taken.size());
  int atOnce = 0;
  for (std::size_t i = 0; i < stepped.size(); ++i) {
    ASSERT_EQ(stepped[i], taken[i]) << "sweep " << i;
    if (quiet[i]) ++atOnce;
    // Taken at once exactly when none of its steps would have drawn, erased
    // or changed the trail.
    if (i % 3 != 0) {
      EXPECT_EQ(quiet[i], !none[i]) << "sweep " << i;
    }
  }
  EXPECT_GT(atOnce, 20);
  common::visualSettings.notePoolSize = 100;
}

}  // namespace
}  // namespace visual_test
