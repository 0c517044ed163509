// The song's time in the titles, in virtual time: each whole second shows
// when the clock reaches it at any tempo, a seek and a pause show at once,
// and the end shows the whole time; past a loop's seam the time is the
// loop's again, and seeks go from there.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/displays/devices.h"
#include "machine/machine_internal.h"
#include "sequencer/loop_points.h"
#include "song/song_playback.h"
#include "support/capture_fixture.h"
#include "support/display_row.h"
#include "support/smf.h"

namespace {

namespace display = machine::display;
using testsupport::Bytes;
using testsupport::TrackBuilder;

struct Title {
  uint64_t ns;
  std::string text;  // the part after the name: "0:05 / 0:30"
  bool operator==(const Title&) const = default;
};
std::vector<Title>* titles = nullptr;

void titled(const char* text) {
  const std::string title = text;
  const std::size_t times = title.find(") ");
  if (titles == nullptr || times == std::string::npos) return;  // the name alone
  const Title shown{machine::nowNs(), title.substr(times + 2)};
  if (titles->empty() || titles->back().text != shown.text) titles->push_back(shown);
}
void present(const display::ScreenView&, const display::DirtyCells&) {}
// A display that records its titles; every other operation is left out.
constexpr display::DisplayOps kRecorder{
    .showsMessages = true, .showsPlanes = true, .present = present, .setTitle = titled};

std::ostream& operator<<(std::ostream& out, const Title& title) {
  return out << title.ns << " ns: " << title.text;
}

// A song of division `division` at `microsecondsPerBeat`, a note every
// `gap` ticks until `endTick`.
Bytes notesSong(uint16_t division, uint32_t microsecondsPerBeat, uint32_t gap, uint32_t endTick) {
  TrackBuilder track;
  track.tempo(0, microsecondsPerBeat);
  for (uint32_t tick = 0; tick <= endTick; tick += gap) {
    track.event(tick == 0 ? 0 : gap, {0x90, static_cast<uint8_t>(60 + tick / gap % 12), 0x40});
  }
  return testsupport::song(0, division, {track.end()});
}

std::string clock(uint32_t seconds) {
  return std::to_string(seconds / 60) + ":" + (seconds % 60 < 10 ? "0" : "") +
         std::to_string(seconds % 60);
}

class SongTime : public testsupport::CaptureFixture {
 protected:
  void adjust(machine::Config& config) override {
    config.displayDevice = testsupport::displayRow(&kRecorder);
  }
  void TearDown() override {
    titles = nullptr;
    sequencer::setLoopJumps(0);
    CaptureFixture::TearDown();
  }
  std::vector<Title> play(const Bytes& song, const std::vector<std::pair<double, int16_t>>& keys,
                          common::PlayOutcome outcome = common::kOutcomeNext) {
    dir_.write("s.mid", song);
    typeKeysAt(keys);
    std::vector<Title> shown;
    titles = &shown;
    EXPECT_EQ(song::playSong(dir_.file("s.mid").c_str(), "S.MID", 1, 1), outcome);
    titles = nullptr;
    return shown;
  }
  // Fails unless `shown` is `expected`, each within a microsecond.
  static void expectTitles(const std::vector<Title>& shown, const std::vector<Title>& expected) {
    ASSERT_EQ(shown.size(), expected.size()) << testing::PrintToString(shown);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      EXPECT_EQ(shown[i].text, expected[i].text) << "title " << i;
      EXPECT_NEAR(static_cast<double>(shown[i].ns), static_cast<double>(expected[i].ns), 1000.0)
          << "title " << i << ": " << shown[i].text;
    }
  }
};

// Every second from the clock, however long a tick lasts: at 1 BPM with one
// tick a beat, a tick is a minute.
TEST_F(SongTime, EachSecondShowsWhenItComesAtAnyTempo) {
  const struct {
    const char* what;
    uint16_t division;
    uint32_t microsecondsPerBeat, gap, endTick;
    int16_t tempoOffset;
    uint64_t endNs;
  } cases[] = {
      {"120 BPM", 96, 500000, 48, 1008, 0, 1008 * 1'000'000'000ull / 192},
      {"5 BPM, 7 ticks a beat", 7, 12000000, 4, 20, 0, 20 * 12'000'000'000ull / 7},
      // A tempo event holds 3 BPM at the least: the offset takes 5 BPM to 1.
      {"1 BPM, a tick a beat", 1, 12000000, 1, 2, -4, 120'000'000'000ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    common::tempoOffset = c.tempoOffset;
    const auto total = static_cast<uint32_t>(c.endNs / 1'000'000'000);
    std::vector<Title> expected;
    for (uint32_t second = 0; second <= total; ++second) {
      expected.push_back({second * 1'000'000'000ull, clock(second) + " / " + clock(total)});
    }
    expectTitles(play(notesSong(c.division, c.microsecondsPerBeat, c.gap, c.endTick), {}),
                 expected);
    TearDown();
    SetUp();
  }
}

// A seek or a tempo key shows its time at once, paused too; a pause says so
// at once, and the seconds go on from the resume.
TEST_F(SongTime, SeeksAndPausesShowAtOnce) {
  // 192 ticks a second, a note every beat for 30 s: the seeks land on ticks.
  const Bytes song = notesSong(96, 500000, 96, 96 * 60);
  const auto shown = play(song,
                          {{1.25, machine::kKeyRight},
                           {2.5, ' '},
                           {3.0, machine::kKeyRight},
                           {3.5, '-'},
                           {4.0, ' '},
                           {5.5, 'q'}},
                          common::kOutcomeQuit);
  const uint64_t s = 1'000'000'000;
  expectTitles(shown, {{0, "0:00 / 0:30"},
                       {s, "0:01 / 0:30"},
                       {s + s / 4, "0:06 / 0:30"},  // at 6.25 s
                       {2 * s, "0:07 / 0:30"},
                       {2 * s + s / 2, "0:07 / 0:30 [paused]"},  // at 7.5 s
                       {3 * s, "0:12 / 0:30 [paused]"},
                       // 100 BPM: every time of the song longer by a fifth.
                       {3 * s + s / 2, "0:15 / 0:36 [paused]"},
                       {4 * s, "0:15 / 0:36"},
                       {5 * s, "0:16 / 0:36"}});
}

// A song whose end lies between two seconds ends showing its whole time.
TEST_F(SongTime, TheEndShowsTheWholeTime) {
  // 3.7 s: the last second shown comes at 3 s, the end adds nothing new.
  const auto shown = play(notesSong(100, 1000000, 10, 370), {});
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().text, "0:03 / 0:03");
  EXPECT_EQ(shown.back().ns, 3'000'000'000u);
  // A seek to the end (Page Down) shows the whole time there.
  TearDown();
  SetUp();
  const auto sought = play(notesSong(100, 1000000, 10, 370), {{0.5, machine::kKeyPageDown}});
  ASSERT_FALSE(sought.empty());
  EXPECT_EQ(sought.back().text, "0:03 / 0:03");
  EXPECT_EQ(sought.back().ns, 500'000'000u);
}

// A repeat of a song with a loop from 2 s to its end at 12 s: after the seam
// the time is the loop's start again, never past the song's end; a seek
// after a jump goes from the time shown, forward within the loop and back
// into the intro, and plays the notes of the time it reaches.
TEST_F(SongTime, ALoopPlayedAgainShowsItsOwnTimeAndSeeksFromThere) {
  // A note a beat, its pitch the beat's place in six seconds; CC 111 at 2 s.
  TrackBuilder track;
  track.tempo(0, 500000);
  for (uint32_t beat = 0; beat <= 24; ++beat) {
    if (beat == 4) track.event(96, {0xB0, 0x6F, 0x00});
    track.event(beat == 0 || beat == 4 ? 0 : 96,
                {0x90, static_cast<uint8_t>(60 + beat % 12), 0x40});
  }
  sequencer::setLoopJumps(sequencer::kEndlessLoop);
  const auto shown = play(testsupport::song(0, 96, {track.end()}),
                          {{13.25, machine::kKeyRight}, {18.25, machine::kKeyLeft}, {19.5, 'q'}},
                          common::kOutcomeQuit);
  const uint64_t s = 1'000'000'000;
  std::vector<Title> expected;
  for (uint32_t second = 0; second <= 11; ++second) {
    expected.push_back({second * s, clock(second) + " / 0:12"});
  }
  const auto add = [&](uint64_t ns, uint32_t second) {
    expected.push_back({ns, clock(second) + " / 0:12"});
  };
  add(12 * s, 2);  // the seam: the loop's start
  add(13 * s, 3);
  add(13 * s + s / 4, 8);  // 3.25 s + 5 s
  add(14 * s, 9);
  add(15 * s, 10);
  add(16 * s, 11);
  add(17 * s, 2);  // the seam again, 3.75 s later
  add(18 * s, 3);
  add(18 * s + s / 4, 0);  // 3.25 s - 5 s: the song's start
  add(19 * s + s / 4, 1);
  expectTitles(shown, expected);
  // The note-ons from the first seek on, running status read: (ms, pitch).
  machine::shutdown();
  std::vector<std::pair<uint64_t, int>> notes;
  uint8_t status = 0;
  std::vector<uint8_t> data;
  for (const auto& sent : testsupport::readCapture(capturePath_)) {
    if (sent.byte >= 0x80) {
      status = sent.byte;
      data.clear();
      continue;
    }
    data.push_back(sent.byte);
    if ((status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 || data.size() == 2) {
      if ((status & 0xF0) == 0x90 && data[1] != 0 && sent.microseconds >= 13'250'000) {
        notes.emplace_back(sent.microseconds / 1000, data[0]);
      }
      data.clear();
    }
  }
  const std::vector<std::pair<uint64_t, int>> want = {
      {13500, 65}, {14000, 66}, {14500, 67}, {15000, 68}, {15500, 69}, {16000, 70}, {16500, 71},
      {17000, 60}, {17000, 64}, {17500, 65}, {18000, 66}, {18250, 60}, {18750, 61}, {19250, 62}};
  EXPECT_EQ(notes, want);
}

}  // namespace
