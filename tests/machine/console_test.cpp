// The emulated console on text memory: the player's set-up and restore
// sequences, the saved-state bits they leave, text at the cursor, messages.
#include "machine/machine_fixture.h"

namespace machine_test {
namespace {

// Row 24, column 4 is cell 1924; at two bytes a cell that is byte 3848, or 0F08h.
constexpr int kFunctionKeyCell = 24 * 80 + 4;  // attribute offset 0F08h

bool functionKeyBit() {
  return (machine::text().attrs[kFunctionKeyCell] & 0x04) != 0;
}

// Keeps the low byte of each cell and cuts trailing spaces only, so leading ones count in
// comparisons and an all-blank row gives an empty string.
std::string row(int index) {
  std::string text;
  for (int column = 0; column < 80; ++column) {
    text.push_back(static_cast<char>(machine::text().chars[index * 80 + column] & 0xFF));
  }
  const auto end = text.find_last_not_of(' ');
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// True when rows [from, to) hold only spaces with attribute E1h.
bool blank(int from, int to) {
  // While the function key row is shown, callers stop before row 24: a cell there with bit 04h set
  // cannot match E1h, which has that bit clear.
  for (int cell = from * 80; cell < to * 80; ++cell) {
    if ((machine::text().chars[cell] & 0xFF) != ' ' ||
        (machine::text().attrs[cell] & 0xFF) != 0xE1) {
      return false;
    }
  }
  return true;
}

// Rows and columns count from 0 here but from 1 in the escape sequences, so ESC[20;1H is row 19,
// column 0.
void expectState(bool twenty, bool keys, bool cursor, int cursorRow, int cursorColumn) {
  const machine::ConsoleState state = machine::consoleState();
  EXPECT_EQ(state.twentyLines, twenty);
  EXPECT_EQ(state.functionKeyRow, keys);
  EXPECT_EQ(state.cursorShown, cursor);
  EXPECT_EQ(state.cursorRow, cursorRow);
  EXPECT_EQ(state.cursorColumn, cursorColumn);
}

using Console = MachineTest;

TEST_F(Console, StartsAsMsDosLeavesIt) {
  expectState(false, true, true, 0, 0);
  EXPECT_EQ(machine::readCrtMode() & 1, 0);
  EXPECT_TRUE(functionKeyBit());
  EXPECT_TRUE(blank(0, 24));
  EXPECT_TRUE(machine::textLayerShown());
  EXPECT_FALSE(machine::graphicsShown());
}

TEST_F(Console, SetupThenRestoreFromTwentyFiveLines) {
  // Puts a character on the screen and moves the cursor, so the blank screen and the cursor at 0,
  // 0 checked below have something to undo.
  machine::consoleWrite("Z");
  machine::consoleWrite("\x1b[2J\x1b[>1h\x1b[>3h\x1b[>5h");
  expectState(true, false, false, 0, 0);
  EXPECT_EQ(machine::readCrtMode() & 1, 1);
  EXPECT_FALSE(functionKeyBit());
  EXPECT_TRUE(blank(0, 25));

  machine::consoleWrite("\x1b[>5l");
  machine::consoleWrite("\x1b[20;1Hhit [return]");
  expectState(true, false, true, 19, 12);
  EXPECT_EQ(row(19), "hit [return]");
  EXPECT_EQ(machine::text().attrs[19 * 80] & 0xFF, 0xE1);
  machine::consoleWrite("\x1b[>1l");
  EXPECT_TRUE(functionKeyBit());
  machine::consoleWrite("\x1b[>3l");
  machine::consoleWrite("\x1b[2J");
  expectState(false, true, true, 0, 0);
  EXPECT_EQ(machine::readCrtMode() & 1, 0);
  EXPECT_TRUE(functionKeyBit());
  EXPECT_TRUE(blank(0, 24));
}

TEST_F(Console, TheSavedBitsFollowTheModesInEveryCombination) {
  for (const char* modes : {"\x1b[>3h", "\x1b[>1h", "\x1b[>3h\x1b[>1h", ""}) {
    // Drops the modes of the previous round, so each combination starts from 25 lines with the
    // function key row shown.
    machine::finishProgram(0);
    machine::consoleWrite(modes);
    const machine::ConsoleState state = machine::consoleState();
    EXPECT_EQ((machine::readCrtMode() & 1) != 0, state.twentyLines) << modes;
    EXPECT_EQ(functionKeyBit(), state.functionKeyRow) << modes;
  }
}

TEST_F(Console, TextGoesToTheCursorAndUnknownSequencesVanish) {
  machine::consoleWrite("\x1b[2J\x1b[>1h\x1b[>3h");
  // The m and ?25l sequences take no cell, so C and D follow AB directly, and the cursor still
  // counts as shown in the check further down.
  machine::consoleWrite("\x1b[5;10HAB\x1b[1m\x1b[?25lC\x1b[0;33mD\r\nE");
  EXPECT_EQ(row(4), "         ABCD");
  EXPECT_EQ(row(5), "E");
  machine::consoleWrite("\x1b[");  // a sequence split over two writes
  // The half-read sequence has to be kept between calls. The f form moves the cursor as H does: to
  // row 2, column 1, and writing F takes it to column 2.
  machine::consoleWrite("3;2fF");
  EXPECT_EQ(row(2), " F");
  expectState(true, false, true, 2, 2);
  machine::consoleWrite("\x1b[99;99H");  // kept on the screen
  expectState(true, false, true, 19, 79);
}

TEST_F(Console, FinishProgramReturnsToProgramStart) {
  machine::consoleWrite("\x1b[>1h\x1b[>3h\x1b[>5hXYZ");
  machine::hideTextLayer();
  machine::startGraphics();
  machine::writePalette(3, 1, 2, 3);
  machine::planes().plane[2][100] = 0x55;
  uint8_t before[3];
  machine::finishProgram(0);
  // Read after finishProgram() despite the array's name: it holds the colour left by the reset,
  // which must differ from the 1, 2, 3 written above.
  machine::readPalette(3, before[0], before[1], before[2]);
  expectState(false, true, true, 0, 0);
  EXPECT_TRUE(functionKeyBit());
  EXPECT_TRUE(blank(0, 24));
  EXPECT_TRUE(machine::textLayerShown());
  EXPECT_FALSE(machine::graphicsShown());
  EXPECT_EQ(machine::planes().plane[2][100], 0);
  EXPECT_FALSE(before[0] == 1 && before[1] == 2 && before[2] == 3);
}

TEST_F(Console, MessagesReachTheMessageFdWithControlBytesMadeHarmless) {
  prepareVirtual();
  // Escape (1Bh) and DEL (7Fh) each become '?', the trailing spaces go and a newline is added.
  machine::announceMessage("ERROR: \x1b[2JA\x7f.MID: Can't open    ");
  machine::announceMessage("    ");  // a blank line is not reported
  machine::announceMessage("ERROR: B.MID: Not a MIDI file");
  EXPECT_EQ(messages(), "ERROR: ?[2JA?.MID: Can't open\nERROR: B.MID: Not a MIDI file\n");
}

}  // namespace
}  // namespace machine_test
