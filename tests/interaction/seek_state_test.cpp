// A seek leaves the sound module and ChannelState as playing to the same
// position does. Each song is played in virtual time twice: once with seek
// keys, once straight to the position the seeks land on, each stopped half
// a tick after that position's events (or later, having played on); the
// bytes of each run go to a model of a sound module, and the two models must
// agree (under two readings of the data entry controllers and two of Reset
// All Controllers, which modules differ on), as must ChannelState.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <tuple>

#include "common/common.h"
#include "host/host.h"
#include "sequencer/song_map.h"
#include "song/song_playback.h"
#include "support/capture_fixture.h"
#include "support/smf.h"

namespace {

using testsupport::Bytes;

// ---------------------------------------------------------------------------
// A model of a sound module: what it keeps of the messages it receives.

struct Module {
  // false: a data entry MSB keeps the LSB and increments step the MSB;
  // true: the MSB clears the LSB and increments step the 14-bit value.
  bool fourteenBit = false;
  // true: Reset All Controllers also keeps the sound controllers (70-79),
  // every effect depth (91-95) and the LSBs of volume and pan, as FluidSynth does.
  bool keepsSoundControllers = false;

  struct Channel {
    // The bank select waits for the next program, which takes it.
    int program = 0, bankMsb = 0, bankLsb = 0, programBankMsb = 0, programBankLsb = 0;
    int bend = 8192, pressure = 0;
    int local = -1, omni = -1, monoPoly = -1;  // the last mode message of each pair
    std::array<int, 128> controllers{};
    int rpn[2] = {127, 127}, nrpn[2] = {127, 127};
    int selected = -1;                                    // 1 RPN, 0 NRPN
    std::map<std::tuple<int, int, int>, int> parameters;  // value MSB x 128 + LSB
    Channel() { resetControllers(true, false); }
    void resetControllers(bool all, bool keepsSound) {
      for (int c = 0; c < 128; ++c) {
        if (!all && (c == 0 || c == 32 || c == 7 || c == 10 || c == 91 || c == 93)) continue;
        if (!all && keepsSound &&
            ((c >= 70 && c <= 79) || (c >= 91 && c <= 95) || c == 39 || c == 42)) {
          continue;
        }
        controllers[c] = c == 7 ? 100 : c == 10 ? 64 : c == 11 ? 127 : c == 91 ? 40 : 0;
      }
      bend = 8192;
      pressure = 0;
      rpn[0] = rpn[1] = nrpn[0] = nrpn[1] = 127;
      selected = -1;
    }
    // Numbers selected at the null parameter (127, 127) select none.
    int selection() const {
      const int* number = selected == 1 ? rpn : nrpn;
      return selected >= 0 && number[0] == 127 && number[1] == 127 ? -1 : selected;
    }
    bool operator==(const Channel& other) const {
      Channel a = *this, b = other;
      a.selected = a.selection();
      b.selected = b.selection();
      return std::tie(a.program, a.bankMsb, a.bankLsb, a.programBankMsb, a.programBankLsb, a.bend,
                      a.pressure, a.local, a.omni, a.monoPoly, a.controllers, a.selected,
                      a.parameters) == std::tie(b.program, b.bankMsb, b.bankLsb, b.programBankMsb,
                                                b.programBankLsb, b.bend, b.pressure, b.local,
                                                b.omni, b.monoPoly, b.controllers, b.selected,
                                                b.parameters) &&
             std::equal(a.rpn, a.rpn + 2, b.rpn) && std::equal(a.nrpn, a.nrpn + 2, b.nrpn);
    }
  };
  std::array<Channel, 16> channels;
  std::map<Bytes, Bytes> sysex;  // the last message of each address

  bool operator==(const Module& other) const {
    return channels == other.channels && sysex == other.sysex;
  }

  void dataStep(Channel& ch, int controller, int value) {
    if (ch.selected < 0) return;
    const int* number = ch.selected == 1 ? ch.rpn : ch.nrpn;
    if (number[0] == 127 && number[1] == 127) return;  // the null parameter
    int& v = ch.parameters[{ch.selected, number[0], number[1]}];
    int msb = v / 128, lsb = v % 128;
    switch (controller) {
      case 6:
        msb = value;
        if (fourteenBit) lsb = 0;
        break;
      case 38:
        lsb = value;
        break;
      default: {
        const int step = controller == 96 ? 1 : -1;
        if (fourteenBit) {
          const int whole = std::clamp(msb * 128 + lsb + step, 0, 16383);
          msb = whole / 128;
          lsb = whole % 128;
        } else {
          msb = std::clamp(msb + step, 0, 127);
        }
      }
    }
    v = msb * 128 + lsb;
  }

  void message(const Bytes& m) {
    if (m[0] == 0xF0) {
      static const Bytes gmOn = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
      static const Bytes gsReset = {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40,
                                    0x00, 0x7F, 0x00, 0x41, 0xF7};
      if (m == gmOn || m == gsReset) {
        channels = {};
        sysex.clear();
        return;
      }
      // A Roland DT1 message: its address is its key.
      const Bytes key(m.begin(), m.begin() + std::min<std::size_t>(m.size(), 8));
      sysex[key] = m;
      return;
    }
    Channel& ch = channels[m[0] & 0x0F];
    switch (m[0] >> 4) {
      case 0xB: {
        const int c = m[1], v = m[2];
        if (c == 0) ch.bankMsb = v;
        if (c == 32) ch.bankLsb = v;
        if (c == 101 || c == 100) {
          ch.rpn[c == 101 ? 0 : 1] = v;
          ch.selected = 1;
        }
        if (c == 99 || c == 98) {
          ch.nrpn[c == 99 ? 0 : 1] = v;
          ch.selected = 0;
        }
        if (c == 6 || c == 38 || c == 96 || c == 97) dataStep(ch, c, v);
        if (c == 121) ch.resetControllers(false, keepsSoundControllers);
        if (c == 122) ch.local = v;
        if (c == 124 || c == 125) ch.omni = c;
        if (c == 126 || c == 127) ch.monoPoly = c * 128 + v;
        if (c != 0 && c != 32 && (c < 96 || c > 101) && c != 6 && c != 38 && c < 120) {
          ch.controllers[c] = v;
        }
        break;
      }
      case 0xC:
        ch.program = m[1];
        ch.programBankMsb = ch.bankMsb;
        ch.programBankLsb = ch.bankLsb;
        break;
      case 0xD:
        ch.pressure = m[1];
        break;
      case 0xE:
        ch.bend = m[1] + 128 * m[2];
        break;
      default:
        break;  // notes: a seek cuts them
    }
  }

  // The messages of a byte stream, with running status.
  void feed(const std::vector<uint8_t>& stream) {
    uint8_t running = 0;
    std::size_t i = 0;
    while (i < stream.size()) {
      Bytes m;
      if (stream[i] == 0xF0) {
        while (i < stream.size()) {
          m.push_back(stream[i]);
          if (stream[i++] == 0xF7) break;
        }
        running = 0;
        message(m);
        continue;
      }
      if (stream[i] & 0x80) running = stream[i++];
      m.push_back(running);
      const int kind = running >> 4;
      const int count = kind == 0xC || kind == 0xD ? 1 : 2;
      for (int k = 0; k < count && i < stream.size(); ++k) m.push_back(stream[i++]);
      message(m);
    }
  }
};

// ---------------------------------------------------------------------------
// The songs

struct Message {
  uint32_t tick;
  int track;
  Bytes bytes;  // sysex: F0 and the rest, its length added when written
};

struct Song {
  int16_t division = 96;
  std::vector<std::pair<uint32_t, uint32_t>> tempos = {{0, 500000}};  // tick, microseconds
  std::vector<Message> messages;
  uint32_t endTick = 0;

  void add(uint32_t tick, Bytes bytes, int track = 1) {
    messages.push_back({tick, track, std::move(bytes)});
  }
  Bytes file() const {
    std::vector<Message> all = messages;
    for (const auto& [tick, us] : tempos) {
      all.push_back({tick,
                     0,
                     {0xFF, 0x51, 0x03, static_cast<uint8_t>(us >> 16),
                      static_cast<uint8_t>(us >> 8), static_cast<uint8_t>(us)}});
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const Message& a, const Message& b) { return a.tick < b.tick; });
    std::vector<Bytes> tracks;
    for (int track = 0; track < 3; ++track) {
      Bytes data;
      uint32_t at = 0;
      for (const Message& m : all) {
        if (m.track != track) continue;
        testsupport::appendVarLen(data, m.tick - at);
        at = m.tick;
        if (m.bytes[0] == 0xF0) {
          data.push_back(0xF0);
          testsupport::appendVarLen(data, static_cast<uint32_t>(m.bytes.size() - 1));
          data.insert(data.end(), m.bytes.begin() + 1, m.bytes.end());
        } else {
          data.insert(data.end(), m.bytes.begin(), m.bytes.end());
        }
      }
      testsupport::appendVarLen(data, endTick > at ? endTick - at : 0);
      data.insert(data.end(), {0xFF, 0x2F, 0x00});
      tracks.push_back(data);
    }
    return testsupport::song(1, static_cast<uint16_t>(division), tracks);
  }
  // Song time of a tick and a tick's length, in nanoseconds, at the exact tempo.
  long double tickNs(uint32_t tick) const {
    uint32_t us = tempos[0].second;
    for (const auto& [at, value] : tempos) {
      if (at < tick + 1) us = value;
    }
    return us * 1000.0L / division;
  }
  long double ns(uint32_t tick) const {
    long double total = 0;
    for (std::size_t i = 0; i < tempos.size(); ++i) {
      const uint32_t from = tempos[i].first;
      const uint32_t to = i + 1 < tempos.size() ? tempos[i + 1].first : UINT32_MAX;
      if (tick <= from) break;
      total += (std::min(tick, to) - from) * (tempos[i].second * 1000.0L / division);
    }
    return total;
  }
  // The first tick whose time is `at` or later.
  uint32_t tickAt(long double at) const {
    uint32_t low = 0, high = endTick + 1;
    while (low < high) {
      const uint32_t middle = (low + high) / 2;
      if (ns(middle) >= at - 0.5L) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    return low;
  }
};

Bytes roland(uint8_t a1, uint8_t a2, uint8_t a3, uint8_t value) {
  const uint8_t sum = static_cast<uint8_t>((128 - (a1 + a2 + a3 + value) % 128) % 128);
  return {0xF0, 0x41, 0x10, 0x42, 0x12, a1, a2, a3, value, sum, 0xF7};
}

// A note every beat on channel 1 to the end, so that every song sounds.
void addBeat(Song& song) {
  for (uint32_t tick = 0; tick + 48 < song.endTick; tick += 96) {
    song.add(tick, {0x90, 60, 100}, 2);
    song.add(tick + 48, {0x80, 60, 0}, 2);
  }
}

Song setUpThenManySysex() {
  Song song;
  song.endTick = 2400;
  song.add(0, roland(0x40, 0x01, 0x30, 0x05));  // the set-up, first of all
  for (uint32_t n = 0; n < 1100; ++n) {
    song.add(1 + n, roland(0x41, static_cast<uint8_t>(n >> 7), static_cast<uint8_t>(n & 0x7F), 1));
  }
  addBeat(song);
  return song;
}

Song dataEntriesAndIncrements() {
  Song song;
  song.endTick = 2400;
  // Channel 1: bend range through RPN 0: 2, up twice, LSB 10, then 5 and up once.
  for (const Bytes& m : std::vector<Bytes>{{0xB0, 101, 0},
                                           {0xB0, 100, 0},
                                           {0xB0, 6, 2},
                                           {0xB0, 96, 0},
                                           {0xB0, 96, 0},
                                           {0xB0, 38, 10},
                                           {0xB0, 6, 5},
                                           {0xB0, 96, 0}}) {
    song.add(10, m);
  }
  // Channel 2: fine tuning (RPN 1) stepped down from its MSB and LSB.
  for (const Bytes& m : std::vector<Bytes>{{0xB1, 101, 0},
                                           {0xB1, 100, 1},
                                           {0xB1, 6, 64},
                                           {0xB1, 38, 0},
                                           {0xB1, 97, 0},
                                           {0xB1, 97, 0}}) {
    song.add(20, m);
  }
  // Channel 10: 20 GS drum NRPNs (pitch of each drum), then the numbers of the last.
  for (uint8_t note = 35; note < 55; ++note) {
    song.add(30u + note, {0xB9, 99, 0x18});
    song.add(30u + note, {0xB9, 98, note});
    song.add(30u + note, {0xB9, 6, static_cast<uint8_t>(note + 10)});
  }
  song.add(300, {0xB0, 6, 7});  // channel 1 again, later: 7 and down once
  song.add(301, {0xB0, 97, 0});
  addBeat(song);
  return song;
}

Song manyTempoChanges() {
  Song song;
  song.endTick = 19000;
  song.tempos.clear();
  for (uint32_t n = 0; n < 9000; ++n) song.tempos.push_back({2 * n, n % 2 == 0 ? 500000 : 400000});
  for (uint32_t tick = 0; tick < 19000; tick += 8) {
    song.add(tick, {0xB0, 1, static_cast<uint8_t>((tick / 8) % 128)});
  }
  addBeat(song);
  return song;
}

Song bendsResetsAndControllers() {
  Song song;
  song.endTick = 2400;
  song.tempos = {{0, 666667}};  // 90 BPM stored as 666,667 us
  song.add(0, {0xB0, 7, 90});
  song.add(0, {0xB0, 1, 50});
  song.add(0, {0xE0, 0x10, 0x30});
  song.add(100, {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7});  // GS reset
  song.add(101, {0xC0, 12});
  song.add(102, {0xB0, 11, 70});
  song.add(103, {0xE0, 0x00, 0x50});
  song.add(200, {0xB3, 7, 30});
  song.add(201, {0xB3, 121, 0});  // Reset All Controllers: volume stays
  song.add(202, {0xB3, 74, 9});
  song.add(203, {0xD3, 44});
  addBeat(song);
  return song;
}

// A bank select after the program; on another channel a bank LSB after it,
// on a third a bank with no program.
Song bankAfterProgram() {
  Song song;
  song.endTick = 2400;
  song.add(10, {0xB0, 0, 8});
  song.add(11, {0xC0, 25});
  song.add(12, {0xB0, 0, 0});
  song.add(20, {0xB1, 0, 1});
  song.add(21, {0xB1, 32, 2});
  song.add(22, {0xC1, 5});
  song.add(23, {0xB1, 32, 3});
  song.add(24, {0xB1, 0, 1});  // the same MSB again
  song.add(30, {0xB2, 0, 4});
  addBeat(song);
  return song;
}

// Mode messages against number order: Poly then Mono, Omni On then Off,
// Mono then Poly, Local Off then On.
Song modesInSongOrder() {
  Song song;
  song.endTick = 2400;
  song.add(10, {0xB0, 127, 0});
  song.add(11, {0xB0, 126, 1});
  song.add(12, {0xB1, 125, 0});
  song.add(13, {0xB1, 124, 0});
  song.add(14, {0xB2, 126, 0});
  song.add(15, {0xB2, 127, 0});
  song.add(16, {0xB3, 122, 0});
  song.add(17, {0xB3, 127, 0});
  song.add(18, {0xB3, 122, 127});
  addBeat(song);
  return song;
}

// Controllers, a bend and a parameter before Reset All Controllers; a data
// entry long after it, which playing sends to no parameter.
Song controllersBeforeAReset() {
  Song song;
  song.endTick = 2400;
  for (const Bytes& m : std::vector<Bytes>{{0xB4, 74, 20},
                                           {0xB4, 71, 5},
                                           {0xB4, 94, 33},
                                           {0xB4, 1, 30},
                                           {0xB4, 7, 90},
                                           {0xE4, 0x10, 0x50},
                                           {0xB4, 101, 0},
                                           {0xB4, 100, 0},
                                           {0xB4, 6, 12},
                                           {0xB4, 121, 0},
                                           {0xB4, 11, 40}}) {
    song.add(10, m);
  }
  song.add(1500, {0xB4, 6, 5});
  addBeat(song);
  return song;
}

// One seek: a key at a tick of the song (pressed half a tick after it).
struct Press {
  uint32_t tick;
  int16_t key;
};

struct Case {
  const char* what;
  Song (*song)();
  std::vector<Press> presses;
  uint32_t playedOnTo = 0;  // the run stops at this tick, after the last seek's
};

class SeekState : public testsupport::CaptureFixture {
 protected:
  struct Run {
    std::vector<uint8_t> bytes;
    std::array<common::ChannelState, 16> channels;
  };
  // Plays the song with keys at clock times; Escape ends it.
  Run play(const Song& song, const std::vector<std::pair<long double, int16_t>>& keys) {
    TearDown();
    SetUp();
    common::channels[5].pitchBend = 777;  // carried in from an earlier song
    dir_.write("s.mid", song.file());
    std::vector<machine::ScriptedKey> scripted;
    for (const auto& [at, key] : keys) scripted.push_back({static_cast<uint64_t>(at), key});
    typeKeys(scripted);
    EXPECT_EQ(song::playSong(dir_.file("s.mid").c_str(), "S.MID", 1, 1), common::kOutcomeEscape);
    Run run;
    std::copy(std::begin(common::channels), std::end(common::channels), run.channels.begin());
    run.bytes = sentBytes();
    return run;
  }
};

TEST_F(SeekState, ASeekLeavesTheModuleAndChannelStateAsPlayingToItsPosition) {
  const Case cases[] = {
      {"a set-up, then 1,100 system exclusives; back to after them all",
       setUpThenManySysex,
       {{2112, machine::kKeyLeft}}},
      {"the same, ahead over them", setUpThenManySysex, {{100, machine::kKeyRight}}},
      {"data entries, increments and 20 drum parameters; ahead",
       dataEntriesAndIncrements,
       {{5, machine::kKeyRight}}},
      {"the same, ahead and back",
       dataEntriesAndIncrements,
       {{200, machine::kKeyRight}, {1900, machine::kKeyLeft}}},
      {"9,000 tempo changes; back from after the 8,192nd",
       manyTempoChanges,
       {{17500, machine::kKeyLeft}}},
      {"the same, ahead from before the 8,192nd to after it",
       manyTempoChanges,
       {{16900, machine::kKeyRight}}},
      {"bends, a GS reset, Reset All Controllers at 90 BPM; ahead",
       bendsResetsAndControllers,
       {{50, machine::kKeyRight}}},
      {"the same, back", bendsResetsAndControllers, {{2000, machine::kKeyLeft}}},
      {"a bank select after the program; ahead", bankAfterProgram, {{5, machine::kKeyRight}}},
      {"the same, back", bankAfterProgram, {{1500, machine::kKeyLeft}}},
      {"mode messages against number order; ahead", modesInSongOrder, {{5, machine::kKeyRight}}},
      {"controllers and a parameter before Reset All Controllers; ahead, then on past a data "
       "entry",
       controllersBeforeAReset,
       {{5, machine::kKeyRight}},
       1600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Song song = c.song();
    // Where the seeks land, and when, by the song's exact tempo.
    std::vector<std::pair<long double, int16_t>> keys;
    long double clock = 0;  // clock time of the song's tick `position`
    uint32_t position = 0;  // the song's tick at `clock`
    for (const Press& press : c.presses) {
      const long double at =
          clock + song.ns(press.tick) - song.ns(position) + song.tickNs(press.tick) / 2;
      keys.push_back({at, press.key});
      const long double seconds = press.key == machine::kKeyRight      ? 5e9L
                                  : press.key == machine::kKeyLeft     ? -5e9L
                                  : press.key == machine::kKeyPageDown ? 30e9L
                                                                       : -30e9L;
      const long double to = std::max(0.0L, song.ns(press.tick) + seconds);
      position = std::min(song.tickAt(to), song.endTick);
      clock = at;
    }
    if (c.playedOnTo > position) {
      clock += song.ns(c.playedOnTo) - song.ns(position);
      position = c.playedOnTo;
    }
    keys.push_back({clock + song.tickNs(position) / 2, 0x1B});
    const Run seeking = play(song, keys);
    const Run straight = play(song, {{song.ns(position) + song.tickNs(position) / 2, 0x1B}});
    for (int reading = 0; reading < 4; ++reading) {
      const bool fourteenBit = (reading & 1) != 0;
      Module sought, played;
      sought.fourteenBit = played.fourteenBit = fourteenBit;
      sought.keepsSoundControllers = played.keepsSoundControllers = reading >= 2;
      sought.feed(seeking.bytes);
      played.feed(straight.bytes);
      for (int ch = 0; ch < 16; ++ch) {
        EXPECT_TRUE(sought.channels[ch] == played.channels[ch])
            << "channel " << ch + 1 << " at tick " << position
            << (fourteenBit ? " (14-bit data" : " (7-bit data")
            << (reading >= 2 ? ", sound controllers kept)" : ")");
      }
      EXPECT_EQ(sought.sysex.size(), played.sysex.size());
      EXPECT_TRUE(sought.sysex == played.sysex);
    }
    for (int ch = 0; ch < 16; ++ch) {
      const common::ChannelState& a = seeking.channels[ch];
      const common::ChannelState& b = straight.channels[ch];
      EXPECT_EQ(a.program, b.program) << "channel " << ch + 1;
      EXPECT_EQ(a.volume, b.volume) << "channel " << ch + 1;
      EXPECT_EQ(a.expression, b.expression) << "channel " << ch + 1;
      EXPECT_EQ(a.pitchBend, b.pitchBend) << "channel " << ch + 1;
    }
  }
}

}  // namespace

namespace {

// The song's length runs to its last event of any kind that playing waits
// for, a tempo event after the last note too; Right in that silent tail goes
// ahead through it, never back to the last note.
TEST_F(SeekState, ASongEndsAtItsLastEventTempoEventsIncluded) {
  Song tail;
  tail.endTick = 3000;
  tail.add(0, {0x90, 60, 100});
  tail.add(960, {0x80, 60, 0});
  tail.tempos = {{0, 500000}, {2880, 400000}};  // 15 s, 10 s after the last note
  const Song many = manyTempoChanges();
  struct Length {
    const Song* song;
    uint32_t endTick;
  } lengths[] = {{&tail, 2880}, {&many, 18992}};
  // The map itself, read from the stored tracks.
  for (const Length& l : lengths) {
    TearDown();
    SetUp();
    const Bytes file = l.song->file();
    // The tracks after the 14-byte header, each after its 8-byte chunk head.
    std::size_t at = 14;
    for (int track = 0; at + 8 <= file.size(); ++track) {
      const uint32_t size = (uint32_t{file[at + 4]} << 24) | (uint32_t{file[at + 5]} << 16) |
                            (uint32_t{file[at + 6]} << 8) | file[at + 7];
      ASSERT_EQ(loadTrack(track, Bytes(file.begin() + at + 8, file.begin() + at + 8 + size)), 0);
      at += 8 + size;
    }
    common::division = l.song->division;
    sequencer::buildSongMap();
    EXPECT_EQ(sequencer::songEndTick(), l.endTick);
    EXPECT_NEAR(static_cast<long double>(sequencer::songTimeNs(l.endTick)), l.song->ns(l.endTick),
                1.0L);
  }
  // Right at tick 1500 of the tail goes to 2460; the song then ends at the
  // tempo event, 420 ticks later, having sent no note again.
  TearDown();
  SetUp();
  dir_.write("s.mid", tail.file());
  const long double press = tail.ns(1500) + tail.tickNs(1500) / 2;
  typeKeys({{static_cast<uint64_t>(press), machine::kKeyRight}});
  EXPECT_EQ(song::playSong(dir_.file("s.mid").c_str(), "S.MID", 1, 1), common::kOutcomeNext);
  EXPECT_NEAR(static_cast<long double>(machine::nowNs()), press + 420 * tail.tickNs(1500), 1000.0L);
  machine::shutdown();
  for (const testsupport::CapturedByte& b : testsupport::readCapture(capturePath_)) {
    if (b.microseconds * 1000.0L < press) continue;
    EXPECT_NE(b.byte & 0xE0, 0x80) << "a note message after the seek";
  }
}

}  // namespace
