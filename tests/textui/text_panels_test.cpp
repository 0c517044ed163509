#include "textui/text_panels.h"

#include <gtest/gtest.h>

#include "support/machine_fixture.h"

namespace {

class TextPanels : public testsupport::MachineFixture {
 protected:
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
    uint16_t colour, attribute;
  } cases[] = {{7, 0xE1}, {4, 0x81}, {0, 0x01}, {1, 0x21}, {8, 0x00}, {15, 0xE0}, {0x107, 0xE1}};
  for (const Case& c : cases) {
    textui::setTextColour(c.colour);
    EXPECT_EQ(textui::textAttr, c.attribute) << c.colour;
  }
}

TEST_F(TextPanels, TextRunsOnAcrossRowsAndStopsAtTheEndOfTextMemory) {
  textui::setTextColour(4);
  textui::putText(78, 0, "abcd");
  EXPECT_EQ(cells(78, 0, 2), "ab");
  EXPECT_EQ(cells(0, 1, 2), "cd");
  EXPECT_EQ(attr(1, 1), 0x81);
  // The last cell of text memory takes the first byte; nothing is written past it.
  textui::putText(15, 51, "xyz");
  EXPECT_EQ(machine::text().chars[machine::kTextCells - 1] & 0xFF, 'x');
  textui::putText(0, 200, "never");
}

TEST_F(TextPanels, MessageLineKeepsTheEndOfALongerMessageUntilCleared) {
  textui::showMessage("ERROR: %s: Unexpected EOF", "LONGER-NAME.MID");
  textui::showMessage("ERROR: %s: Can't open", "A.MID");
  EXPECT_EQ(messageLine(), "ERROR: A.MID: Can't openUnexpected EOF");
  EXPECT_NE(common::playerFlags & common::kFlagMessageOnScreen, 0);
  EXPECT_EQ(attr(0, 18), 0xE1);
  textui::putText(68, 18, "m=0");
  textui::clearMessage();
  EXPECT_EQ(messageLine(), "");
  EXPECT_EQ(cells(68, 18, 3), "m=0");  // 68 blanks stop short of the numbers column
  EXPECT_EQ(common::playerFlags & common::kFlagMessageOnScreen, 0);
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
  EXPECT_EQ(cells(68, 6, 10), "tempo 70  ");
  EXPECT_EQ(cells(68, 7, 9), " =90-20  ");
}

TEST_F(TextPanels, FileRowsAndPerFileReset) {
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
