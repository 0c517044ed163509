// Key decoding of terminal bytes, and keys from a pipe up to its end.
#include "machine/key_decoder.h"
#include "machine/machine_fixture.h"

namespace machine_test {
namespace {

// The keys as text: bytes as they are, the arrows and page keys as <R> <L>
// <PD> <PU>.
void appendKeys(std::string& keys, const uint16_t* codes, int count) {
  for (int i = 0; i < count; ++i) {
    switch (codes[i]) {
      case machine::kKeyRight:
        keys += "<R>";
        break;
      case machine::kKeyLeft:
        keys += "<L>";
        break;
      case machine::kKeyPageDown:
        keys += "<PD>";
        break;
      case machine::kKeyPageUp:
        keys += "<PU>";
        break;
      default:
        keys.push_back(static_cast<char>(codes[i]));
    }
  }
}

// Bytes fed as they arrive; "|" stands for the Escape wait running out there.
std::string decode(const std::string& bytes, bool thenTimeout, bool* pendingAfter = nullptr) {
  machine::KeyDecoder decoder;
  std::string keys;
  uint16_t out[2];
  for (char byte : bytes) {
    if (byte == '|') {
      appendKeys(keys, out, machine::decodeTerminalTimeout(decoder, out));
      continue;
    }
    appendKeys(keys, out, machine::decodeTerminalByte(decoder, static_cast<uint8_t>(byte), out));
  }
  if (pendingAfter != nullptr) *pendingAfter = machine::decoderPending(decoder);
  if (thenTimeout) appendKeys(keys, out, machine::decodeTerminalTimeout(decoder, out));
  return keys;
}

TEST(KeyDecoder, TerminalBytesBecomeKeyCodes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string keys;  // after the Escape wait has run out
  };
  const Case cases[] = {
      {"DEL is Backspace", "\x7f", "\x08"},
      {"BS stays Backspace", "\x08", "\x08"},
      {"Return", "\r", "\r"},
      {"lone Escape", "\x1b", "\x1b"},
      {"cursor up", "\x1b[A", ""},
      {"F1 (SS3)", "\x1bOP", ""},
      {"F5 with parameters", "\x1b[15~", ""},
      {"Ctrl-Right between keys", "a\x1b[1;5Cb", "a<R>b"},
      {"Linux console F1", "\x1b[[A", ""},
      {"Linux console F3", "\x1b[[C", ""},
      {"Right, Left", "\x1b[C\x1b[D", "<R><L>"},
      {"Right, Left in keypad mode", "\x1bOC\x1bOD", "<R><L>"},
      {"Page Down, Page Up", "\x1b[6~\x1b[5~", "<PD><PU>"},
      {"Page Down with a modifier", "\x1b[6;2~", "<PD>"},
      {"F15 is no page key", "\x1b[55~\x1b[56~", ""},
      {"Space", " ", " "},
      {"Alt chord", "\x1bg", ""},
      {"Alt chord, then a key", "\x1bgq", "q"},
      {"Alt with Return", "\x1b\r", ""},
      {"Alt with an arrow", "\x1b\x1b[B", ""},
      {"Alt with Escape", "\x1b\x1b", ""},
      {"Escape, the wait, then a letter", "\x1b|q", "\x1bq"},
      {"Escape, the wait, then a sequence", "\x1b|\x1b[B", "\x1b"},
      {"two Escapes, each alone", "\x1b|\x1b", "\x1b\x1b"},
      {"keys after a sequence", "\x1b[Aq+", "q+"},
      {"plain keys", "gG.=", "gG.="},
      // The strings terminals answer in are no keys, whole or in pieces.
      {"kitty's answer", "\x1b_Gi=31;OK\x1b\\q", "q"},
      {"a device control string", "\x1bP1$r0m\x1b\\+", "+"},
      {"an operating system command ended by BEL", "\x1b]11;rgb:0/0/0\x07-", "-"},
      {"a string cut off by a key", "\x1b_Gi=31\x1b[Cq", "<R>q"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.bytes, true), c.keys) << c.name;
}

TEST(KeyDecoder, ALoneEscapeWaitsForTheRestOfASequence) {
  bool pending = false;
  EXPECT_EQ(decode("\x1b", false, &pending), "");
  EXPECT_TRUE(pending);
  EXPECT_EQ(decode("\x1b[", true), "");  // an unfinished sequence is dropped, not Escape
}

using PipeKeyboard = MachineTest;

TEST_F(PipeKeyboard, BytesComePlainUntilTheEnd) {
  prepareVirtual();
  EXPECT_EQ(machine::readKey(), -1);
  EXPECT_TRUE(machine::keysCanCome());
  typeKeys(std::string("\x7f\x1b[A\r\0q", 7));
  endKeys();
  std::string keys;
  for (int16_t key; (key = machine::readKey()) != -1;) keys.push_back(static_cast<char>(key));
  EXPECT_EQ(keys, std::string("\x7f\x1b[A\r\0q", 7));
  EXPECT_FALSE(machine::keysCanCome());
  machine::waitForInput();  // returns at once: no key can come
  machine::startTickTimer();
  machine::waitForTickOrInput(10);  // the dead pipe no longer ends sleeps
  EXPECT_EQ(machine::readTickCount(), 10u);
}

TEST_F(PipeKeyboard, KeysTypedAheadStayWaitingUntilTheEnd) {
  prepareVirtual();
  typeKeys("ab");
  endKeys();
  EXPECT_TRUE(machine::keysCanCome());
  machine::waitForInput();
  EXPECT_EQ(machine::readKey(), 'a');
  EXPECT_TRUE(machine::keysCanCome());
  EXPECT_EQ(machine::readKey(), 'b');
  EXPECT_FALSE(machine::keysCanCome());
}

TEST_F(PipeKeyboard, NoKeyboardBeforePrepare) {
  EXPECT_EQ(machine::readKey(), -1);
  EXPECT_FALSE(machine::keysCanCome());
}

}  // namespace
}  // namespace machine_test
