/*
 * Checks the text panels by what they leave in text memory: the message line, the file rows, the
 * numbers column and the channel panel. The fixtures read characters and attributes straight from
 * the machine's 80-column cells, so a test calls a textui function and compares whole stretches,
 * blanks included, which is how leftovers of earlier text show up. What is drawn also depends on
 * shared state in common, such as the channels, the tempo and the player flags, which tests set
 * before drawing.
 */
#include "textui/text_panels.h"

#include <gtest/gtest.h>

#include "support/capture_fixture.h"

namespace {

class TextPanels : public testsupport::CaptureFixture {
 protected:
  // Only the low byte of each cell is taken. A stretch that passes column 79 goes on in the next
  // row.
  static std::string cells(int column, int row, int length) {
    std::string out;
    for (int i = 0; i < length; ++i) {
      out += static_cast<char>(machine::text().chars[row * 80 + column + i] & 0xFF);
    }
    return out;
  }
  static uint16_t attr(int column, int row) { return machine::text().attrs[row * 80 + column]; }
};

TEST_F(TextPanels, ColourNumbersBecomeAttributes) {
  struct Case {
    // The low three bits of the colour move to bits 5 to 7, and bit 0 is set unless the colour has
    // bit 3: 4 gives 80h + 1 = 81h, 15 gives E0h. The high byte of 107h has no effect.
    uint16_t colour, attribute;
  } cases[] = {{7, 0xE1}, {4, 0x81}, {0, 0x01}, {1, 0x21}, {8, 0x00}, {15, 0xE0}, {0x107, 0xE1}};
  for (const Case& c : cases) {
    textui::setTextColour(c.colour);
    EXPECT_EQ(textui::textAttr, c.attribute) << c.colour;
  }
}

TEST_F(TextPanels, TextRunsOnAcrossRowsAndStopsAtTheEndOfTextMemory) {
  textui::setTextColour(4);
  // Columns 78 and 79 take "ab"; the next cell, 80, is column 0 of row 1.
  textui::putText(78, 0, "abcd");
  EXPECT_EQ(cells(78, 0, 2), "ab");
  EXPECT_EQ(cells(0, 1, 2), "cd");
  EXPECT_EQ(attr(1, 1), 0x81);
  // The last cell of text memory takes the first byte; nothing is written past it.
  textui::putText(15, 51, "xyz");
  EXPECT_EQ(machine::text().chars[machine::kTextCells - 1] & 0xFF, 'x');
  // Row 200 would start at cell 16000, far past the last one, so the call only has to return
  // without writing.
  textui::putText(0, 200, "never");
}

TEST_F(TextPanels, MessageLineKeepsTheEndOfALongerMessageUntilCleared) {
  textui::showMessage("ERROR: %s: Unexpected EOF", "LONGER-NAME.MID");
  // This text is 24 characters long, just where "Unexpected EOF" starts in the first message, so
  // that part stays.
  textui::showMessage("ERROR: %s: Can't open", "A.MID");
  EXPECT_EQ(messageLine(), "ERROR: A.MID: Can't openUnexpected EOF");
  EXPECT_NE(common::playerFlags & common::kFlagMessageOnScreen, 0);
  EXPECT_EQ(attr(0, 18), 0xE1);
  // Column 68 lies beyond what messageLine reads; only the check of all 80 cells sees whether it
  // is cleared.
  textui::putText(68, 18, "m=0");
  textui::clearMessage();
  EXPECT_EQ(messageLine(), "");
  EXPECT_EQ(cells(0, 18, 80), std::string(80, ' '));  // the whole row
  EXPECT_EQ(common::playerFlags & common::kFlagMessageOnScreen, 0);
}

// A file's failure shows on the text layer as the original showed it: the
// upper-cased name, no reason (that goes to standard error with the path).
TEST_F(TextPanels, AFileErrorShowsTheUpperCasedNameOnly) {
  textui::showFileError("SUB/A.MID", "sub/a.mid", "Can't open", "Permission denied");
  EXPECT_EQ(messageLine(), "ERROR: SUB/A.MID: Can't open");
  EXPECT_NE(common::playerFlags & common::kFlagMessageOnScreen, 0);
}

// A message longer than its row is cut at the row's end: the row below
// (the closing prompt's) keeps what it held, and the clear leaves no tail.
TEST_F(TextPanels, ALongMessageEndsWithItsRow) {
  textui::putText(0, 19, "row 19");
  // Kept whole, so that a single character running over from row 18 would show as a difference.
  const std::string below = cells(0, 19, 80);
  const std::string path = "MUSIC/" + std::string(100, 'X') + ".MID";
  textui::showMessage("ERROR: %s: Can't open", path.c_str());
  EXPECT_EQ(cells(0, 18, 80), ("ERROR: " + path).substr(0, 80));
  EXPECT_EQ(cells(0, 19, 80), below);
  textui::clearMessage();
  EXPECT_EQ(cells(0, 18, 80), std::string(80, ' '));
  EXPECT_EQ(cells(0, 19, 80), below);
}

// Each name and place in the list blanks what the one before it filled.
TEST_F(TextPanels, FileRowsBlankWhatTheRowsBeforeThemFilled) {
  // Fills row 0 and the first 20 cells of row 1.
  const std::string hundred(100, 'N');
  const struct {
    const char* what;
    std::string firstName;
    // In the "fewer digits" case "file 1000/1000" is three characters longer than "file 1/1000";
    // without blanking, the row would read "file 1/1000000".
    int firstNumber, firstCount;
    std::string name;
    int number, count;
    std::string row0, row1;  // rows 0 and 1 afterwards, trailing blanks removed
  } cases[] = {
      {"shorter name", "A-LONGER-NAME-OF-A-SONG.MID", 1, 2, "B.MID", 2, 2, "B.MID", "file 2/2"},
      {"fewer digits", "A.MID", 1000, 1000, "A.MID", 1, 1000, "A.MID", "file 1/1000"},
      {"wide numbers", "A.MID", 1, 100000, "B.MID", 99999, 100000, "B.MID", "file 99999/100000"},
      // A name that ran on into row 1 leaves nothing there either.
      {"two rows", hundred, 1, 2, "B.MID", 2, 2, "B.MID", "file 2/2"},
  };
  const auto row = [](int number) {
    std::string text = cells(0, number, 80);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    textui::beginFileDisplay(c.firstName.c_str(), c.firstNumber, c.firstCount);
    textui::beginFileDisplay(c.name.c_str(), c.number, c.count);
    EXPECT_EQ(row(0), c.row0);
    EXPECT_EQ(row(1), c.row1);
    // Column 20 is beyond "A.MID" and "B.MID", so the blanks after a name must carry the attribute
    // too.
    EXPECT_EQ(attr(20, 0), 0xE1);
  }
}

TEST_F(TextPanels, NumbersColumnAndTempoRows) {
  common::visualSettings.periodOffset = -3;
  common::visualSettings.decayStep = 12;
  machine::computeDecayPeriod(96);
  common::fileTempo = 120;
  common::tempoOffset = 0;
  textui::drawNumbersColumn();
  EXPECT_EQ(cells(68, 2, 12), "m=-3  wc=9  ");
  EXPECT_EQ(cells(68, 3, 5), "d=12 ");
  EXPECT_EQ(cells(68, 6, 10), "tempo 120 ");
  EXPECT_EQ(cells(68, 7, 9), " =120+0  ");
  common::fileTempo = 90;
  common::tempoOffset = -20;
  textui::drawTempoRows();
  // The tempo shown is the sum, 90 - 20 = 70. The blanks after it cover the last digit of the 120
  // drawn before.
  EXPECT_EQ(cells(68, 6, 10), "tempo 70  ");
  EXPECT_EQ(cells(68, 7, 9), " =90-20  ");
}

TEST_F(TextPanels, FileRowsAndPerFileReset) {
  // Values unlike the defaults, so the checks below show that beginFileDisplay resets the channel.
  common::channels[3].program = 7;
  common::channels[3].volume = 5;
  textui::beginFileDisplay("SONG.MID", 2, 12);
  EXPECT_EQ(cells(0, 0, 14), "SONG.MID      ");
  EXPECT_EQ(cells(0, 1, 12), "file 2/12   ");
  EXPECT_EQ(common::channels[3].program, 0xFF);
  EXPECT_EQ(common::channels[3].volume, 100);
  EXPECT_EQ(common::channels[3].expression, 127);
  uint8_t r = 0, g = 0, b = 0;
  machine::readPalette(10, r, g, b);  // dark red, A00h
  EXPECT_EQ(r, 0xA);
  EXPECT_EQ(g + b, 0);
}

}  // namespace

namespace {

class ChannelPanel : public TextPanels {
 protected:
  void SetUp() override {
    TextPanels::SetUp();
    // Comes after the base SetUp, which resets the shared state. FFh means no program yet, so a
    // channel shows its placeholder until a test gives it one.
    for (auto& channel : common::channels) channel.program = 0xFF;
    common::playerFlags |= common::kFlagPanelShown;
  }
  // Channel 0 is drawn in row 2, and its name follows the five cells of a label such as "ch01 ".
  static std::string name(int channel) { return cells(5, channel + 2, 24); }
};

TEST_F(ChannelPanel, NamesAreExactlyTwentyFourCharacters) {
  // Drum numbers are shown one higher than the program, 50 as No.51. A program of -1 gives "***"
  // on channel 9 and "---" on channel 3.
  struct Case {
    int channel, program;
    const char* shown;
  } cases[] = {
      {0, 0, "Acoustic Grand Piano    "},   {1, 24, "Acoustic Guitar (nylon) "},
      {2, 127, "Gunshot                 "}, {3, -1, "---                     "},
      {9, 50, "Drums No.51 (Kick & Snar"},  // 26 characters, cut
      {9, 127, "Drums No.128 (CM-64/32L)"}, {9, 2, "Drums No.3              "},
      {9, -1, "***                     "},
  };
  for (const Case& c : cases) {
    textui::showChannelProgram(c.channel, c.program);
    EXPECT_EQ(name(c.channel), c.shown) << c.program;
    EXPECT_EQ(attr(5, c.channel + 2), 0xE1);
  }
  // The last two cases for channel 9 are 2 and then -1, so the 2 must still be there.
  EXPECT_EQ(common::channels[9].program, 2);  // -1 records nothing
}

TEST_F(ChannelPanel, HiddenPanelOnlyRecordsAndShowsItLater) {
  common::playerFlags &= static_cast<uint16_t>(~common::kFlagPanelShown);
  // With the panel hidden the call stores the program and leaves the cells blank; drawChannelPanel
  // later takes the name from the stored value.
  textui::showChannelProgram(4, 40);
  textui::showChannelProgram(4, -1);
  EXPECT_EQ(common::channels[4].program, 40);
  EXPECT_EQ(cells(0, 6, 4), std::string(4, ' '));
  common::playerFlags |= common::kFlagPanelShown;
  common::channels[6].enabled = 0;  // muted: label and name in green
  textui::drawChannelPanel();
  EXPECT_EQ(cells(0, 6, 29), "ch05 Violin                  ");
  EXPECT_EQ(cells(0, 2, 29), "ch01 ---                     ");
  EXPECT_EQ(cells(0, 11, 29), "ch10 ***                     ");
  // Row 8 is the muted channel 6. Row 7 above it must keep E1h, so the green is limited to that
  // one channel.
  EXPECT_EQ(attr(0, 8), 0x81);
  EXPECT_EQ(attr(5, 8), 0x81);
  EXPECT_EQ(attr(0, 7), 0xE1);
  // The green of the muted row must not remain as the attribute for later text.
  EXPECT_EQ(textui::textAttr, 0xE1);
  // Column 32 is the first one right of the panel, so this mark shows that the clear stops at
  // column 31.
  textui::putText(32, 5, "|");
  textui::clearChannelPanel();
  for (int row = 2; row <= 17; ++row) EXPECT_EQ(cells(0, row, 32), std::string(32, ' ')) << row;
  EXPECT_EQ(cells(32, 5, 1), "|");
}

TEST_F(ChannelPanel, NewFileShowsEveryPlaceholder) {
  // Gives channel 0 a real name first; otherwise the placeholder would prove nothing about the new
  // file.
  textui::showChannelProgram(0, 5);
  textui::beginFileDisplay("B.MID", 1, 1);
  EXPECT_EQ(name(0), "---                     ");
  EXPECT_EQ(name(9), "***                     ");
}

}  // namespace
