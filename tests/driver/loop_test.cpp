// Loop points played with a repeat of the one song, in virtual time: the
// intro once, then the loop again and again, each of its events exactly a
// loop's length after the last time, with nothing sent between the passes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/driver.h"
#include "host/host.h"
#include "support/capture_fixture.h"
#include "support/smf.h"

namespace {

using testsupport::Bytes;

constexpr uint32_t kSecond = 192;  // ticks: division 96 at 120 BPM

// One event of a test song at its tick; `loops` when it belongs to the loop
// (from its start to its end, the notes ended at the end included).
struct Event {
  uint32_t tick;
  Bytes bytes;
  bool loops;
};

Bytes marker(const char* text) {
  Bytes out = {0xFF, 0x06, static_cast<uint8_t>(std::string(text).size())};
  out.insert(out.end(), text, text + std::string(text).size());
  return out;
}

// Division 96 at 120 BPM; a note in the intro, two in the loop from 2 s,
// the last ended at 6 s, with the marks given at 2 s and at 6 s (none: no
// mark) and, after a marked end, a note at 6.5 s that a loop never reaches.
std::vector<Event> loopSong(const Bytes& startMark, const Bytes& endMark) {
  std::vector<Event> events = {
      {0, {0xC0, 0x05}, false},
      {0, {0x90, 0x3C, 0x40}, false},
      {kSecond, {0x80, 0x3C, 0x00}, false},
      {2 * kSecond, startMark, true},
      {2 * kSecond, {0x90, 0x40, 0x50}, true},
      {3 * kSecond, {0x80, 0x40, 0x00}, true},
      {3 * kSecond, {0x90, 0x43, 0x50}, true},
  };
  if (!endMark.empty()) {
    events.push_back({6 * kSecond, endMark, false});
    events.push_back({6 * kSecond, {0x80, 0x43, 0x00}, true});
    events.push_back({6 * kSecond + kSecond / 2, {0x90, 0x48, 0x50}, false});
    events.push_back({7 * kSecond, {0x80, 0x48, 0x00}, false});
  } else {
    events.push_back({6 * kSecond, {0x80, 0x43, 0x00}, true});
  }
  return events;
}

Bytes songFile(const std::vector<Event>& events) {
  testsupport::TrackBuilder track;
  track.tempo(0, 500000);
  uint32_t at = 0;
  for (const Event& event : events) {
    testsupport::appendVarLen(track.data, event.tick - at);
    track.data.insert(track.data.end(), event.bytes.begin(), event.bytes.end());
    at = event.tick;
  }
  return testsupport::song(0, 96, {track.end()});
}

struct Sent {
  uint64_t microseconds;
  uint8_t byte;
  bool operator==(const Sent&) const = default;
};
void PrintTo(const Sent& sent, std::ostream* out) {
  *out << sent.microseconds << ":" << std::hex << int{sent.byte} << std::dec;
}

// What playing the song with a loop of `loopSeconds` sends, up to (not
// including) `untilMicroseconds`: the intro once, then the loop's channel
// messages pass after pass, each a loop's length later.
std::vector<Sent> expected(const std::vector<Event>& events, uint64_t loopSeconds,
                           uint64_t untilMicroseconds) {
  std::vector<Sent> out;
  auto add = [&](const Event& event, uint64_t shift) {
    if (event.bytes[0] == 0xFF) return false;  // meta events send nothing
    const uint64_t at = event.tick * 1'000'000ull / kSecond + shift;
    if (at >= untilMicroseconds) return true;
    for (const uint8_t byte : event.bytes) out.push_back({at, byte});
    return false;
  };
  for (const Event& event : events) {
    if (!event.loops && event.tick < 2 * kSecond && add(event, 0)) return out;
  }
  for (uint64_t pass = 0;; ++pass) {
    for (const Event& event : events) {
      if (event.loops && add(event, pass * loopSeconds * 1'000'000)) return out;
    }
    if (events.front().tick * 1'000'000ull / kSecond + pass * loopSeconds * 1'000'000 >
        untilMicroseconds) {
      return out;
    }
  }
}

class Loops : public testsupport::CaptureFixture {
 protected:
  // Plays song.mid with a repeat of the one song until q at `quitSeconds`;
  // the bytes from its first program change to the key.
  std::vector<Sent> repeatOne(const Bytes& file, double quitSeconds) {
    dir_.write("song.mid", file);
    std::string path = dir_.file("song.mid");
    std::string shown = "song.mid";
    char* argv[] = {nullptr, shown.data(), nullptr};
    char* typed[] = {nullptr, path.data(), nullptr};
    typeKeysAt(std::vector<std::pair<double, int16_t>>{{quitSeconds, 'q'}});
    driver::runFileLoop(2, argv, typed, driver::RepeatMode::One);
    machine::shutdown();
    std::vector<Sent> sent;
    bool begun = false;
    const auto quitAt = static_cast<uint64_t>(quitSeconds * 1e6);
    for (const auto& captured : testsupport::readCapture(capturePath_)) {
      begun = begun || captured.byte == 0xC0;
      if (begun && captured.microseconds < quitAt)
        sent.push_back({captured.microseconds, captured.byte});
    }
    return sent;
  }
};

TEST_F(Loops, RepeatOnePlaysTheLoopAgainAtOnceWithNothingBetweenThePasses) {
  const struct {
    const char* what;
    Bytes startMark;
    Bytes endMark;
  } cases[] = {
      {"CC 111 to the song's end", {0xB0, 0x6F, 0x00}, {}},
      {"markers", marker("loopStart"), marker("loopEnd")},
      {"markers in another case", marker("LOOPSTART"), marker("LoopEnd")},
      // The loop's end at 6 s is not played, nor what follows it; the note
      // ended at that tick is.
      {"EMIDI", {0xB0, 0x74, 0x00}, {0xB0, 0x75, 0x00}},
      {"CC 116 to the song's end", {0xB0, 0x74, 0x00}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto events = loopSong(c.startMark, c.endMark);
    const auto sent = repeatOne(songFile(events), 15.5);
    const auto want = expected(events, 4, 15'500'000);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(sent, want);
    TearDown();
    SetUp();
  }
}

// A mark at the song's very end leaves no loop: the song plays again from
// its start, its reset messages before it, as a song without one does.
TEST_F(Loops, AStartAtTheSongsVeryEndIsNoLoop) {
  auto events = loopSong({0xB0, 0x07, 0x64}, {});
  events.push_back({6 * kSecond, {0xB0, 0x6F, 0x00}, false});
  const auto sent = repeatOne(songFile(events), 7.5);
  int programs = 0;
  int resets = 0;
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    programs += sent[i].byte == 0xC0 ? 1 : 0;
    resets += sent[i].byte == 0xF0 && sent[i + 1].byte == 0x7E ? 1 : 0;
  }
  EXPECT_EQ(programs, 2);
  EXPECT_EQ(resets, 1);
}

}  // namespace
