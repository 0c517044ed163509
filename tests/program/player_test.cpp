// Whole runs of the player in virtual time with the capture output.
#include "support/player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/smf.h"

namespace {

using testsupport::Bytes;
using testsupport::CapturedByte;
using testsupport::TempDir;
using testsupport::TrackBuilder;

// One expected song: the bytes each event sends, by tick, and the tempo map.
struct ExpectedSong {
  int division;
  std::map<uint32_t, int> bpmFrom;  // tick -> integer BPM from that tick on
  std::vector<std::pair<uint32_t, Bytes>> events;

  // Exact time of a tick in microseconds from the song's start.
  long double microsecondsAt(uint32_t tick) const {
    long double time = 0;
    uint32_t at = 0;
    int bpm = 120;
    for (const auto& [from, newBpm] : bpmFrom) {
      if (from >= tick) break;
      time += (from - at) * 60e6L / (division * bpm);
      at = from;
      bpm = newBpm;
    }
    return time + (tick - at) * 60e6L / (division * bpm);
  }
};

std::vector<std::string> virtualCapture(const std::string& capturePath) {
  return {"PC98PLAY_MIDI=capture:" + capturePath, "PC98PLAY_DISPLAY=none",
          "PC98PLAY_CLOCK=virtual"};
}

// Checks `songs` against the capture: reset, the song's bytes at their
// times, for each song, then the closing reset.
void expectSongs(const std::vector<CapturedByte>& capture, const std::vector<ExpectedSong>& songs) {
  std::size_t at = 0;
  auto expectReset = [&](const char* where) {
    ASSERT_GE(capture.size(), at + 17) << where;
    for (std::size_t i = 0; i < 17; ++i) {
      ASSERT_EQ(capture[at + i].byte, testsupport::resetBytes()[i]) << where << " reset byte " << i;
    }
    at += 17;
  };
  for (std::size_t s = 0; s < songs.size(); ++s) {
    const uint64_t origin = capture.size() > at ? capture[at].microseconds : 0;
    expectReset("song start");
    for (const auto& [tick, bytes] : songs[s].events) {
      const long double ideal = origin + songs[s].microsecondsAt(tick);
      for (uint8_t byte : bytes) {
        ASSERT_LT(at, capture.size()) << "song " << s << " ends early";
        EXPECT_EQ(capture[at].byte, byte) << "song " << s << " byte " << at;
        EXPECT_LE(std::fabs(static_cast<long double>(capture[at].microseconds) - ideal), 1.0L)
            << "song " << s << " tick " << tick << " at " << capture[at].microseconds
            << " us, ideal " << static_cast<double>(ideal);
        ++at;
      }
    }
  }
  expectReset("program end");
  EXPECT_EQ(at, capture.size()) << "bytes after the closing reset";
}

TEST(PlayerRun, EveryByteLeavesAtItsExactTimeAcrossTempoChangesAndSongs) {
  TempDir dir;
  // Song A: division 480, tempo changes on track 0, notes on track 1 with
  // running status in the file.
  const Bytes a0 = TrackBuilder{}.tempo(0, 500000).tempo(960, 600000).tempo(1040, 400000).end(5000);
  const Bytes a1 = TrackBuilder{}
                       .event(0, {0x90, 0x3C, 0x40})
                       .event(480, {0x3C, 0x00})
                       .event(520, {0xC1, 0x05})
                       .event(1000, {0x91, 0x40, 0x50})
                       .event(1000, {0x80, 0x40, 0x00})
                       .end();
  dir.write("A.MID", testsupport::song(1, 480, {a0, a1}));
  // Song B: an odd division and a tempo whose ticks are not whole
  // microseconds (530,973 us a quarter is 113 BPM).
  const Bytes b0 = TrackBuilder{}
                       .tempo(0, 530973)
                       .event(1, {0xB0, 0x07, 0x64})
                       .event(4, {0xE0, 0x00, 0x40})
                       .event(8, {0xF0, 0x03, 0x43, 0x12, 0xF7})
                       .event(1, {0xE0, 0x7F, 0x7F})
                       .end();
  dir.write("b.mid", testsupport::song(0, 7, {b0}));

  const auto result =
      testsupport::runPlayer({"A.MID", "b.mid"}, virtualCapture(dir.file("c.txt")), "", dir.path);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  ExpectedSong songA{480, {{0, 120}, {960, 100}, {2000, 150}}, {}};
  songA.events = {{0, {0x90, 0x3C, 0x40}},
                  {480, {0x3C, 0x00}},
                  {1000, {0xC1, 0x05}},
                  {2000, {0x91, 0x40, 0x50}},
                  {3000, {0x80, 0x40, 0x00}}};
  ExpectedSong songB{7, {{0, 113}}, {}};
  songB.events = {{1, {0xB0, 0x07, 0x64}},
                  {5, {0xE0, 0x00, 0x40}},
                  {13, {0xF0, 0x43, 0x12, 0xF7}},
                  {14, {0xE0, 0x7F, 0x7F}}};
  expectSongs(testsupport::readCapture(dir.file("c.txt")), {songA, songB});
}

// Checks the song's bytes in `capture` after the opening reset: each of
// `expected` (tick, bytes, sorted by tick, a repeated status byte dropped as
// the song has it) at stampOf(tick). The index after them and the last stamp.
struct SongEnd {
  std::size_t at = 17;  // after the opening reset
  uint64_t last = 0;
};
template <typename Events, typename StampOf>
SongEnd expectStamped(const std::vector<CapturedByte>& capture, const Events& expected,
                      StampOf stampOf, const char* name) {
  SongEnd end;
  uint8_t runningStatus = 0;
  for (const auto& [tick, bytes] : expected) {
    end.last = stampOf(tick);
    for (std::size_t i = bytes[0] == runningStatus ? 1 : 0; i < bytes.size(); ++i, ++end.at) {
      if (end.at >= capture.size()) {
        ADD_FAILURE() << name << ": the song ends early at tick " << tick;
        return end;
      }
      EXPECT_EQ(capture[end.at].byte, bytes[i]) << name << " byte " << end.at;
      EXPECT_EQ(capture[end.at].microseconds, end.last) << name << " tick " << tick;
    }
    runningStatus = bytes[0];
  }
  return end;
}

// Songs longer than the virtual clock's 2^64 ns end like any other: every
// byte leaves at its exact time, or at the clock's end when that comes
// first, and the run is over within seconds.
TEST(PlayerRun, SongsPastTheClocksEndPlayOutThere) {
  constexpr uint32_t kLong = 0x0FFFFFFF;
  constexpr uint32_t kSlowest = 0xFFFFFF;  // us a beat
  struct Event {
    uint32_t tick;
    Bytes bytes;  // as the file has them, status first
  };
  struct Case {
    const char* name;
    uint16_t tracksInHeader;
    uint16_t division;
    std::vector<std::vector<Event>> tracks;  // the first also holds the tempo at tick 0
  };
  auto notes = [](uint8_t status, uint32_t first, uint32_t delta, int count) {
    std::vector<Event> events;
    uint32_t tick = first;
    for (int i = 0; i < count; ++i, tick += delta) {
      events.push_back({tick, {status, static_cast<uint8_t>(40 + i), 0x40}});
    }
    return events;
  };
  const Case cases[] = {
      // Division 1 at the slowest tempo: the clock's end comes after four
      // of eight long deltas.
      {"eight long deltas", 1, 1, {notes(0x90, kLong, kLong, 8)}},
      // A header that counts no tracks, two tracks interleaved on both
      // sides of the clock's end.
      {"no tracks counted", 0, 1, {notes(0x90, kLong, kLong, 8), notes(0x91, kLong / 2, kLong, 8)}},
  };
  constexpr uint64_t kClockEndUs = (UINT64_MAX - 1) / 1000;
  for (const Case& c : cases) {
    TempDir dir;
    Bytes file = testsupport::header(0, c.tracksInHeader, c.division);
    std::vector<std::pair<uint32_t, Bytes>> expected;
    for (std::size_t t = 0; t < c.tracks.size(); ++t) {
      TrackBuilder track;
      if (t == 0) track.tempo(0, kSlowest);
      uint32_t at = 0;
      for (const Event& event : c.tracks[t]) {
        testsupport::appendVarLen(track.data, event.tick - at);
        track.data.insert(track.data.end(), event.bytes.begin(), event.bytes.end());
        at = event.tick;
        expected.emplace_back(event.tick, event.bytes);
      }
      testsupport::appendChunk(file, "MTrk", track.end());
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    dir.write("long.mid", file);
    const auto result = testsupport::runPlayer({"long.mid"}, virtualCapture(dir.file("c.txt")), "",
                                               dir.path, 0, {}, 20);
    EXPECT_EQ(result.exitStatus, 0) << c.name << ": " << result.err;
    const auto capture = testsupport::readCapture(dir.file("c.txt"));
    // Exact in a long double's 64 bits of mantissa.
    const auto stampOf = [&](uint64_t tick) {
      const long double ideal = static_cast<long double>(tick) * kSlowest / c.division;  // us
      return ideal < static_cast<long double>(kClockEndUs) ? static_cast<uint64_t>(ideal)
                                                           : kClockEndUs;
    };
    const std::size_t at = expectStamped(capture, expected, stampOf, c.name).at;
    // The closing reset at the clock's end, and nothing after it.
    ASSERT_EQ(capture.size(), at + 17) << c.name;
    for (std::size_t i = 0; i < 17; ++i) {
      EXPECT_EQ(capture[at + i].byte, testsupport::resetBytes()[i]) << c.name;
      EXPECT_EQ(capture[at + i].microseconds, kClockEndUs) << c.name;
    }
  }
}

// Songs that pass 2^32 ticks count on: each byte leaves at the exact time
// of the sum of its deltas (five-byte ones included), across tempo changes
// on either side, and at the clock's end once that comes first.
TEST(PlayerRun, SongsPast32BitsOfTicksKeepEveryEventsTime) {
  constexpr uint64_t kLong = 0x0FFFFFFF;
  constexpr uint64_t kFiveBytes = 0xFFFFFFFF;
  constexpr uint32_t kSlowest = 0xFFFFFF;  // us a beat
  constexpr uint16_t kDivision = 4;        // every tick a whole number of ns
  struct Event {
    uint64_t tick;
    Bytes bytes;  // as the file has them, status first; FFh 51h: a tempo
  };
  struct Case {
    const char* name;
    uint16_t tracksInHeader;
    std::vector<std::vector<Event>> tracks;
  };
  auto tempo = [](uint64_t tick, uint32_t us) {
    return Event{tick,
                 {0xFF, 0x51, 0x03, static_cast<uint8_t>(us >> 16), static_cast<uint8_t>(us >> 8),
                  static_cast<uint8_t>(us)}};
  };
  auto notes = [](uint8_t status, uint64_t first, uint64_t delta, int count) {
    std::vector<Event> events;
    for (int i = 0; i < count; ++i) {
      events.push_back({first + i * delta, {status, static_cast<uint8_t>(40 + i % 64), 0x40}});
    }
    return events;
  };
  auto join = [](std::vector<Event> a, const std::vector<Event>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::stable_sort(a.begin(), a.end(),
                     [](const Event& x, const Event& y) { return x.tick < y.tick; });
    return a;
  };
  // Text events are never waited for: the clock lags far behind them.
  std::vector<Event> texts = notes(0x90, 0, 1, 1);
  for (int i = 1; i <= 17; ++i) texts.push_back({i * kLong, {0xFF, 0x01, 0x00}});
  texts.push_back({17 * kLong + 0x20, {0x90, 0x3C, 0x00}});
  texts.push_back({18 * kLong, {0x90, 0x3D, 0x40}});
  const Case cases[] = {
      {"twenty long deltas", 1, {join({tempo(0, 500000)}, notes(0x90, kLong, kLong, 20))}},
      {"five-byte deltas", 1, {join({tempo(0, 500000)}, notes(0x90, kFiveBytes, kFiveBytes, 4))}},
      {"text events ahead of the clock", 1, {texts}},
      // A header that counts no tracks, as the fuzzer's song: tempo
      // changes before and after 2^32 ticks, two tracks of notes
      // interleaved, past the clock's end.
      {"no tracks counted, tempo changes",
       0,
       {{tempo(0, 500000), tempo(8 * kLong, kSlowest), tempo(18 * kLong, 250000),
         tempo(19 * kLong + 1, kSlowest)},
        notes(0x91, kLong / 2, kLong, 40),
        notes(0x92, kLong, kLong, 40)}},
  };
  constexpr uint64_t kClockEndUs = (UINT64_MAX - 1) / 1000;
  __extension__ typedef unsigned __int128 Wide;
  for (const Case& c : cases) {
    TempDir dir;
    Bytes file = testsupport::header(0, c.tracksInHeader, kDivision);
    std::vector<std::pair<uint64_t, Bytes>> expected;
    std::vector<std::pair<uint64_t, uint32_t>> tempos = {{0, 500000}};
    for (const auto& events : c.tracks) {
      Bytes track;
      uint64_t at = 0;
      for (const Event& event : events) {
        testsupport::appendVarLen(track, static_cast<uint32_t>(event.tick - at));
        track.insert(track.end(), event.bytes.begin(), event.bytes.end());
        at = event.tick;
        if (event.bytes[0] != 0xFF) expected.emplace_back(event.tick, event.bytes);
        if (event.bytes[0] == 0xFF && event.bytes[1] == 0x51) {
          tempos.emplace_back(event.tick,
                              (event.bytes[3] << 16) | (event.bytes[4] << 8) | event.bytes[5]);
        }
      }
      track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
      testsupport::appendChunk(file, "MTrk", track);
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::stable_sort(tempos.begin(), tempos.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Exact: a tick lasts microseconds x 1000 / 4 ns.
    auto stampOf = [&](uint64_t tick) {
      Wide ns = 0;
      for (std::size_t i = 0; i < tempos.size() && tempos[i].first < tick; ++i) {
        const uint64_t to =
            i + 1 < tempos.size() && tempos[i + 1].first < tick ? tempos[i + 1].first : tick;
        ns += static_cast<Wide>(to - tempos[i].first) * tempos[i].second * 1000 / kDivision;
      }
      return ns / 1000 < kClockEndUs ? static_cast<uint64_t>(ns / 1000) : kClockEndUs;
    };
    dir.write("long.mid", file);
    const auto result = testsupport::runPlayer({"long.mid"}, virtualCapture(dir.file("c.txt")), "",
                                               dir.path, 0, {}, 20);
    EXPECT_EQ(result.exitStatus, 0) << c.name << ": " << result.err;
    const auto capture = testsupport::readCapture(dir.file("c.txt"));
    const auto [at, last] = expectStamped(capture, expected, stampOf, c.name);
    // The closing reset, and nothing after it.
    ASSERT_EQ(capture.size(), at + 17) << c.name;
    for (std::size_t i = 0; i < 17; ++i) {
      EXPECT_EQ(capture[at + i].byte, testsupport::resetBytes()[i]) << c.name;
      EXPECT_GE(capture[at + i].microseconds, last) << c.name;
    }
  }
}

TEST(PlayerRun, NoFileNamePrintsBannerAndUsage) {
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{}, ""},
      {{"-x", "--"}, "pc98play: -x: unknown option, ignored\n"},
  };
  for (const auto& c : cases) {
    const auto result = testsupport::runPlayer(c.args, {"PC98PLAY_DISPLAY=none"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, "PC-9801 MIDI player v0.91\nUsage: pc98play filename...\n");
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(PlayerRun, BadEnvironmentEndsBeforeAnythingIsTouched) {
  TempDir dir;
  dir.write("a.mid", testsupport::song(0, 96, {TrackBuilder{}.end()}));
  const std::vector<std::vector<std::string>> cases = {
      {"PC98PLAY_CLOCK=sideways"},
      {"PC98PLAY_MIDI=capture:" + dir.file("missing/dir/c.txt")},
      {"PC98PLAY_MIDI=serial:" + dir.file("no-such-tty")},
      {"PC98PLAY_MIDI=bogus"},
      {"PC98PLAY_DISPLAY=bogus"},
  };
  for (const auto& env : cases) {
    const auto result = testsupport::runPlayer({dir.file("a.mid")}, env);
    EXPECT_EQ(result.exitStatus, 1) << env[0];
    // One line that names what failed.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.out, "") << env[0];
  }
}

// A song of three notes a quarter apart at division 96, 120 BPM.
Bytes threeNotes(uint8_t note) {
  return testsupport::song(0, 96,
                           {TrackBuilder{}
                                .event(0, {0x90, note, 0x40})
                                .event(96, {0x90, static_cast<uint8_t>(note + 1), 0x40})
                                .event(96, {0x90, static_cast<uint8_t>(note + 2), 0x40})
                                .end()});
}

// The first note byte of each song the capture holds, in order.
std::string songsPlayed(const std::vector<CapturedByte>& capture) {
  std::string played;
  for (std::size_t i = 0; i + 2 < capture.size(); ++i) {
    if (capture[i].byte == 0xF7 && capture[i + 1].byte == 0x90) {
      played += static_cast<char>(capture[i + 2].byte);
    }
  }
  return played;
}

TEST(PlayerRun, KeysChooseTheNextFile) {
  // Each key is read by the first wait of a song: after its first note.
  struct Case {
    const char* keys;
    const char* played;  // first note of every song started, in order
  } cases[] = {
      {"", "ABC"},
      {"\x1b\x1b\x1b", "ABC"},  // Escape: next file
      {"q", "A"},               // quit at once
      {"Q", "A"},
      {"\r\rq", "AAA"},           // Return: the same file again
      {"\x1b\x08\x08q", "ABAA"},  // Backspace: previous, never before the first
      {"x/25\x1bq", "AB"},        // keys typed ahead are read one per pass
  };
  TempDir dir;
  dir.write("a.mid", threeNotes('A'));
  dir.write("b.mid", threeNotes('B'));
  dir.write("c.mid", threeNotes('C'));
  for (const Case& c : cases) {
    const auto result = testsupport::runPlayer({"a.mid", "b.mid", "c.mid"},
                                               virtualCapture(dir.file("k.txt")), c.keys, dir.path);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const auto capture = testsupport::readCapture(dir.file("k.txt"));
    EXPECT_EQ(songsPlayed(capture), c.played) << "keys '" << c.keys << "'";
    // The closing reset is always the last thing sent.
    ASSERT_GE(capture.size(), 17u);
    EXPECT_EQ(capture.back().byte, 0xF7);
    EXPECT_EQ(capture[capture.size() - 17].byte, 0xF0);
  }
}

TEST(PlayerRun, TempoKeysChangeTheTickLengthFromTheirMoment) {
  TempDir dir;
  dir.write("a.mid", threeNotes(60));
  // All keys are read by the first wait, one per pass: +20 +20 +20, back to
  // 0, then -20: 100 BPM from tick 0 on.
  const auto result =
      testsupport::runPlayer({"a.mid"}, virtualCapture(dir.file("c.txt")), "+++=-", dir.path);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  ExpectedSong song{96, {{0, 100}}, {}};
  song.events = {{0, {0x90, 60, 0x40}}, {96, {61, 0x40}}, {192, {62, 0x40}}};
  expectSongs(testsupport::readCapture(dir.file("c.txt")), {song});
}

// Standard error names each file by its path as typed, with the system's
// reason when it cannot be opened; a folder with no song in it is such a file.
TEST(PlayerRun, FileThatCannotBeOpenedIsReportedAndSkipped) {
  TempDir dir;
  dir.write("good.mid", threeNotes(60));
  std::filesystem::create_directory(dir.file("Sub"));
  dir.write("Sub/notes.txt", {'x'});
  std::filesystem::create_directory(dir.file("Empty"));
  std::filesystem::create_symlink("loop.mid", dir.file("loop.mid"));
  const struct {
    std::string typed, line;
  } cases[] = {
      {"nothere.mid", "ERROR: nothere.mid: Can't open: No such file or directory"},
      {"Sub/Song.Mid", "ERROR: Sub/Song.Mid: Can't open: No such file or directory"},
      {"Empty", "ERROR: Empty: Can't open: Is a directory"},
      {"Sub/", "ERROR: Sub/: Can't open: Is a directory"},
      {"good.mid/x.mid", "ERROR: good.mid/x.mid: Can't open: Not a directory"},
      {"loop.mid", "ERROR: loop.mid: Can't open: Too many levels of symbolic links"},
      {"Sub/notes.txt", "ERROR: Sub/notes.txt: Not a standard MIDI file"},
      // A line as long as its path.
      {"Sub/" + std::string(3000, 'x'),
       "ERROR: Sub/" + std::string(3000, 'x') + ": Can't open: File name too long"},
  };
  for (const auto& c : cases) {
    const auto result = testsupport::runPlayer({c.typed, "good.mid"},
                                               virtualCapture(dir.file("c.txt")), "", dir.path);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, c.line + "\n");
    EXPECT_EQ(songsPlayed(testsupport::readCapture(dir.file("c.txt"))), "<") << c.typed;
  }
}

// Every file of the malformed corpus ends only its own song, with its message.
TEST(PlayerRun, MalformedFilesEndOnlyTheirSong) {
  const std::string corpus = std::string(PC98_SOURCE_DIR) + "/tests/data/malformed";
  std::ifstream table(corpus + "/expected.tsv");
  ASSERT_TRUE(table.good()) << "no corpus table";
  TempDir dir;
  dir.write("good.mid", threeNotes(60));
  std::string line;
  int cases = 0;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t tab = line.find('\t');
    const std::string file = line.substr(0, tab);
    std::string message = tab == std::string::npos ? "" : line.substr(tab + 1);
    // Standard error names the file as typed.
    if (const std::size_t name = message.find("NAME"); name != std::string::npos) {
      message.replace(name, 4, file);
    }
    const auto result = testsupport::runPlayer({file, dir.file("good.mid")},
                                               virtualCapture(dir.file("c.txt")), "", corpus);
    ++cases;
    EXPECT_EQ(result.exitStatus, 0) << file;
    if (message.empty()) {
      EXPECT_EQ(result.err, "") << file;
    } else {
      EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1), message + "\n") << file;
    }
    // The next file still plays in full, and the run ends with the reset.
    const auto capture = testsupport::readCapture(dir.file("c.txt"));
    const Bytes tail = {0x90, 60, 0x40, 61, 0x40, 62, 0x40};
    ASSERT_GE(capture.size(), tail.size() + 17) << file;
    for (std::size_t i = 0; i < tail.size(); ++i) {
      EXPECT_EQ(capture[capture.size() - 17 - tail.size() + i].byte, tail[i]) << file;
    }
  }
  EXPECT_GE(cases, 13);
}

}  // namespace

namespace {

TEST(LivePlayerRun, BreakRequestSendsTheResetAndEndsAsBrokenOff) {
  TempDir dir;
  // Notes a second apart: the break comes while the player waits.
  dir.write("long.mid", testsupport::song(0, 96,
                                          {TrackBuilder{}
                                               .event(0, {0x90, 0x3C, 0x40})
                                               .event(192, {0x90, 0x3D, 0x40})
                                               .event(192, {0x90, 0x3E, 0x40})
                                               .end()}));
  dir.write("next.mid", threeNotes(70));
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    // Sent once the first note has left: the break lands in the wait for the second.
    std::remove(dir.file("c.txt").c_str());
    const auto result = testsupport::runPlayer(
        {"long.mid", "next.mid"},
        {"PC98PLAY_MIDI=capture:" + dir.file("c.txt"), "PC98PLAY_DISPLAY=none",
         "PC98PLAY_CLOCK=real"},
        "", dir.path, signal, testsupport::whenCaptureHolds(dir.file("c.txt"), 17 + 3));
    EXPECT_EQ(result.endedBySignal, 0) << signal;
    EXPECT_EQ(result.exitStatus, 130) << signal << result.err;
    const auto capture = testsupport::readCapture(dir.file("c.txt"));
    // Reset, the first note, then the reset of the break as the last bytes.
    ASSERT_EQ(capture.size(), 17u + 3u + 17u) << signal;
    EXPECT_EQ(capture[17].byte, 0x90);
    for (std::size_t i = 0; i < 17; ++i) {
      EXPECT_EQ(capture[20 + i].byte, testsupport::resetBytes()[i]) << signal;
    }
  }
}

}  // namespace
