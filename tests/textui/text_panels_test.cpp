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

namespace {

class ChannelPanel : public TextPanels {
 protected:
  void SetUp() override {
    TextPanels::SetUp();
    for (auto& channel : common::channels) channel.program = 0xFF;
    common::playerFlags |= common::kFlagPanelShown;
  }
  static std::string name(int channel) { return cells(5, channel + 2, 24); }
};

TEST_F(ChannelPanel, NamesAreExactlyTwentyFourCharacters) {
  struct Case {
    int channel, program;
    const char* shown;
  } cases[] = {
      {0, 0, "Acoustic Grand Piano    "},
      {1, 24, "Acoustic Guitar (nylon) "},
      {2, 127, "Gunshot                 "},
      {3, -1, "---                     "},
      {9, 50, "Drums No.51 (Kick & Snar"},  // 26 characters, cut
      {9, 127, "Drums No.128 (CM-64/32L)"},
      {9, 2, "Drums No.3              "},
      {9, -1, "***                     "},
  };
  for (const Case& c : cases) {
    textui::showChannelProgram(c.channel, c.program);
    EXPECT_EQ(name(c.channel), c.shown) << c.program;
    EXPECT_EQ(attr(5, c.channel + 2), 0xE1);
  }
  EXPECT_EQ(common::channels[9].program, 2);  // -1 records nothing
}

TEST_F(ChannelPanel, HiddenPanelOnlyRecordsAndShowsItLater) {
  common::playerFlags &= static_cast<uint16_t>(~common::kFlagPanelShown);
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
  EXPECT_EQ(attr(0, 8), 0x81);
  EXPECT_EQ(attr(5, 8), 0x81);
  EXPECT_EQ(attr(0, 7), 0xE1);
  EXPECT_EQ(textui::textAttr, 0xE1);
  textui::putText(32, 5, "|");
  textui::clearChannelPanel();
  for (int row = 2; row <= 17; ++row) EXPECT_EQ(cells(0, row, 32), std::string(32, ' ')) << row;
  EXPECT_EQ(cells(32, 5, 1), "|");
}

TEST_F(ChannelPanel, NewFileShowsEveryPlaceholder) {
  textui::showChannelProgram(0, 5);
  textui::beginFileDisplay("B.MID", 1, 1);
  EXPECT_EQ(name(0), "---                     ");
  EXPECT_EQ(name(9), "***                     ");
}

}  // namespace
