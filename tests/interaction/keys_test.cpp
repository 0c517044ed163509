/*
 * Passes single keys straight to interaction::handleKey, with no song playing, and checks what
 * each one changes. The tests write the shared globals in common first, then read back those
 * globals and the text cells the key redrew. Keys that end the song leave handleKey by throwing
 * common::AbortTrap, which outcomeOf turns into a number that a table of cases can hold.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "interaction/wait_loop.h"
#include "support/capture_fixture.h"
#include "textui/text_panels.h"

namespace {

class Keys : public testsupport::CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    // Set after the base set-up so that these values stand. The periodOffset cases fit a period of
    // 6 minus the offset at this division: 5 gives 1, -114 gives 120, and -10 gives the wc=16 read
    // from the screen.
    common::division = 96;
    machine::computeDecayPeriod(96);
  }
  static std::string cells(int column, int row, int length) {
    std::string out;
    for (int i = 0; i < length; ++i) {
      // A row is 80 cells and only the low byte of each is compared: column 68 of row 3 starts at
      // cell 308.
      out += static_cast<char>(machine::text().chars[row * 80 + column + i] & 0xFF);
    }
    return out;
  }
  // The outcome a key ends the song with, or -1.
  static int outcomeOf(int16_t key) {
    // Only AbortTrap is caught; another exception still fails the test.
    try {
      interaction::handleKey(key);
    } catch (const common::AbortTrap& trap) {
      return trap.outcome;
    }
    return -1;
  }
};

TEST_F(Keys, ValuesMoveWithinTheirBounds) {
  common::VisualSettings& s = common::visualSettings;
  struct Case {
    char key;
    int16_t common::VisualSettings::*field;
    int16_t before, after;
  } cases[] = {
      {'.', &common::VisualSettings::decayStep, 14, 15},
      {'D', &common::VisualSettings::decayStep, 15, 15},
      {'0', &common::VisualSettings::decayStep, 2, 1},
      {'d', &common::VisualSettings::decayStep, 1, 1},
      {'4', &common::VisualSettings::releaseLength, 2, 1},
      {'s', &common::VisualSettings::releaseLength, 1, 1},
      {'6', &common::VisualSettings::releaseLength, 14, 15},
      {'S', &common::VisualSettings::releaseLength, 15, 15},
      {'7', &common::VisualSettings::trailGain, 2, 1},
      {'g', &common::VisualSettings::trailGain, 1, 1},
      {'9', &common::VisualSettings::trailGain, 14, 15},
      {'G', &common::VisualSettings::trailGain, 15, 15},
      {'1', &common::VisualSettings::periodOffset, 0, -1},
      {'m', &common::VisualSettings::periodOffset, -10, -10},
      {'3', &common::VisualSettings::periodOffset, 0, 1},
      {'M', &common::VisualSettings::periodOffset, 5, 5},        // the period cannot go below 1
      {'m', &common::VisualSettings::periodOffset, -115, -114},  // nor above 120
  };
  for (const Case& c : cases) {
    // Each case sets its own starting value, so the order of the cases does not matter.
    s.*c.field = c.before;
    EXPECT_EQ(outcomeOf(c.key), -1);
    EXPECT_EQ(s.*c.field, c.after) << c.key << " from " << c.before;
  }
  // A key at its bound still redraws the numbers column.
  s.decayStep = 15;
  // Filler over all five cells, so that text left from the loop cannot pass for a redraw.
  textui::putText(68, 3, "xxxxx");
  interaction::handleKey('.');
  EXPECT_EQ(cells(68, 3, 5), "d=15 ");
  s.periodOffset = -10;
  interaction::handleKey('1');
  EXPECT_EQ(cells(68, 2, 12), "m=-10 wc=16 ");
}

TEST_F(Keys, TempoKeysAreBoundedAndShown) {
  common::fileTempo = 120;
  common::tempoOffset = 460;
  interaction::handleKey('+');
  EXPECT_EQ(common::tempoOffset, 480);  // 600 BPM at the most
  EXPECT_EQ(cells(68, 6, 10), "tempo 600 ");
  EXPECT_EQ(cells(68, 7, 9), " =120+480");
  // Back to offset 0 first; from 480 the "-" would give 460.
  interaction::handleKey('=');
  interaction::handleKey('-');
  EXPECT_EQ(common::tempoOffset, -20);
  // The closing blank shows that the last digit of the longer "+480" was wiped.
  EXPECT_EQ(cells(68, 7, 9), " =120-20 ");
}

// On a song beyond the bounds "-" and "+" move from the bound they play at
// ("-" on 1,200 BPM: 600, then 580); the rewrite never goes against the key.
TEST_F(Keys, TempoKeysOnASongBeyondTheBoundsMoveFromTheBound) {
  // At 3 BPM "-" stops at offset -2, which is 1 BPM, the lower bound. From -60 a "+" also lands on
  // -2, since -40 would still be below it. At 120 BPM an offset of 540 stays under "+", because
  // cutting it to 480 would lower it.
  struct Case {
    int16_t fileTempo;
    int16_t before;
    int16_t key;
    int16_t after;
  } cases[] = {
      {1200, 0, '+', 0},    {1200, 0, '-', -600},  {1200, -600, '-', -620}, {1200, -100, '=', 0},
      {1200, 40, '+', 40},  {1200, 40, '-', -600}, {3, 0, '-', -2},         {3, 0, '+', 20},
      {3, -60, '+', -2},    {3, -60, '=', 0},      {120, 460, '+', 480},    {120, -100, '-', -119},
      {120, 540, '+', 540}, {120, 540, '-', 480},
  };
  for (const Case& c : cases) {
    common::fileTempo = c.fileTempo;
    common::tempoOffset = c.before;
    interaction::handleKey(c.key);
    EXPECT_EQ(common::tempoOffset, c.after)
        << c.fileTempo << " BPM, offset " << c.before << ", key " << char(c.key);
    char shown[16];
    // Padded to four places to fill the ten cells compared.
    std::snprintf(shown, sizeof shown, "tempo %-4d", common::tempoInForce());
    EXPECT_EQ(cells(68, 6, 10), shown);
  }
  // The next song at 120 BPM plays at its own tempo after "+" at 1,200.
  common::fileTempo = 1200;
  common::tempoOffset = 0;
  // The offset has to stay 0 here: a stored -600 would hold the next song far below its 120 BPM.
  interaction::handleKey('+');
  common::fileTempo = 120;
  EXPECT_EQ(common::tempoInForce(), 120);
}

TEST_F(Keys, EndingKeysAndTheMessageLine) {
  struct Case {
    int16_t key;
    int outcome;
    bool clearsMessage;
  } cases[] = {
      {0x1B, 1, true},  {0x0D, 3, true},  {0x08, 4, true},  {'q', 2, false},
      {'Q', 2, false},  {'I', -1, false}, {'/', -1, false}, {'2', -1, false},
      {'5', -1, false}, {'8', -1, false}, {-1, -1, false},  {0x7F, -1, false},
  };
  for (const Case& c : cases) {
    // Shown again for each case, since an earlier key may have cleared it.
    textui::showMessage("ERROR: %s", "kept");
    EXPECT_EQ(outcomeOf(c.key), c.outcome) << c.key;
    // The flag and the text on the line are checked apart, as either could change alone. Q ends
    // the song yet leaves both.
    const bool shown = (common::playerFlags & common::kFlagMessageOnScreen) != 0;
    EXPECT_EQ(shown, !c.clearsMessage) << c.key;
    EXPECT_EQ(messageLine().empty(), c.clearsMessage) << c.key;
  }
}

TEST_F(Keys, TabAndIShowAndHide) {
  machine::hideTextLayer();
  interaction::handleKey('\t');
  EXPECT_TRUE(machine::textLayerShown());
  EXPECT_NE(common::playerFlags & common::kFlagTextLayerShown, 0);
  interaction::handleKey('\t');
  EXPECT_FALSE(machine::textLayerShown());
  EXPECT_EQ(common::playerFlags & common::kFlagTextLayerShown, 0);

  // With 0xFF as its program a channel is listed as "---".
  for (auto& channel : common::channels) channel.program = 0xFF;
  interaction::handleKey('i');
  EXPECT_EQ(cells(0, 2, 8), "ch01 ---");
  // Channel n is on row n + 1, so 16 channels fill rows 2 to 17.
  EXPECT_EQ(cells(0, 17, 8), "ch16 ---");
  interaction::handleKey('i');
  EXPECT_EQ(cells(0, 2, 8), std::string(8, ' '));
  EXPECT_EQ(common::playerFlags & common::kFlagPanelShown, 0);
}

}  // namespace
