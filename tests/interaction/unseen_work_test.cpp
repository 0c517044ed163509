// Work nobody sees is not done. With nothing showing the planes the wait loop
// takes no walk of the note pool and draws no sprite: every MIDI byte still
// leaves at the same clock time as when the kaleidoscope is drawn, keys and
// seeks included. On the virtual clock frames come no faster than a viewer
// could see them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/displays/devices.h"
#include "machine/machine_internal.h"
#include "song/song_playback.h"
#include "support/capture_fixture.h"
#include "support/display_row.h"
#include "support/smf.h"
#include "visual/visualizer.h"

namespace {

using testsupport::CapturedByte;

struct Key {
  uint64_t atNs;
  int16_t code;
};

struct Played {
  std::vector<CapturedByte> capture;
  common::PlayOutcome outcome;
  int pointsPlotted;  // where the trail's next point goes: 0 when none was drawn
};

class UnseenWalk : public testsupport::CaptureFixture {
 protected:
  // Plays `path` on the virtual clock, the planes shown or not, with `keys`
  // typed at their clock times.
  Played play(const std::string& path, bool planesShown, const std::vector<Key>& keys) {
    TearDown();
    SetUp();
    machine::Config config = captureConfig();
    if (planesShown) config.displayDevice = testsupport::displayRow(&testsupport::kPlanesOnly);
    std::vector<machine::ScriptedKey> scripted;
    for (const Key& key : keys) scripted.push_back({key.atNs, key.code});
    config.keys = scripted.data();
    config.keyCount = static_cast<int>(scripted.size());
    prepareWith(config);
    Played run;
    run.outcome = song::playSong(path.c_str(), "S.MID", 1, 1);
    run.pointsPlotted = visual::trailWritePosition();
    machine::shutdown();
    run.capture = testsupport::readCapture(capturePath_);
    return run;
  }

  void expectSameCapture(const std::string& path, const std::vector<Key>& keys,
                         bool expectDrawing) {
    const Played seen = play(path, true, keys);
    const Played unseen = play(path, false, keys);
    EXPECT_EQ(seen.outcome, unseen.outcome) << path;
    if (expectDrawing) {
      EXPECT_GT(seen.pointsPlotted, 0) << path;
    }
    EXPECT_EQ(unseen.pointsPlotted, 0) << path;
    ASSERT_EQ(seen.capture.size(), unseen.capture.size()) << path;
    for (std::size_t i = 0; i < seen.capture.size(); ++i) {
      ASSERT_EQ(seen.capture[i].microseconds, unseen.capture[i].microseconds)
          << path << " byte " << i;
      ASSERT_EQ(seen.capture[i].byte, unseen.capture[i].byte) << path << " byte " << i;
    }
  }
};

const std::string kSource = PC98_SOURCE_DIR;

TEST_F(UnseenWalk, TheExamplesSendTheSameBytesAtTheSameTimes) {
  constexpr uint64_t kSecond = 1'000'000'000;
  // Each song alone, then with keys: tempo, the kaleidoscope's own keys,
  // a pause, seeks both ways and a trail gain change.
  const std::vector<std::vector<Key>> keyRuns = {
      {},
      {{2 * kSecond, '+'},
       {3 * kSecond + 123'456, 'g'},
       {4 * kSecond, ' '},
       {5 * kSecond, ' '},
       {6 * kSecond, machine::kKeyRight},
       {7 * kSecond + 1, 'M'},
       {8 * kSecond, machine::kKeyLeft},
       {9 * kSecond, '-'},
       {9 * kSecond, '-'},
       {10 * kSecond, 'D'},
       {11 * kSecond, machine::kKeyPageDown}},
  };
  for (const char* name : {"march.mid", "rain.mid", "sunrise.mid"}) {
    for (const auto& keys : keyRuns) {
      SCOPED_TRACE(std::string(name) + (keys.empty() ? "" : " with keys"));
      expectSameCapture(kSource + "/examples/" + name, keys, true);
    }
  }
}

TEST_F(UnseenWalk, TheDenseSongSendsTheSameBytesAtTheSameTimes) {
  const std::string song = dir_.file("dense.mid");
  const std::string command =
      "/usr/bin/python3 " + kSource + "/bench/make_dense_song.py " + song + " >/dev/null";
  const int status = std::system(command.c_str());
  if (status != 0 && !testsupport::fileHolds(song, 1)) GTEST_SKIP() << "no python3";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  expectSameCapture(song, {}, true);
}

// Hand-made songs whose sleeps meet the decay passes in every way: a note
// held through a long rest, notes that die long before the next event, a
// pool too small for the chords, and tempo changes between the passes.
TEST_F(UnseenWalk, SongsOfRestsAndFullPoolsSendTheSameBytesAtTheSameTimes) {
  using testsupport::TrackBuilder;
  TrackBuilder held;
  held.event(0, {0x90, 60, 100}).event(5000, {0x80, 60, 0}).event(1, {0x90, 61, 1});
  held.event(0x0FFFFF, {0x80, 61, 0});
  TrackBuilder chords;
  for (int i = 0; i < 40; ++i) {
    for (int n = 0; n < 12; ++n) {
      chords.event(0, {static_cast<uint8_t>(0x90 | n), static_cast<uint8_t>(30 + i + n), 90});
    }
    chords.tempo(7, 400'000 + static_cast<uint32_t>(i) * 7'919);
    for (int n = 0; n < 12; ++n) {
      chords.event(static_cast<uint32_t>(i % 3),
                   {static_cast<uint8_t>(0x80 | n), static_cast<uint8_t>(30 + i + n), 0});
    }
  }
  TrackBuilder bends;
  for (int i = 0; i < 200; ++i) {
    bends.event(static_cast<uint32_t>(i % 5),
                {0xE2, static_cast<uint8_t>(i & 0x7F), static_cast<uint8_t>((i * 3) & 0x7F)});
    if (i % 20 == 0) bends.event(0, {0x92, static_cast<uint8_t>(50 + i / 20), 120});
  }
  const std::vector<std::vector<uint8_t>> songs = {
      testsupport::song(0, 96, {held.end(10)}),
      testsupport::song(1, 16, {chords.end(0), bends.end(900)}),
      testsupport::song(1, 1920, {chords.end(30), held.end(0)}),
  };
  for (std::size_t i = 0; i < songs.size(); ++i) {
    dir_.write("s.mid", songs[i]);
    SCOPED_TRACE("song " + std::to_string(i));
    expectSameCapture(dir_.file("s.mid"), {}, true);
  }
}

TEST_F(UnseenWalk, TheMalformedFilesSendTheSameBytesAtTheSameTimes) {
  const std::string corpus = kSource + "/tests/data/malformed";
  DIR* dir = opendir(corpus.c_str());
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".mid") == 0) names.push_back(name);
  }
  closedir(dir);
  ASSERT_GT(names.size(), 20u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    expectSameCapture(corpus + "/" + name, {}, false);
  }
}

}  // namespace

namespace {

namespace display = machine::display;

int presents = 0;
void present(const display::ScreenView&, const display::DirtyCells&) {
  ++presents;
}
// A display that only counts its frames: every other operation is left out.
constexpr display::DisplayOps kCounting{
    .showsMessages = true, .showsPlanes = true, .present = present};

class VirtualFrames : public testsupport::CaptureFixture {};

// A song of a minute plays in a blink on the virtual clock: its frames are
// paced by real time, not by the 30 a second of the song's own time.
TEST_F(VirtualFrames, AreDrawnAtMostSixtyTimesASecondOfRealTime) {
  testsupport::TrackBuilder track;
  for (int i = 0; i < 600; ++i) {
    const auto note = static_cast<uint8_t>(40 + i % 40);
    track.event(i == 0 ? 0 : 24, {0x90, note, 100}).event(24, {0x80, note, 0});
  }
  dir_.write("s.mid", testsupport::song(0, 96, {track.end(10)}));  // 75 s
  machine::Config counting = captureConfig();
  counting.displayDevice = testsupport::displayRow(&kCounting);
  prepareWith(counting);
  presents = 0;
  const uint64_t start = machine::detail::monotonicNowNs();
  EXPECT_EQ(song::playSong(dir_.file("s.mid").c_str(), "S.MID", 1, 1), common::kOutcomeNext);
  const uint64_t elapsed = machine::detail::monotonicNowNs() - start;
  EXPECT_GT(machine::nowNs(), 70'000'000'000u);  // the song's time has gone by
  EXPECT_GE(presents, 1);
  EXPECT_LE(presents, static_cast<int>(elapsed / 16'666'667) + 2) << elapsed << " ns";
}

}  // namespace
