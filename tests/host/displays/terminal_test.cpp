// The terminal display: its cells, the differ's bytes, and a real terminal
// (tmux) showing the player.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host/displays/display.h"
#include "host/displays/terminal_graphics.h"
#include "support/player.h"
#include "support/tmux.h"

namespace {

using machine::display::TermCell;
using machine::display::TermPen;

struct Screen {
  machine::TextMemory text{};
  machine::GraphicsPlanes planes{};
  machine::display::ScreenView view{};
  std::vector<TermCell> cells = std::vector<TermCell>(80 * machine::display::kMaxRows);

  Screen() {
    for (int cell = 0; cell < machine::kTextCells; ++cell) {
      text.chars[cell] = ' ';
      text.attrs[cell] = 0xE1;
    }
    view = machine::display::ScreenView{&text, &planes, {}, true, true, false, false};
    view.palette[2][0] = 15;  // colour 2 (plane 1): red
  }
  void put(int row, int column, const char* bytes, uint8_t attribute = 0xE1) {
    for (int i = 0; bytes[i] != '\0'; ++i) {
      text.chars[row * 80 + column + i] = static_cast<uint8_t>(bytes[i]);
      text.attrs[row * 80 + column + i] = attribute;
    }
  }
  const TermCell& cell(int row, int column) {
    machine::display::buildCells(view, cells.data());
    return cells[row * 80 + column];
  }
};

std::string diff(const std::vector<TermCell>& before, const std::vector<TermCell>& after,
                 bool truecolor = true, bool full = false, int columns = 80, int rows = 25) {
  static char out[300000];
  TermPen pen;
  const std::size_t length = machine::display::diffCells(before.data(), after.data(), columns, rows,
                                                         truecolor, full, pen, out, sizeof out);
  return std::string(out, length);
}

// The text a terminal would show: control sequences removed.
std::string shownText(const std::string& bytes) {
  return std::regex_replace(bytes, std::regex("\x1b\\[[0-9;?]*[A-Za-z]"), "");
}

TEST(TerminalCells, TextAndHalfBlocksOverTheGraphics) {
  Screen screen;
  // Cell (0,0): the upper 8 pixel rows red, the lower 8 black (25-line rows).
  for (int y = 0; y < 8; ++y) screen.planes.plane[1][y * 80] = 0xFF;
  EXPECT_EQ(screen.cell(0, 0), (TermCell{0x2580, 0xFF0000, 0x000000, false}));
  // Half the pixels of the upper half lit: still their full colour, never a mean.
  for (int y = 0; y < 8; ++y) screen.planes.plane[1][y * 80 + 1] = 0xF0;
  EXPECT_EQ(screen.cell(0, 1), (TermCell{0x2580, 0xFF0000, 0x000000, false}));
  // An even cell is a plain space in its colour.
  EXPECT_EQ(screen.cell(5, 5), (TermCell{' ', 0, 0, false}));
  // 20-line mode: the cell is 20 pixel rows, halves of 10.
  screen.view.twentyLines = true;
  for (int y = 0; y < 10; ++y) screen.planes.plane[1][y * 80 + 2] = 0xFF;
  EXPECT_EQ(screen.cell(0, 2), (TermCell{0x2580, 0xFF0000, 0x000000, false}));
}

// A small lit point shows its palette colour at full strength in the finest
// block that holds it, whichever mosaic the font offers.
TEST(TerminalCells, ALitPointKeepsItsFullColourInEveryMosaic) {
  using machine::display::Mosaic;
  struct Case {
    Mosaic mosaic;
    int left, top;  // the 3x3 point's top left pixel in the cell at (2, 3)
    uint32_t expected;
  };
  const Case cases[] = {
      {Mosaic::Sextants, 1, 6, 0x1FB03},   // the middle left of 2x3 (rows 0-4, 5-10, 11-15)
      {Mosaic::Sextants, 5, 13, 0x1FB1E},  // the bottom right
      {Mosaic::Sextants, 0, 0, 0x1FB00},   // the top left
      {Mosaic::Quadrants, 1, 1, 0x2598},   // the top left of 2x2
      {Mosaic::Quadrants, 5, 12, 0x2597},  // the bottom right
      {Mosaic::Halves, 3, 12, 0x2584},     // the lower half
  };
  for (const Case& c : cases) {
    Screen screen;
    screen.view.palette[1][2] = 15;  // colour 1 (plane 0): blue
    for (int y = 0; y < 3; ++y) {
      screen.planes.plane[0][(2 * 16 + c.top + y) * 80 + 3] = static_cast<uint8_t>(0xE0 >> c.left);
    }
    machine::display::buildMosaicCells(screen.view, c.mosaic, screen.cells.data());
    const TermCell& cell = screen.cells[2 * 80 + 3];
    EXPECT_EQ(cell, (TermCell{c.expected, 0x0000FF, 0x000000, false}))
        << int(c.mosaic) << " " << c.left << "," << c.top << std::hex << " U+" << cell.codepoint
        << " fg " << cell.fg << " bg " << cell.bg;
  }
  // A red cell with one black point: the point shows, black in red.
  Screen red;
  for (int y = 0; y < 16; ++y) red.planes.plane[1][y * 80] = 0xFF;
  red.planes.plane[1][2 * 80] = 0x7F;
  machine::display::buildMosaicCells(red.view, Mosaic::Quadrants, red.cells.data());
  EXPECT_EQ(red.cells[0], (TermCell{0x2598, 0x000000, 0xFF0000, false}));
  // Text over graphics takes the cell's background, not a mean.
  Screen text;
  text.put(0, 0, "A");
  for (int y = 0; y < 16; ++y) text.planes.plane[1][y * 80] = y < 12 ? 0xFF : 0;
  machine::display::buildMosaicCells(text.view, Mosaic::Sextants, text.cells.data());
  EXPECT_EQ(text.cells[0], (TermCell{'A', 0xFFFFFF, 0xFF0000, false}));
}

TEST(TerminalCells, AttributesDecideWhatShows) {
  const struct {
    uint8_t attribute;
    TermCell expected;
  } cases[] = {
      {0xE1, {'A', 0xFFFFFF, 0, false}}, {0x41, {'A', 0xFF0000, 0, false}},
      {0xE0, {' ', 0, 0, false}},         // secret
      {0xE5, {'A', 0, 0xFFFFFF, false}},  // reverse
      {0xE9, {'A', 0xFFFFFF, 0, true}},   // underline
  };
  for (const auto& c : cases) {
    Screen screen;
    screen.put(3, 4, "A", c.attribute);
    EXPECT_EQ(screen.cell(3, 4), c.expected) << int(c.attribute);
  }
  Screen hidden;
  hidden.put(3, 4, "A");
  hidden.view.textShown = false;
  EXPECT_EQ(hidden.cell(3, 4).codepoint, ' ');
  Screen katakana;
  katakana.put(0, 0, "\xB1\x5C");
  EXPECT_EQ(katakana.cell(0, 0).codepoint, 0xFF71u);
  EXPECT_EQ(katakana.cell(0, 1).codepoint, 0x00A5u);
}

TEST(TerminalDiff, OnlyTheChangedCellIsSent) {
  Screen screen;
  machine::display::buildCells(screen.view, screen.cells.data());
  const std::vector<TermCell> before = screen.cells;
  EXPECT_EQ(diff(before, before), "");
  screen.put(2, 4, "Z", 0x41);
  machine::display::buildCells(screen.view, screen.cells.data());
  EXPECT_EQ(diff(before, screen.cells), "\x1b[3;5H\x1b[24m\x1b[38;2;255;0;0m\x1b[48;2;0;0;0mZ");
  // Neighbours in one run need no second cursor move.
  screen.put(2, 5, "Y", 0x41);
  machine::display::buildCells(screen.view, screen.cells.data());
  const std::string two = diff(before, screen.cells);
  EXPECT_EQ(shownText(two), "ZY");
  EXPECT_EQ(two.find("\x1b[3;6H"), std::string::npos);
}

TEST(TerminalDiff, ControlBytesFromTextMemoryNeverReachTheTerminal) {
  Screen screen;
  machine::display::buildCells(screen.view, screen.cells.data());
  const std::vector<TermCell> before = screen.cells;
  screen.put(0, 0,
             "A\x1b[2J\x07\x9b"
             "B");
  machine::display::buildCells(screen.view, screen.cells.data());
  const std::string bytes = diff(before, screen.cells);
  const std::string text = shownText(bytes);
  EXPECT_EQ(text,
            "A\xC2\xB7[2J\xC2\xB7\xC2\xB7"
            "B");
  for (unsigned char byte : text) EXPECT_FALSE(byte < 0x20 || byte == 0x7F) << int(byte);
}

TEST(TerminalDiff, TwoHundredFiftySixColoursAndSmallTerminals) {
  const struct {
    uint32_t rgb;
    int index;
  } cases[] = {{0x000000, 16}, {0xFFFFFF, 231}, {0xFF0000, 196}, {0x00FF00, 46},
               {0x0000FF, 21}, {0x808080, 244}, {0xFF8800, 208}};
  for (const auto& c : cases)
    EXPECT_EQ(machine::display::colour256(c.rgb), c.index) << std::hex << c.rgb;

  Screen screen;
  screen.put(0, 0, "W");
  machine::display::buildCells(screen.view, screen.cells.data());
  const std::string bytes = diff(screen.cells, screen.cells, false, true, 40, 10);
  EXPECT_NE(bytes.find("\x1b[38;5;231m\x1b[48;5;16mW"), std::string::npos);
  EXPECT_EQ(bytes.find(";2;"), std::string::npos);
  // What fits: 40 columns of 10 rows, nothing beyond.
  EXPECT_EQ(shownText(bytes).size(), 400u);
  EXPECT_EQ(bytes.find("\x1b[11;"), std::string::npos);
}

}  // namespace
