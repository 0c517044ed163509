/*
 * Feeds raw bytes to common::decodeText and compares the UTF-8 it writes, first with ample room
 * for the choice of encoding and the control bytes, then with a small capacity for the cut.
 */
#include "common/text_decode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// `cap` counts the terminator and must not exceed the 256 bytes of `out`.
std::string decoded(const std::string& bytes, std::size_t cap = 256) {
  char out[256];
  const std::size_t length =
      common::decodeText(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out, cap);
  // The string stops at the first NUL, so a NUL inside the text or a length counting the
  // terminator fails here.
  EXPECT_EQ(length, std::string(out).size());
  return out;
}

TEST(TextDecode, UTF8AsItIsElseShiftJISElseLatin1) {
  struct Case {
    const char* what;
    // Texts holding a NUL need an explicit length, or the literal would end there.
    std::string bytes;
    std::string text;
  } cases[] = {
      {"ASCII", "Hello", "Hello"},
      {"UTF-8 kanji", "曲名", "曲名"},
      {"Shift-JIS kanji", "\x8B\xC8\x96\xBC", "曲名"},
      {"half-width katakana", "\xB6\xD7\xB5\xB9", "ｶﾗｵｹ"},
      {"kanji, kana and half-width katakana",
       "\x96\xE9\x96\xBE\x82\xAF\x82\xCC\xD2\xDB\xC3\xDE\xA8", "夜明けのﾒﾛﾃﾞｨ"},
      {"a 5Ch trail byte is no backslash", "\x95\x5C\x8E\xA6", "表示"},
      {"Latin-1", "Caf\xE9 cr\xE8me", "Café crème"},
      {"a lead byte at the end is Latin-1", "Se\xF1", "Señ"},
      {"UTF-8 in its longest form is not UTF-8", "\xC0\xAF", "ﾀｯ"},
      {"line ends and tabs become spaces", "a\tb\r\nc", "a b  c"},
      {"other control bytes become ?",
       std::string("a\x01"
                   "b\x1B[2Jc\x7F",
                   9),
       "a?b?[2Jc?"},
      {"C1 controls become ?",
       "x\xC2\x9B"
       "31my",
       "x?31my"},
      {"padding NULs are dropped", std::string("end\0\0", 5), "end"},
      {"a NUL inside becomes ?", std::string("a\0b", 3), "a?b"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded(c.bytes), c.text) << c.what;
}

TEST(TextDecode, ALongTextIsCutAtAWholeCharacter) {
  // Room for 7 bytes and the terminator: two kanji (6 bytes), not a third's part.
  EXPECT_EQ(decoded("歌詞表示", 8), "歌詞");
  // The limit applies to the output: these 6 bytes would become 9.
  EXPECT_EQ(decoded("\x89\xCC\x8E\x8C\x95\x5C", 8), "歌詞");
  EXPECT_EQ(decoded("abcdefghij", 4), "abc");
  // Room for 4: é and ! take 3, the next é needs 2.
  EXPECT_EQ(decoded("\xE9!\xE9!\xE9", 5), "é!");
}

}  // namespace
