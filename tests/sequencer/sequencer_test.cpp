/*
 * Builds small tracks byte by byte, runs them through the track reader, the event output and the
 * scheduler, and checks the bytes sent, the channel state, the screen text and the timing. Byte
 * tests go through play(), which loads, plays and strips the reset messages; reader tests use
 * startReading() and call the reader directly. Timing tests call playTracks() themselves and,
 * after machine::shutdown(), read the sent bytes with their times from the capture. Division,
 * tempo, offset, channels and tracks are globals in common, so a test has to set what it depends
 * on before it plays.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "host/host.h"
#include "sequencer/event_output.h"
#include "sequencer/scheduler.h"
#include "sequencer/track_reader.h"
#include "support/capture_fixture.h"
#include "support/smf.h"

namespace {

using Bytes = std::vector<uint8_t>;

// play() sets the division and the programs of the channels but leaves the tempo offset and the
// mute flags as they stand, so a test may set those before calling it.
class Sequencer : public testsupport::CaptureFixture {
 protected:
  // Loads the tracks and plays them; returns the bytes sent after the reset
  // messages, or the message line when playback was broken off.
  Bytes play(const std::vector<Bytes>& trackData, std::string* message = nullptr) {
    song::resetTrackStorage();
    for (std::size_t i = 0; i < trackData.size(); ++i) {
      EXPECT_EQ(loadTrack(static_cast<int>(i), trackData[i]), 0);
    }
    common::division = 96;
    // FFh is no MIDI program number, so a channel that holds it has had no program yet. A first
    // note-on turns it into 0, which ChannelStateFollowsTheStream checks.
    for (auto& channel : common::channels) channel.program = 0xFF;
    try {
      sequencer::playTracks();
    } catch (const common::AbortTrap& trap) {
      EXPECT_EQ(trap.outcome, common::kOutcomeEscape);
      // Written only when playback was broken off: a caller that expects an error keeps its empty
      // string when the song plays through, and its comparison fails.
      if (message != nullptr) *message = messageLine();
    }
    Bytes sent = sentBytes();
    // A capture shorter than 17 bytes is left whole, so that a broken reset shows in the
    // comparison instead of passing for an empty song.
    if (sent.size() >= 17) sent.erase(sent.begin(), sent.begin() + 17);
    return sent;
  }

  // Puts a loaded track at its first byte, as playback does.
  static common::TrackState& startReading(int index) {
    common::TrackState& track = common::tracks[index];
    track.currentChunk = track.firstChunk;
    track.readIndex = 0;
    // Covers the current chunk only; for a longer track fetchByte has to move on to the next one.
    // The track must be loaded, since firstChunk is used without a check.
    track.bytesLeft = track.firstChunk->length;
    return track;
  }
};

// Each byte gives seven bits, the highest first, and bit 7 says that another byte follows: 81 00
// is 1 x 128 + 0 = 128. With five bytes the top bits fall off: 90 80 80 80 00 is 16 x 2^28 = 2^32,
// which leaves 0.
TEST_F(Sequencer, VariableLengthQuantities) {
  struct Case {
    Bytes data;
    uint32_t value;
  } cases[] = {
      {{0x00}, 0},
      {{0x7F}, 127},
      {{0x81, 0x00}, 128},
      {{0xFF, 0xFF, 0xFF, 0x7F}, 268435455},
      {{0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFFFFFFu},  // five bytes keep the low 32 bits
      {{0x90, 0x80, 0x80, 0x80, 0x00}, 0},
  };
  for (const Case& c : cases) {
    song::resetTrackStorage();
    ASSERT_EQ(loadTrack(0, c.data), 0);
    EXPECT_EQ(sequencer::readVarLen(startReading(0)), c.value);
    song::freeTrackStorage();
  }
}

// The tempo is 60,000,000 / microseconds per beat, cut to a whole number: 07 A1 20 is 500,000 and
// gives 120, FF FF FF is 16,777,215 and gives 3 from 3.58.
TEST_F(Sequencer, TempoEvents) {
  struct Case {
    Bytes data;  // after the FFh
    int16_t tempo;
    // The byte read after the event shows how many bytes the reader took. With a length byte of 4
    // the tempo still takes three, so the fourth, 33h, comes next.
    uint8_t nextByte;
  } cases[] = {
      {{0x51, 0x03, 0x07, 0xA1, 0x20, 0x55}, 120, 0x55},
      {{0x51, 0x03, 0x0F, 0x42, 0x40, 0x55}, 60, 0x55},
      {{0x51, 0x03, 0xFF, 0xFF, 0xFF, 0x55}, 3, 0x55},
      {{0x51, 0x03, 0x00, 0x00, 0x00, 0x55}, 77, 0x55},         // tempo 0 leaves the tempo
      {{0x51, 0x04, 0x07, 0xA1, 0x20, 0x33, 0x55}, 120, 0x33},  // three bytes whatever the length
      {{0x01, 0x03, 0x61, 0x62, 0x63, 0x55}, 77, 0x55},         // a text event is skipped
      {{0x01, 0x00, 0x55}, 77, 0x55},
  };
  for (const Case& c : cases) {
    song::resetTrackStorage();
    ASSERT_EQ(loadTrack(0, c.data), 0);
    // No tempo event in the rows works out to 77, so a tempo left alone can be told from a
    // computed one.
    common::fileTempo = 77;
    common::TrackState& track = startReading(0);
    EXPECT_EQ(sequencer::readMetaEvent(track), c.data[0]);
    EXPECT_EQ(common::fileTempo, c.tempo);
    EXPECT_EQ(sequencer::fetchByte(track), c.nextByte);
    song::freeTrackStorage();
  }
}

TEST_F(Sequencer, ReadingCrossesBlocksAndStepsBackAcrossThem) {
  Bytes data(65408 + 10);
  // Neighbouring bytes differ by 7 modulo 256, and byte 65,408, the first of the second block, is
  // 80h where byte 0 is 00h. A read that is skipped, repeated or wrapped to the block's start
  // therefore shows.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  song::resetTrackStorage();
  ASSERT_EQ(loadTrack(4, data), 0);
  common::TrackState& track = startReading(4);
  for (std::size_t i = 0; i < 65408; ++i) ASSERT_EQ(sequencer::fetchByte(track), data[i]);
  EXPECT_EQ(sequencer::fetchByte(track), data[65408]);
  // Only one byte of the second block has been read here, so this step back lands on the edge
  // between the blocks, and the same byte must come again.
  sequencer::unreadByte(track);
  EXPECT_EQ(sequencer::fetchByte(track), data[65408]);
  for (std::size_t i = 65409; i < data.size(); ++i) ASSERT_EQ(sequencer::fetchByte(track), data[i]);
  try {
    // All 65,418 bytes are used up. Positions count from 1, so the missing byte is number 65,419.
    sequencer::fetchByte(track);
    FAIL() << "read past the end";
  } catch (const common::AbortTrap& trap) {
    EXPECT_EQ(trap.outcome, common::kOutcomeEscape);
  }
  EXPECT_EQ(messageLine(), "ERROR: Unexpected data end at position 65419 track 4");
}

// Bytes go out as they are read, so the part of an event before the fault has already been sent:
// in 90 3C the status and the note go out, then the second data byte is missing at position 4. The
// first row holds a complete note and fails at the delta time that should follow it.
TEST_F(Sequencer, MalformedTracksAreReportedWithPositionAndTrack) {
  const Bytes good = {0x00, 0xFF, 0x2F, 0x00};
  struct Case {
    std::vector<Bytes> tracks;
    const char* message;
    Bytes sent;
  } cases[] = {
      {{{0x00, 0x90, 0x3C, 0x40}},
       "ERROR: Unexpected data end at position 5 track 0",
       {0x90, 0x3C, 0x40}},
      {{{0x00, 0xF4}}, "ERROR: Illegal event at position 2 track 0", {}},
      {{{0x00, 0x3C, 0x40}},
       "ERROR: Illegal event at position 1 track 0",
       {}},  // no running status
      {{{0x00, 0xF9}}, "ERROR: Illegal event at position 2 track 0", {}},
      {{good, good, {0x00, 0xF1, 0x00}}, "ERROR: Illegal event at position 2 track 2", {}},
      {{{0x00, 0x90, 0x3C}}, "ERROR: Unexpected data end at position 4 track 0", {0x90, 0x3C}},
      {{{0x00, 0xF0, 0x05, 0x01}},
       "ERROR: Unexpected data end at position 5 track 0",
       {0xF0, 0x01}},
      {{{0x81}}, "ERROR: Unexpected data end at position 2 track 0", {}},
  };
  for (const Case& c : cases) {
    // TearDown comes first because gtest has already set the fixture up once; the last SetUp is
    // matched by gtest's own TearDown. Each row thus starts without the bytes or the message of
    // the row before.
    TearDown();
    SetUp();
    std::string message;
    const Bytes sent = play(c.tracks, &message);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(sent, c.sent) << c.message;
  }
}

// A status byte equal to the last one sent is dropped, but a system exclusive ends that, so 90h is
// sent again after it. On the input side F0h stays the running status: in 00 02 43 12 the 02 is
// then a length, and F0 43 12 goes out.
TEST_F(Sequencer, EventOutputWithRunningStatusAndSystemExclusive) {
  struct Case {
    const char* what;
    Bytes track;  // without the end-of-track
    Bytes sent;
  } cases[] = {
      {"running status in and out",
       {0x00, 0x90, 0x3C, 0x40, 0x00, 0x3C, 0x00},
       {0x90, 0x3C, 0x40, 0x3C, 0x00}},
      {"two channels",
       {0x00, 0x90, 0x3C, 0x40, 0x00, 0x91, 0x3C, 0x40},
       {0x90, 0x3C, 0x40, 0x91, 0x3C, 0x40}},
      {"note off after note on",
       {0x00, 0x90, 0x3C, 0x40, 0x00, 0x80, 0x3C, 0x40},
       {0x90, 0x3C, 0x40, 0x80, 0x3C, 0x40}},
      {"sysex without its length",
       {0x00, 0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7},
       {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
      {"F7 escape", {0x00, 0xF7, 0x02, 0x43, 0x12}, {0xF7, 0x43, 0x12}},
      {"status again after sysex",
       {0x00, 0x90, 0x3C, 0x40, 0x00, 0xF0, 0x01, 0xF7, 0x00, 0x90, 0x3D, 0x40},
       {0x90, 0x3C, 0x40, 0xF0, 0xF7, 0x90, 0x3D, 0x40}},
      {"running status after sysex is sysex",
       {0x00, 0xF0, 0x01, 0xF7, 0x00, 0x02, 0x43, 0x12},
       {0xF0, 0xF7, 0xF0, 0x43, 0x12}},
      {"one data byte",
       {0x00, 0xC0, 0x05, 0x00, 0xD0, 0x10, 0x00, 0x11},
       {0xC0, 0x05, 0xD0, 0x10, 0x11}},
      {"data bytes sent as read", {0x00, 0x90, 0xBC, 0xC0}, {0x90, 0xBC, 0xC0}},
      {"meta events send nothing",
       {0x00, 0xFF, 0x01, 0x02, 0x41, 0x42, 0x00, 0xB0, 0x0A, 0x40},
       {0xB0, 0x0A, 0x40}},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    Bytes track = c.track;
    // Without an end-of-track the reader would run off the data after the last event and playback
    // would be broken off, as in the malformed rows.
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
    EXPECT_EQ(play({track}), c.sent) << c.what;
  }
}

// The bend is the 14-bit value less 8192, low seven bits first: 00 40 is 64 x 128 - 8192 = 0, and
// 7F 7F is 16383 - 8192 = 8191. Controller 7 sets the volume and controller 11 the expression.
TEST_F(Sequencer, ChannelStateFollowsTheStream) {
  play({{0x00, 0xB0, 0x07, 0x64, 0x00, 0xB1, 0x0B, 0x50, 0x00, 0xE2, 0x00,
         0x40, 0x00, 0xE3, 0x7F, 0x7F, 0x00, 0xE4, 0x00, 0x00, 0x00, 0x95,
         0x3C, 0x00, 0x00, 0xC6, 0x85, 0x00, 0xFF, 0x2F, 0x00}});
  EXPECT_EQ(common::channels[0].volume, 100);
  EXPECT_EQ(common::channels[1].expression, 80);
  EXPECT_EQ(common::channels[2].pitchBend, 0);
  EXPECT_EQ(common::channels[3].pitchBend, 8191);
  EXPECT_EQ(common::channels[4].pitchBend, -8192);
  EXPECT_EQ(common::channels[5].program, 0);  // a first note-on, even of velocity 0
  EXPECT_EQ(common::channels[6].program, 5);  // bit 7 cleared
}

TEST_F(Sequencer, MutedChannelSendsNothingButRecordsItsProgram) {
  for (auto& channel : common::channels) channel.program = 0xFF;
  common::channels[0].enabled = 0;
  const Bytes sent = play({{0x00, 0x91, 0x3C, 0x40, 0x00, 0xC0, 0x05, 0x00, 0x90, 0x3C, 0x40, 0x00,
                            0x91, 0x3D, 0x40, 0x00, 0xFF, 0x2F, 0x00}});
  // The muted events also leave the outgoing running status as it was: the second 91h is dropped
  // although events of channel 0 stood between the two notes.
  EXPECT_EQ(sent, (Bytes{0x91, 0x3C, 0x40, 0x3D, 0x40}));
  EXPECT_EQ(common::channels[0].program, 5);
}

TEST_F(Sequencer, EventsOfOneTickGoTrackByTrack) {
  // Two events at tick 0 in each of two tracks, then one at tick 10 in
  // track 1 and tick 10 in track 0 after a delta of 0 from tick 10.
  const Bytes sent = play({
      {0x00, 0x90, 0x01, 0x01, 0x00, 0x90, 0x02, 0x01, 0x0A, 0x90,
       0x05, 0x01, 0x00, 0x90, 0x06, 0x01, 0x00, 0xFF, 0x2F, 0x00},
      {0x00, 0x91, 0x03, 0x01, 0x00, 0x91, 0x04, 0x01, 0x0A, 0x91, 0x07, 0x01, 0x00, 0xFF, 0x2F,
       0x00},
  });
  // Track 0 finishes its whole tick, events with a delta of 0 included, before track 1 has its
  // turn, so a status byte appears just where the tracks change over.
  EXPECT_EQ(sent, (Bytes{0x90, 0x01, 0x01, 0x02, 0x01, 0x91, 0x03, 0x01, 0x04, 0x01, 0x90, 0x05,
                         0x01, 0x06, 0x01, 0x91, 0x07, 0x01}));
}

// The offset is moved until file tempo plus offset lies in 1..600: 120 + 500 is 620, so it becomes
// 600 - 120 = 480; 120 - 140 is below 1, so it becomes 1 - 120 = -119. The last row wraps in 16
// bits: 1 + 32768 is 32769, stored as -32767.
TEST_F(Sequencer, TempoIsBoundedByRewritingTheOffset) {
  struct Case {
    int16_t fileTempo, offset, expectedOffset;
  } cases[] = {
      {120, 500, 480}, {120, -140, -119}, {120, 20, 20}, {3, -20, -2}, {-32768, 0, -32767},
  };
  common::division = 96;
  machine::startTickTimer();
  for (const Case& c : cases) {
    common::fileTempo = c.fileTempo;
    common::tempoOffset = c.offset;
    sequencer::applyTempo();
    EXPECT_EQ(common::tempoOffset, c.expectedOffset) << c.fileTempo << " " << c.offset;
  }
}

// A tempo out of 1..600 BPM that comes from the song is played at the bound
// and leaves the user's offset alone, so the next song keeps its own tempo;
// the offset carried in is bounded again as each song starts at 120 BPM (+540
// from a 60 BPM song is +480 for a 100 BPM one: 580 BPM); the tempo rows show
// the tempo in force from the song's start.
TEST_F(Sequencer, ATempoOutOfBoundsFromTheSongIsClampedAndTheOffsetKept) {
  const Bytes fast = {0x00, 0xFF, 0x51, 0x03, 0x00, 0xC3, 0x50,  // 50,000 us: 1,200 BPM
                      0x00, 0x90, 60,   100,  0x60, 0x80, 60,   0, 0x00, 0xFF, 0x2F, 0x00};
  const Bytes plain = {0x00, 0x90, 61, 100, 0x60, 0x80, 61, 0, 0x00, 0xFF, 0x2F, 0x00};
  const Bytes hundred = {0x00, 0xFF, 0x51, 0x03, 0x09, 0x27, 0xC0,  // 600,000 us: 100 BPM
                         0x00, 0x90, 62,   100,  0x60, 0x80, 62,   0, 0x00, 0xFF, 0x2F, 0x00};
  auto numberRow = [](int row) {
    std::string text;
    for (int column = 68; column < 80; ++column) {
      text += static_cast<char>(machine::text().chars[row * 80 + column] & 0xFF);
    }
    return text;
  };
  const struct {
    const Bytes* song;
    int16_t offset, offsetAfter;
    // The blanks at the end catch digits left by the song before: =120+0 is shorter than the
    // =1200+0 that stood there.
    const char* rows[2];
    // At division 96 the 60h ticks from note-on to note-off are one beat, so 600 BPM gives
    // 60,000,000 / 600 = 100,000 us.
    long double noteUs;  // 96 ticks
  } songs[] = {
      {&fast, 0, 0, {"tempo 600 ", " =1200+0  "}, 100000},
      {&plain, 0, 0, {"tempo 120 ", " =120+0  "}, 500000},
      {&plain, 500, 480, {"tempo 600 ", " =120+480  "}, 100000},
      {&hundred, 540, 480, {"tempo 580 ", " =100+480  "}, 60e6L / 580},
  };
  common::division = 96;
  for (const auto& s : songs) {
    common::tempoOffset = s.offset;
    song::resetTrackStorage();
    ASSERT_EQ(loadTrack(0, *s.song), 0);
    sequencer::playTracks();
    machine::stopTickTimer();
    song::freeTrackStorage();
    EXPECT_EQ(common::tempoOffset, s.offsetAfter);
    for (int row : {0, 1}) {
      EXPECT_EQ(numberRow(6 + row).substr(0, std::strlen(s.rows[row])), s.rows[row]);
    }
  }
  // The songs share one capture, read once after the last of them, so the lengths come out in the
  // order of the songs array.
  machine::shutdown();
  std::vector<uint64_t> lengths;
  uint64_t on = 0;
  for (const testsupport::CapturedByte& captured : testsupport::readCapture(capturePath_)) {
    // No data byte in these songs has bit 7 set, so within them 90h and 80h are status bytes.
    // Note-on and note-off take turns, so running status drops neither.
    if (captured.byte == 0x90) on = captured.microseconds;
    if (captured.byte == 0x80) lengths.push_back(captured.microseconds - on);
  }
  ASSERT_EQ(lengths.size(), std::size(songs));
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    EXPECT_NEAR(static_cast<long double>(lengths[i]), songs[i].noteUs, 1.0L) << "song " << i;
  }
}

// Every event falls where the file's exact tempo puts it: one tick lasts
// 60 / (division x (60,000,000 / microseconds + offset)) seconds, whatever
// whole number of beats per minute the tempo rows show.
TEST_F(Sequencer, EventsFallAtTheFilesExactTempo) {
  struct Tempo {
    uint32_t tick, microseconds;
  };
  // In the second row 700,000 us is 85.714 BPM and the offset makes it 95.714, so a beat of 480
  // ticks lasts 626,866 us.
  struct Case {
    const char* what;
    int16_t division, offset;
    // In the rows of very short beats the whole number overflows 16 bits: 60,000,000 / 915 is
    // 65,573, which wraps to 37 and looks like a tempo within the bounds. The bound must therefore
    // act on the exact value.
    std::vector<Tempo> tempos;  // at ticks in order, the first at 0
  } cases[] = {
      {"90 BPM stored as 666,667 us", 96, 0, {{0, 666667}}},
      {"85.7 BPM at division 480 with an offset of +10", 480, 10, {{0, 700000}}},
      {"a change mid-beat to 180.0002 BPM", 120, 0, {{0, 700000}, {1201, 333333}}},
      {"600.5 BPM plays at 600", 96, 0, {{0, 99917}}},
      {"1,200 BPM plays at 600", 96, 0, {{0, 50000}}},
      {"3.58 BPM less 3 plays at 1", 96, -3, {{0, 16777215}}},
      // Beats under 100,000 us whose whole number wraps into the bounds.
      {"915 us a beat (37 in the rows) plays at 600", 96, 0, {{0, 915}}},
      {"908 us a beat (543 in the rows) plays at 600", 96, 0, {{0, 908}}},
      {"457 us a beat (219 in the rows) plays at 600", 96, 0, {{0, 457}}},
      {"915 us less 20 plays at 600", 96, -20, {{0, 915}}},
      {"1 us a beat (-30976 in the rows) plays at 600", 96, 0, {{0, 1}}},
      {"100 BPM, then 915 us from tick 1200", 96, 0, {{0, 600000}, {1200, 915}}},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    // The exact tempo within the bounds, whatever whole number it wraps to.
    auto played = [&](uint32_t microseconds) {
      // The offset is added before the bounds apply. The other way round, 915 us less 20 would
      // play at 600 - 20 = 580 instead of 600.
      return std::clamp(60e6L / microseconds + c.offset, 1.0L, 600.0L);
    };
    // A note every 40 ticks for 2,400 ticks, on a track of its own, on
    // channels 1 and 2 in turn so that each sends its status.
    Bytes notes;
    // The change of channel at each note keeps running status from dropping the status byte, by
    // which the 2400 / 40 + 1 = 61 notes are found later.
    for (uint32_t tick = 0; tick <= 2400; tick += 40) {
      notes.insert(notes.end(), {static_cast<uint8_t>(tick == 0 ? 0x00 : 0x28),
                                 static_cast<uint8_t>(0x90 | ((tick / 40) & 1)), 0x3C, 0x40});
    }
    notes.insert(notes.end(), {0x00, 0xFF, 0x2F, 0x00});
    Bytes conductor;
    uint32_t at = 0;
    for (const Tempo& t : c.tempos) {
      // The delta counts from the tempo before it, and the subtraction is unsigned, so the ticks
      // of a row must not go down.
      testsupport::appendVarLen(conductor, t.tick - at);
      at = t.tick;
      conductor.insert(
          conductor.end(),
          {0xFF, 0x51, 0x03, static_cast<uint8_t>(t.microseconds >> 16),
           static_cast<uint8_t>(t.microseconds >> 8), static_cast<uint8_t>(t.microseconds)});
    }
    conductor.insert(conductor.end(), {0x00, 0xFF, 0x2F, 0x00});
    song::resetTrackStorage();
    ASSERT_EQ(loadTrack(0, conductor), 0);
    ASSERT_EQ(loadTrack(1, notes), 0);
    common::division = c.division;
    common::tempoOffset = c.offset;
    sequencer::playTracks();
    machine::stopTickTimer();
    song::freeTrackStorage();
    machine::shutdown();
    std::vector<uint64_t> times;
    for (const testsupport::CapturedByte& captured : testsupport::readCapture(capturePath_)) {
      if ((captured.byte & 0xFE) == 0x90) times.push_back(captured.microseconds);
    }
    ASSERT_EQ(times.size(), 61u) << c.what;
    const uint64_t start = times[0];
    for (std::size_t k = 0; k < times.size(); ++k) {
      const uint32_t tick = static_cast<uint32_t>(k * 40);
      long double us = 0;
      // Adds the time spent under each tempo up to the note. At division 120 the note at tick 1240
      // has 1201 ticks at 700,000 us a beat and 39 at 333,333: 7,005,833 + 108,333, about
      // 7,114,167 us.
      for (std::size_t i = 0; i < c.tempos.size(); ++i) {
        const uint32_t from = c.tempos[i].tick;
        const uint32_t to = i + 1 < c.tempos.size() ? c.tempos[i + 1].tick : UINT32_MAX;
        // A note on the very tick of a change has spent no time under the new tempo yet.
        if (tick <= from) break;
        const uint32_t ticks = std::min(tick, to) - from;
        us += ticks * 60e6L / (c.division * played(c.tempos[i].microseconds));
      }
      // Times are compared from the first note, not from note to note, so a rounding error that
      // builds up over the song goes past the one microsecond allowed.
      EXPECT_NEAR(static_cast<long double>(times[k] - start), us, 1.0L)
          << c.what << ": note " << k << " at tick " << tick;
    }
  }
}

TEST_F(Sequencer, EmptySongSendsTheResetAndEnds) {
  song::resetTrackStorage();
  common::division = 96;
  // With no track loaded, playback has to end without meeting an end-of-track event. play() would
  // cut off the reset messages that are compared here.
  sequencer::playTracks();
  EXPECT_EQ(sentBytes(), testsupport::resetBytes());
}

}  // namespace
