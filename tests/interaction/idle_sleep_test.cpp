// Sleeping through idle sweeps changes nothing a user sees: the kaleidoscope
// draws and erases exactly what a loop that makes every pass draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/displays/devices.h"
#include "machine/machine.h"
#include "song/song_playback.h"
#include "support/capture_fixture.h"
#include "support/display_row.h"
#include "support/smf.h"
#include "visual/visualizer.h"

namespace {

using testsupport::TrackBuilder;

// What a display that shows the planes saw of a play: the planes each time
// they looked different from the main line's step before, as a hash, and how
// many steps it looked at; and the trail the play left, every point it
// plotted there since the ring last went round.
struct Watched {
  std::vector<uint64_t> shown;
  std::size_t steps = 0;
  std::vector<visual::TrailPoint> trail;
  int16_t trailEnd = 0;
  int16_t trailLength = 0;
};

Watched* watched = nullptr;
machine::GraphicsPlanes lastSeen;

uint64_t hashOf(const machine::GraphicsPlanes& planes) {
  uint64_t hash = 14695981039346656037u;
  const auto* bytes = &planes.plane[0][0];
  for (std::size_t i = 0; i < sizeof planes.plane; i += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    hash = (hash ^ word) * 1099511628211u;
  }
  return hash;
}

bool sameTrail(const Watched& a, const Watched& b) {
  return a.trailEnd == b.trailEnd && a.trailLength == b.trailLength &&
         std::equal(
             a.trail.begin(), a.trail.end(), b.trail.begin(), b.trail.end(),
             [](visual::TrailPoint p, visual::TrailPoint q) { return p.x == q.x && p.y == q.y; });
}

// The display's pump comes between the main line's steps: each looks at the
// planes the step before left.
void lookAtPlanes() {
  ++watched->steps;
  const machine::GraphicsPlanes& planes = machine::planes();
  if (std::memcmp(planes.plane, lastSeen.plane, sizeof planes.plane) == 0) return;
  std::memcpy(lastSeen.plane, planes.plane, sizeof planes.plane);
  watched->shown.push_back(hashOf(planes));
}

constexpr machine::display::DisplayOps kPlaneWatcher{.showsPlanes = true, .pump = lookAtPlanes};

class IdleSleep : public testsupport::CaptureFixture {
 protected:
  Watched playWatched(const std::string& path, bool sleep, bool hold = false) {
    TearDown();
    SetUp();
    machine::Config config = captureConfig();
    config.everyPass = !sleep;
    config.holdPasses = hold;
    config.displayDevice = testsupport::displayRow(&kPlaneWatcher);
    prepareWith(config);
    Watched seen;
    watched = &seen;
    std::memset(lastSeen.plane, 0, sizeof lastSeen.plane);
    EXPECT_EQ(song::playSong(path.c_str(), "S.MID", 1, 1), common::kOutcomeNext);
    lookAtPlanes();  // what the song left
    seen.trail.assign(visual::trailRing(), visual::trailRing() + visual::kTrailCapacity);
    seen.trailEnd = visual::trailWritePosition();
    seen.trailLength = visual::trailLength();
    watched = nullptr;
    return seen;
  }
};

TEST_F(IdleSleep, SleepingLoopDrawsWhatTheBusyLoopDraws) {
  // Chords that rise, fade, are released and retriggered on three channels,
  // with volume, expression and pitch bend moving the points.
  TrackBuilder melody;
  melody.event(0, {0xC0, 40}).event(0, {0xB0, 0x07, 90});
  for (int i = 0; i < 12; ++i) {
    const auto note = static_cast<uint8_t>(60 + (i * 5) % 17);
    melody.event(i == 0 ? 0 : 20, {0x90, note, static_cast<uint8_t>(40 + i * 7)})
        .event(10, {0xE0, 0x00, static_cast<uint8_t>(0x30 + i * 3)})
        .event(30, {0x80, note, 0x40});
  }
  TrackBuilder bass;
  bass.event(0, {0xC1, 33});
  for (int i = 0; i < 6; ++i) {
    bass.event(i == 0 ? 5 : 50, {0x91, static_cast<uint8_t>(36 + i), 100})
        .event(70, {0xB1, 0x0B, static_cast<uint8_t>(127 - i * 15)});
  }
  TrackBuilder drums;
  for (int i = 0; i < 20; ++i)
    drums.event(i == 0 ? 0 : 24, {0x99, static_cast<uint8_t>(36 + i % 5), 110});
  dir_.write("s.mid", testsupport::song(1, 96, {melody.end(), bass.end(), drums.end(200)}));
  const std::string path = dir_.file("s.mid");

  const Watched busy = playWatched(path, false);
  const Watched sleeping = playWatched(path, true);
  EXPECT_GT(busy.shown.size(), 100u);
  ASSERT_EQ(sleeping.shown.size(), busy.shown.size());
  EXPECT_TRUE(sleeping.shown == busy.shown);
  EXPECT_TRUE(sameTrail(sleeping, busy));
  // Sleeping through the decay passes to just before each event, as the
  // real clock does, and running them after the wake-up draws the same. The
  // passes run after a wake-up are drawn into the frame of that wake-up: the
  // display sees fewer of the pictures between, never another one.
  const Watched held = playWatched(path, true, true);
  EXPECT_LT(held.shown.size(), busy.shown.size());
  auto next = busy.shown.begin();
  for (const uint64_t picture : held.shown) {
    next = std::find(next, busy.shown.end(), picture);
    ASSERT_NE(next, busy.shown.end()) << "a picture the busy loop never showed, or out of order";
  }
  EXPECT_EQ(held.shown.back(), busy.shown.back());
  EXPECT_TRUE(sameTrail(held, busy));
}

}  // namespace

// Once the notes have died and the trail is gone, a long rest sleeps through
// to its end: the decay passes inside it no longer wake the wait to erase the
// same point again, nor run one by one over an empty note list.
TEST_F(IdleSleep, LongRestAfterTheNotesDiedSleepsToItsEnd) {
  struct Case {
    uint16_t division;
    uint32_t rest;
    size_t mostSteps;
  };
  const Case cases[] = {
      {96, 20000, 1000},         // 3,333 decay passes of 6 ticks in the rest
      {16, 0x0FFFFFFF, 1000},    // the longest delta, passes of 1 tick
      {1920, 0x0FFFFFFF, 1000},  // the longest delta, passes of 120 ticks
      {16, 0xFFFFFF00, 1000},    // five delta bytes: four billion passes
  };
  machine::GraphicsPlanes empty;
  std::memset(empty.plane, 0, sizeof empty.plane);
  for (const Case& c : cases) {
    TrackBuilder track;
    track.event(0, {0x90, 60, 100}).event(10, {0x80, 60, 0}).event(c.rest, {0x90, 62, 100});
    dir_.write("rest.mid", testsupport::song(0, c.division, {track.end(10)}));
    const Watched seen = playWatched(dir_.file("rest.mid"), true);
    // The first note was drawn and erased again: the planes were empty after it.
    ASSERT_GE(seen.shown.size(), 2u) << c.division << " " << c.rest;
    EXPECT_EQ(std::count(seen.shown.begin(), seen.shown.end(), hashOf(empty)), 1)
        << c.division << " " << c.rest;
    EXPECT_LE(seen.steps, c.mostSteps) << c.division << " " << c.rest;
  }
}

// Between the two loops in a rest after the notes died: the busy loop erases
// the same, already erased point once more at every decay pass, the sleeping
// loop once. Everything else is the same, so every pixel is too.
TEST_F(IdleSleep, ARestAfterTheNotesDiedOnlySavesRepeatsOfOneErase) {
  TrackBuilder track;
  track.event(0, {0x90, 60, 100}).event(30, {0x91, 67, 90}).event(40, {0x80, 60, 0});
  track.event(20, {0x81, 67, 0}).event(3000, {0x90, 64, 110}).event(40, {0x80, 64, 0});
  dir_.write("rest.mid", testsupport::song(0, 96, {track.end(200)}));
  const std::string path = dir_.file("rest.mid");
  const Watched busy = playWatched(path, false);
  const Watched sleeping = playWatched(path, true);
  EXPECT_GT(busy.steps, sleeping.steps);
  EXPECT_TRUE(busy.shown == sleeping.shown);
  EXPECT_TRUE(sameTrail(busy, sleeping));
}
