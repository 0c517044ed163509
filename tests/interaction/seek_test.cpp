// Pause, seek and repeat in virtual time: every byte and its microsecond.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "driver/driver.h"
#include "host/host.h"
#include "interaction/wait_loop.h"
#include "song/song_playback.h"
#include "support/capture_fixture.h"
#include "support/smf.h"

namespace {

using testsupport::Bytes;
using testsupport::CapturedByte;

// One message of the test song at its absolute tick; statuses always written.
struct Message {
  uint32_t tick;
  int track;
  Bytes bytes;
};

Bytes trackData(const std::vector<Message>& messages, int track, uint32_t endTick) {
  Bytes data;
  uint32_t at = 0;
  for (const Message& m : messages) {
    if (m.track != track) continue;
    testsupport::appendVarLen(data, m.tick - at);
    at = m.tick;
    if (m.bytes[0] == 0xF0) {  // sysex: F0, its length, the rest
      data.push_back(0xF0);
      testsupport::appendVarLen(data, static_cast<uint32_t>(m.bytes.size() - 1));
      data.insert(data.end(), m.bytes.begin() + 1, m.bytes.end());
    } else {
      data.insert(data.end(), m.bytes.begin(), m.bytes.end());
    }
  }
  testsupport::appendVarLen(data, endTick - at);
  data.insert(data.end(), {0xFF, 0x2F, 0x00});
  return data;
}

// A song of division 96 at 120 BPM (192 ticks a second) until tick 2000,
// then 100 BPM (160 a second). Channel 1: a system exclusive, program,
// volume, pan, the bend range through RPN 0, a bend, then a note and a new
// volume every beat. Channel 2: bank, program, pressure and one note.
struct TestSong {
  std::vector<Message> messages;  // in playing order
  TestSong() {
    auto add = [&](uint32_t tick, int track, Bytes bytes) {
      messages.push_back({tick, track, std::move(bytes)});
    };
    add(0, 1, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7});
    add(0, 1, {0xC0, 0x10});
    add(0, 1, {0xB0, 0x07, 0x64});
    add(0, 1, {0xB0, 0x0A, 0x20});
    add(0, 1, {0xB0, 0x65, 0x00});
    add(0, 1, {0xB0, 0x64, 0x00});
    add(0, 1, {0xB0, 0x06, 0x0C});
    add(0, 1, {0xE0, 0x00, 0x50});
    for (uint8_t k = 0; k <= 30; ++k) {
      add(96u * k + 10, 1, {0xB0, 0x07, k});
      add(96u * k + 20, 1, {0x90, static_cast<uint8_t>(0x40 + k), 0x64});
      add(96u * k + 60, 1, {0x80, static_cast<uint8_t>(0x40 + k), 0x00});
    }
    add(5, 2, {0xB1, 0x00, 0x01});
    add(5, 2, {0xB1, 0x20, 0x02});
    add(10, 2, {0xC1, 0x20});
    add(20, 2, {0xD1, 0x30});
    add(500, 2, {0x91, 0x30, 0x50});
    add(600, 2, {0x81, 0x30, 0x00});
    std::stable_sort(messages.begin(), messages.end(), [](const Message& a, const Message& b) {
      return std::tie(a.tick, a.track) < std::tie(b.tick, b.track);
    });
  }
  Bytes file() const {
    const Bytes conductor =
        testsupport::TrackBuilder{}.tempo(0, 500000).tempo(2000, 600000).end(1200);
    return testsupport::song(
        1, 96, {conductor, trackData(messages, 1, 3000), trackData(messages, 2, 3000)});
  }
};

// Song time of a tick in nanoseconds.
long double songNs(uint32_t tick) {
  if (tick <= 2000) return tick * 1e9L / 192;
  return 2000 * 1e9L / 192 + (tick - 2000) * 1e9L / 160;
}

struct Expected {
  long double ns;
  uint8_t byte;
};

// Bytes as the output sends them, with running status.
struct Stream {
  std::vector<Expected> bytes;
  uint8_t lastStatus = 0;
  void send(long double ns, const Bytes& message) {
    const uint8_t status = message[0];
    std::size_t from = 0;
    if (status >= 0xF0) {
      lastStatus = status;
    } else if (status == lastStatus) {
      from = 1;
    } else {
      lastStatus = status;
    }
    for (std::size_t i = from; i < message.size(); ++i) bytes.push_back({ns, message[i]});
  }
  void reset(long double ns) {
    for (uint8_t byte : testsupport::resetBytes()) bytes.push_back({ns, byte});
    lastStatus = 0xF7;
  }
  // The song's messages at ticks in [from, to), played from tick `origin`
  // at time `originNs`.
  void play(const TestSong& song, uint32_t from, uint32_t to, uint32_t origin,
            long double originNs) {
    for (const Message& m : song.messages) {
      if (m.tick >= from && m.tick < to) send(originNs + songNs(m.tick) - songNs(origin), m.bytes);
    }
  }
};

class SeekAndPause : public testsupport::CaptureFixture {
 protected:
  std::vector<CapturedByte> play(const std::vector<std::pair<double, int16_t>>& keys) {
    dir_.write("s.mid", song_.file());
    typeKeysAt(keys);
    EXPECT_EQ(song::playSong(dir_.file("s.mid").c_str(), "S.MID", 1, 1), common::kOutcomeNext);
    machine::shutdown();
    return testsupport::readCapture(capturePath_);
  }
  static void expectStream(const std::vector<CapturedByte>& capture, const Stream& expected) {
    ASSERT_EQ(capture.size(), expected.bytes.size());
    for (std::size_t i = 0; i < capture.size(); ++i) {
      ASSERT_EQ(capture[i].byte, expected.bytes[i].byte) << "byte " << i;
      ASSERT_LE(std::fabs(capture[i].microseconds - expected.bytes[i].ns / 1000), 1.0L)
          << "byte " << i << " at " << capture[i].microseconds << " us";
    }
  }
  TestSong song_;
};

TEST_F(SeekAndPause, APauseShiftsEveryLaterByteByItsLengthAndSendsOnlyTheSilence) {
  const auto plain = play({});
  TearDown();
  SetUp();
  const auto paused = play({{0.3, ' '}, {2.3, ' '}});
  const auto cut = static_cast<std::size_t>(
      std::find_if(plain.begin(), plain.end(),
                   [](const CapturedByte& b) { return b.microseconds >= 300000; }) -
      plain.begin());
  ASSERT_GT(cut, 17u);
  const Bytes silence = {0xB0, 123, 0, 64, 0};  // channel 1 has sounded, channel 2 not yet
  ASSERT_EQ(paused.size(), plain.size() + silence.size());
  for (std::size_t i = 0; i < cut; ++i) {
    EXPECT_EQ(paused[i].byte, plain[i].byte);
    EXPECT_EQ(paused[i].microseconds, plain[i].microseconds);
  }
  for (std::size_t i = 0; i < silence.size(); ++i) {
    EXPECT_EQ(paused[cut + i].byte, silence[i]);
    EXPECT_EQ(paused[cut + i].microseconds, 300000u);
  }
  for (std::size_t i = cut; i < plain.size(); ++i) {
    EXPECT_EQ(paused[i + silence.size()].byte, plain[i].byte) << i;
    EXPECT_EQ(paused[i + silence.size()].microseconds, plain[i].microseconds + 2000000) << i;
  }
}

TEST_F(SeekAndPause, ASeekAheadAndBackSendTheSilenceTheRebuiltStateAndTheSongFromThere) {
  // Right at 0.5 s (tick 96) goes to tick 96 + 960; Left one second later
  // (tick 1248) back to 288.
  const auto capture = play({{0.5, machine::kKeyRight}, {1.5, machine::kKeyLeft}});
  Stream expected;
  expected.reset(0);
  expected.play(song_, 0, 96, 0, 0);
  const auto rebuild = [&](long double ns, uint8_t volume) {
    expected.send(ns, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7});
    expected.send(ns, {0xC0, 0x10});
    for (const Bytes& m : std::vector<Bytes>{{0xB0, 0x07, volume},
                                             {0xB0, 0x0A, 0x20},
                                             {0xB0, 0x65, 0x00},
                                             {0xB0, 0x64, 0x00},
                                             {0xB0, 0x06, 0x0C},
                                             {0xB0, 0x65, 0x00},
                                             {0xB0, 0x64, 0x00},
                                             {0xE0, 0x00, 0x50},
                                             {0xB1, 0x00, 0x01},
                                             {0xB1, 0x20, 0x02},
                                             {0xC1, 0x20},
                                             {0xD1, 0x30}}) {
      expected.send(ns, m);
    }
  };
  const long double right = 0.5e9L, left = 1.5e9L;
  expected.send(right, {0xB0, 123, 0});
  expected.send(right, {0xB0, 64, 0});
  rebuild(right, 10);  // the volume of tick 970
  expected.play(song_, 1056, 1248, 1056, right);
  expected.send(left, {0xB0, 123, 0});
  expected.send(left, {0xB0, 64, 0});
  expected.reset(left);
  rebuild(left, 2);  // the volume of tick 202
  expected.play(song_, 288, UINT32_MAX, 288, left);
  expectStream(capture, expected);
}

TEST_F(SeekAndPause, SeekingIsBoundedByTheSongAndWorksWhilePaused) {
  // Page Up at the start stays at tick 0; Page Down twice from tick 96 goes
  // to the last event (tick 2940); Space before it keeps the song still
  // until the second Space.
  const auto capture = play({{0.5, ' '},
                             {0.6, machine::kKeyPageUp},
                             {0.7, machine::kKeyPageDown},
                             {0.8, machine::kKeyPageDown},
                             {1.0, ' '}});
  // The last event is the note-off at tick 96 x 30 + 60 = 2940; nothing
  // follows it but the reset messages at the end of the song's bytes.
  ASSERT_GE(capture.size(), 3u);
  const CapturedByte& last = capture.back();
  EXPECT_EQ(last.byte, 0x00);
  EXPECT_EQ(capture[capture.size() - 2].byte, 0x40 + 30);
  EXPECT_EQ(last.microseconds, 1000000u);  // played as the pause ends
}

TEST_F(SeekAndPause, RepeatOnePlaysTheSongAgainAfterItsEnd) {
  dir_.write("s.mid", song_.file());
  std::string path = dir_.file("s.mid");
  std::string shown = "S.MID";
  char* argv[] = {nullptr, shown.data(), nullptr};
  char* typed[] = {nullptr, path.data(), nullptr};
  const uint64_t length = static_cast<uint64_t>(songNs(2940));
  typeKeys({{length + length / 2, 'q'}});  // halfway through the second time
  driver::runFileLoop(2, argv, typed, driver::RepeatMode::One);
  machine::shutdown();
  const auto capture = testsupport::readCapture(capturePath_);
  std::size_t resets = 0;
  for (std::size_t i = 0; i + 17 <= capture.size(); ++i) {
    if (capture[i].byte == 0xF0 && capture[i + 1].byte == 0x7E && capture[i + 5].byte == 0xF7 &&
        capture[i + 6].byte == 0xF0 && capture[i + 7].byte == 0x41) {
      ++resets;
      if (resets == 2) {
        EXPECT_NEAR(capture[i].microseconds, length / 1000, 1.0);
      }
    }
  }
  EXPECT_EQ(resets, 2u);
  EXPECT_NEAR(capture.back().microseconds, (length + length / 2) / 1000, songNs(96) / 1000);
}

}  // namespace
