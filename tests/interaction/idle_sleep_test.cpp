// Sleeping through idle sweeps changes nothing a user sees: the kaleidoscope
// draws and erases exactly what a loop that makes every pass draws.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "song/song_playback.h"
#include "support/capture_fixture.h"
#include "support/smf.h"
#include "visual/graphics.h"
#include "visual/note_list.h"
#include "visual/test_hooks.h"
#include "visual/visualizer.h"

namespace {

using testsupport::TrackBuilder;
using Operation = std::tuple<bool, int, int, int>;

std::vector<Operation>* recording = nullptr;
void record(bool plot, int x, int y, int colour) {
  recording->emplace_back(plot, x, y, colour);
}

class IdleSleep : public testsupport::CaptureFixture {
 protected:
  std::vector<Operation> playRecorded(const std::string& path, bool sleep, bool hold = false) {
    TearDown();
    SetUp();
    machine::Config config = captureConfig();
    config.everyPass = !sleep;
    config.holdPasses = hold;
    prepareWith(config);
    std::vector<Operation> operations;
    recording = &operations;
    visual::spriteTraceForTest = record;
    EXPECT_EQ(song::playSong(path.c_str(), "S.MID", 1, 1), common::kOutcomeNext);
    visual::spriteTraceForTest = nullptr;
    recording = nullptr;
    return operations;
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

  const auto busy = playRecorded(path, false);
  const auto sleeping = playRecorded(path, true);
  EXPECT_GT(busy.size(), 500u);
  ASSERT_EQ(sleeping.size(), busy.size());
  EXPECT_TRUE(sleeping == busy);
  // Sleeping through the decay passes to just before each event, as the
  // real clock does, and running them after the wake-up draws the same.
  const auto held = playRecorded(path, true, true);
  ASSERT_EQ(held.size(), busy.size());
  EXPECT_TRUE(held == busy);
}

}  // namespace

// Once the notes have died and the trail is gone, a long rest sleeps through
// to its end: the decay passes inside it no longer wake the wait to erase the
// same point again, nor run one by one over an empty note list.
TEST_F(IdleSleep, LongRestAfterTheNotesDiedSleepsToItsEnd) {
  struct Case {
    uint16_t division;
    uint32_t rest;
    size_t mostOperations;
  };
  const Case cases[] = {
      {96, 20000, 1000},         // 3,333 decay passes of 6 ticks in the rest
      {16, 0x0FFFFFFF, 1000},    // the longest delta, passes of 1 tick
      {1920, 0x0FFFFFFF, 1000},  // the longest delta, passes of 120 ticks
      {16, 0xFFFFFF00, 1000},    // five delta bytes: four billion passes
  };
  for (const Case& c : cases) {
    TrackBuilder track;
    track.event(0, {0x90, 60, 100}).event(10, {0x80, 60, 0}).event(c.rest, {0x90, 62, 100});
    dir_.write("rest.mid", testsupport::song(0, c.division, {track.end(10)}));
    const auto operations = playRecorded(dir_.file("rest.mid"), true);
    size_t erases = 0;
    for (const Operation& operation : operations) erases += std::get<0>(operation) ? 0 : 1;
    EXPECT_GT(erases, 0u) << c.division << " " << c.rest;
    EXPECT_LE(operations.size(), c.mostOperations) << c.division << " " << c.rest;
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
  const auto busy = playRecorded(path, false);
  const auto sleeping = playRecorded(path, true);
  // A run of eight erasures that repeats the eight erasures right before it
  // (an erase of what was just erased changes no pixel).
  const auto withoutRepeatedErases = [](const std::vector<Operation>& operations) {
    std::vector<Operation> kept;
    for (size_t i = 0; i < operations.size();) {
      bool repeat = i + 8 <= operations.size() && kept.size() >= 8;
      for (size_t k = 0; repeat && k < 8; ++k) {
        const Operation& earlier = kept[kept.size() - 8 + k];
        repeat = !std::get<0>(operations[i + k]) && !std::get<0>(earlier) &&
                 operations[i + k] == earlier;
      }
      if (repeat) {
        i += 8;
      } else {
        kept.push_back(operations[i++]);
      }
    }
    return kept;
  };
  EXPECT_GT(busy.size(), sleeping.size());
  EXPECT_TRUE(withoutRepeatedErases(busy) == withoutRepeatedErases(sleeping));
}
