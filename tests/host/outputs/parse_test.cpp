// The byte stream parser: running status, whole messages, and long system
// exclusive messages in pieces.
#include "host/outputs/parse.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/smf.h"

namespace {

using testsupport::Bytes;

// Turns each event the parser completes into a short string, so that a whole byte stream can be
// checked against a list of readable lines. parse() feeds a stream byte by byte and collects these
// strings; the last test reads the events directly instead, because it checks how one long message
// is split.
std::string describe(const snd_seq_event_t& e) {
  char text[128];
  const auto& c = e.data.control;
  switch (e.type) {
    case SND_SEQ_EVENT_NOTEON:
    case SND_SEQ_EVENT_NOTEOFF:
    case SND_SEQ_EVENT_KEYPRESS:
      std::snprintf(text, sizeof text, "%s %d %d %d",
                    e.type == SND_SEQ_EVENT_NOTEON    ? "on"
                    : e.type == SND_SEQ_EVENT_NOTEOFF ? "off"
                                                      : "keypress",
                    e.data.note.channel, e.data.note.note, e.data.note.velocity);
      return text;
    case SND_SEQ_EVENT_CONTROLLER:
      std::snprintf(text, sizeof text, "cc %d %u %d", c.channel, c.param, c.value);
      return text;
    case SND_SEQ_EVENT_PGMCHANGE:
      std::snprintf(text, sizeof text, "program %d %d", c.channel, c.value);
      return text;
    case SND_SEQ_EVENT_CHANPRESS:
      std::snprintf(text, sizeof text, "pressure %d %d", c.channel, c.value);
      return text;
    case SND_SEQ_EVENT_PITCHBEND:
      std::snprintf(text, sizeof text, "bend %d %d", c.channel, c.value);
      return text;
    // The event holds only a pointer and a length for these bytes. Copying them into the string
    // here keeps the result usable after later feeds and after the parser is closed.
    case SND_SEQ_EVENT_SYSEX: {
      std::string out = "sysex";
      const auto* data = static_cast<const unsigned char*>(e.data.ext.ptr);
      for (unsigned i = 0; i < e.data.ext.len; ++i) {
        std::snprintf(text, sizeof text, " %02X", data[i]);
        out += text;
      }
      return out;
    }
    case SND_SEQ_EVENT_CLOCK:
      return "clock";
    // An unexpected event still yields a string, so it shows up in the comparison with its type
    // number instead of vanishing.
    default:
      std::snprintf(text, sizeof text, "type %d", e.type);
      return text;
  }
}

// Each call opens its own parser, so no running status or half message carries over from one case
// to the next.
std::vector<std::string> parse(const Bytes& bytes) {
  machine::midiparse::Parser parser;
  // ASSERT_TRUE would not compile here, since it returns without a value and this function returns
  // a vector.
  EXPECT_TRUE(machine::midiparse::open(parser));
  std::vector<std::string> out;
  snd_seq_event_t event;
  for (uint8_t byte : bytes) {
    // A true result means this byte completed an event. It is described at once because the next
    // feed reuses the same variable.
    if (machine::midiparse::feed(parser, byte, event)) out.push_back(describe(event));
  }
  machine::midiparse::close(parser);
  return out;
}

TEST(MidiParser, TurnsTheByteStreamIntoWholeMessages) {
  // In the first case 93h is note on for channel 3, and 3Ch 64h give note 60, velocity 100. The
  // pairs 40h 50h and 3Ch 00h then reuse that status, and velocity 0 must stay "on", not become
  // "off".
  const struct {
    Bytes bytes;
    std::vector<std::string> events;
  } cases[] = {
      // Running status across messages, and a velocity of 0.
      {{0x93, 0x3C, 0x64, 0x40, 0x50, 0x3C, 0x00}, {"on 3 60 100", "on 3 64 80", "on 3 60 0"}},
      {{0x8F, 0x45, 0x10}, {"off 15 69 16"}},
      {{0xA1, 0x30, 0x22}, {"keypress 1 48 34"}},
      {{0xB2, 0x07, 0x7F, 0x0A, 0x00}, {"cc 2 7 127", "cc 2 10 0"}},
      {{0xC9, 0x10, 0x11}, {"program 9 16", "program 9 17"}},
      {{0xD4, 0x55}, {"pressure 4 85"}},
      // 14 bits, centred on 0: 0000h is -8192, 2000h is 0, 3FFFh is 8191.
      {{0xE0, 0x00, 0x00, 0x00, 0x40, 0x7F, 0x7F}, {"bend 0 -8192", "bend 0 0", "bend 0 8191"}},
      {{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, {"sysex F0 7E 7F 09 01 F7"}},
      // A clock byte inside a message leaves the message whole.
      {{0x90, 0x3C, 0xF8, 0x64}, {"clock", "on 0 60 100"}},
      // Data before any status means nothing; a new status drops a half message.
      {{0x3C, 0x64, 0x90, 0x3C, 0xB0, 0x07, 0x20}, {"cc 0 7 32"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse(c.bytes), c.events) << ::testing::PrintToString(c.bytes);
}

TEST(MidiParser, LongSystemExclusiveComesInPiecesFramedByF0AndF7) {
  // The message is 2 + 1500 + 1 = 1503 bytes long.
  Bytes bytes = {0xF0, 0x43};
  bytes.insert(bytes.end(), 1500, 0x11);
  bytes.push_back(0xF7);
  std::size_t total = 0;
  int pieces = 0;
  machine::midiparse::Parser parser;
  ASSERT_TRUE(machine::midiparse::open(parser));
  snd_seq_event_t event;
  for (uint8_t byte : bytes) {
    if (!machine::midiparse::feed(parser, byte, event)) continue;
    ASSERT_EQ(event.type, SND_SEQ_EVENT_SYSEX);
    const auto* data = static_cast<const unsigned char*>(event.data.ext.ptr);
    // Only the first piece starts with F0h; total is still 0 then because it is increased further
    // down.
    if (total == 0) {
      EXPECT_EQ(data[0], 0xF0);
    }
    total += event.data.ext.len;
    ++pieces;
    // The sum reaches 1503 only with the last piece, which must end in F7h.
    if (total == bytes.size()) {
      EXPECT_EQ(data[event.data.ext.len - 1], 0xF7);
    }
  }
  machine::midiparse::close(parser);
  EXPECT_EQ(total, bytes.size());
  // The number and size of the pieces are left open; the test needs just more than one, with no
  // byte lost or added.
  EXPECT_GT(pieces, 1);
}

}  // namespace
