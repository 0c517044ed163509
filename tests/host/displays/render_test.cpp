// The window's renderer and the glyph table, on known memories.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/displays/display.h"

namespace {

using machine::display::ScreenView;

// Draws hand-made and random text and plane memories and checks the resulting pixels, marks and
// glyphs. Fixed cases come first, with expected colours written out. After them, a slow reference
// works out each pixel and each changed cell from scratch, and seeded random screens are run
// through it and the real renderer side by side. For partial redraws the order is change, compare
// with the shadow, then draw the marked cells into a buffer kept from the previous frame, so a
// missed mark shows up as an old pixel.
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kOrange = 0xFF8800;  // palette entry 5 below

// A blank 25-line screen over a uniform orange picture, so a pixel that is neither black nor
// orange comes from text. The view points into this object's own memories: a copy of it would
// still draw from the original's.
struct Screen {
  machine::TextMemory text{};
  machine::GraphicsPlanes planes{};
  std::vector<uint32_t> pixels =
      std::vector<uint32_t>(machine::display::kWidth * machine::display::kHeight);
  ScreenView view{};

  Screen() {
    for (int cell = 0; cell < machine::kTextCells; ++cell) {
      text.chars[cell] = ' ';
      text.attrs[cell] = 0xE1;
    }
    // Colour 5 (planes 0 and 2) everywhere.
    std::memset(planes.plane[0], 0xFF, sizeof planes.plane[0]);
    std::memset(planes.plane[2], 0xFF, sizeof planes.plane[2]);
    view = ScreenView{&text, &planes, {}, true, true, false, false};
    // Guns are four bits wide, in the order red, green, blue, and are widened by 17: 15, 8, 0
    // becomes FF, 88, 00. Entries not set here stay black.
    view.palette[5][0] = 15;
    view.palette[5][1] = 8;
    view.palette[5][2] = 0;
    view.palette[1][2] = 15;
  }
  void put(int row, int column, uint8_t byte, uint8_t attribute) {
    text.chars[row * 80 + column] = byte;
    text.attrs[row * 80 + column] = attribute;
  }
  // Renders the whole frame on each call, so changes made to the memories or the view since the
  // last call are in the pixel returned.
  uint32_t at(int x, int y) {
    machine::display::render(view, pixels.data());
    return pixels[y * machine::display::kWidth + x];
  }
};

// 'A' in unifont: rows 4..13 hold it; row 9 is the bar 7Eh, row 4 is 18h.
constexpr int kBarRow = 9;

// The katakana bytes keep their distance to the Unicode halfwidth block: A1h to U+FF61 is an
// offset of FEC0h, and DFh plus FEC0h is U+FF9F.
TEST(Glyphs, BytesMapByJisX0201) {
  const struct {
    uint8_t byte;
    uint32_t codepoint;
  } cases[] = {{0x41, 0x41},   {0x5C, 0x00A5}, {0x7E, 0x203E}, {0xA1, 0xFF61},
               {0xB1, 0xFF71}, {0xDF, 0xFF9F}, {0x00, 0x20}};
  for (const auto& c : cases)
    EXPECT_EQ(machine::display::codepointOf(c.byte), c.codepoint) << int(c.byte);
  // Control and unassigned bytes get a visible stand-in, never themselves.
  for (int byte : {0x01, 0x0A, 0x1B, 0x7F, 0x80, 0x9B, 0xA0, 0xE0, 0xFF}) {
    const uint32_t code = machine::display::codepointOf(static_cast<uint8_t>(byte));
    EXPECT_GE(code, 0xA0u) << byte;
  }
  char utf8[4];
  ASSERT_EQ(machine::display::utf8Of(0xB1, utf8), 3);
  // U+FF71 takes three bytes in UTF-8. They are compared by length, so the test does not depend on
  // a terminator.
  EXPECT_EQ(std::memcmp(utf8, "\xEF\xBD\xB1", 3), 0);  // halfwidth katakana A
}

TEST(Glyphs, YenKatakanaAndControlBytesHaveUnifontBitmaps) {
  ASSERT_TRUE(machine::display::loadGlyphs()) << "unifont is not installed";
  const uint8_t yen[16] = {0,    0,    0,    0,    0x41, 0x22, 0x14, 0x08,
                           0x7F, 0x08, 0x7F, 0x08, 0x08, 0x08, 0,    0};
  EXPECT_EQ(std::memcmp(machine::display::glyph(0x5C), yen, 16), 0);
  EXPECT_NE(std::memcmp(machine::display::glyph(0x5C), machine::display::glyph('/'), 16), 0);
  const uint8_t katakanaSmallDot[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x30, 0x48, 0x48, 0x30};
  EXPECT_EQ(std::memcmp(machine::display::glyph(0xA1), katakanaSmallDot, 16), 0);
  for (int byte : {0x01, 0x1B, 0x7F, 0x9B, 0xFF}) {
    const uint8_t* bitmap = machine::display::glyph(static_cast<uint8_t>(byte));
    int lit = 0;
    // Counts bitmap rows with something in them, not pixels; one such row is enough to be visible.
    for (int y = 0; y < 16; ++y) lit += bitmap[y] != 0;
    EXPECT_GT(lit, 0) << "byte " << byte << " is invisible";
  }
}

// The text layer holds only spaces here, so the pixels read are those of the planes. The highest
// bit of a plane byte is its leftmost pixel.
TEST(Render, PlanesThroughTheAnalogPalette) {
  Screen screen;
  std::memset(screen.planes.plane[2], 0, sizeof screen.planes.plane[2]);
  screen.planes.plane[2][0] = 0x80;  // pixel 0: planes 0+2 = 5; pixel 1: plane 0 = 1
  EXPECT_EQ(screen.at(0, 0), kOrange);
  EXPECT_EQ(screen.at(1, 0), 0x0000FFu);
  // Byte 80 * 399 + 79 = 31999 is the last one on screen, and its lowest bit is the pixel at x =
  // 639.
  screen.planes.plane[3][80 * 399 + 79] = 0x01;  // last pixel: 1 + 8 = 9, palette 9 is black here
  EXPECT_EQ(screen.at(639, 399), 0u);
  screen.view.graphicsShown = false;
  EXPECT_EQ(screen.at(0, 0), 0u);
}

// The bar row 7Eh is 01111110 in binary: x = 1 is on the glyph and x = 0 just beside it, which is
// why the cases probe these two columns.
TEST(Render, TextOverGraphicsByTheAttributeRules) {
  ASSERT_TRUE(machine::display::loadGlyphs());
  const struct {
    const char* what;
    uint8_t attribute;
    bool twentyLines;
    int x, y;  // inside the cell at row 1, column 2
    uint32_t expected;
  } cases[] = {
      {"glyph pixel in white", 0xE1, false, 1, kBarRow, kWhite},
      {"beside the glyph: graphics", 0xE1, false, 0, kBarRow, kOrange},
      {"secret hides the glyph", 0xE0, false, 1, kBarRow, kOrange},
      {"reverse: glyph shows graphics", 0xE5, false, 1, kBarRow, kOrange},
      {"reverse: the rest is coloured", 0xE5, false, 0, kBarRow, kWhite},
      {"red", 0x41, false, 1, kBarRow, 0xFF0000},
      {"blue", 0x21, false, 1, kBarRow, 0x0000FF},
      {"green", 0x81, false, 1, kBarRow, 0x00FF00},
      {"magenta", 0x61, false, 1, kBarRow, 0xFF00FF},
      {"cyan", 0xA1, false, 1, kBarRow, 0x00FFFF},
      {"yellow", 0xC1, false, 1, kBarRow, 0xFFFF00},
      {"underline", 0xE9, false, 0, 15, kWhite},
      {"vertical line", 0xF1, false, 0, 0, kWhite},
      {"20 lines: glyph 2 pixels lower", 0xE1, true, 1, kBarRow + 2, kWhite},
      {"20 lines: above the glyph", 0xE1, true, 3, 0, kOrange},
      {"20 lines: reverse fills the whole row", 0xE5, true, 3, 19, kWhite},
  };
  for (const auto& c : cases) {
    // A fresh screen for each case keeps its cell the only one with a character in it.
    Screen screen;
    screen.view.twentyLines = c.twentyLines;
    screen.put(1, 2, 'A', c.attribute);
    const int rowHeight = c.twentyLines ? 20 : 16;
    EXPECT_EQ(screen.at(16 + c.x, rowHeight + c.y), c.expected) << c.what;
  }
}

TEST(Render, HiddenTextLayerAndRowsPastTheMode) {
  ASSERT_TRUE(machine::display::loadGlyphs());
  Screen screen;
  screen.put(1, 2, 'A', 0xE1);
  screen.view.textShown = false;
  EXPECT_EQ(screen.at(17, 16 + kBarRow), kOrange);
  // Row 22 exists in 25-line mode only.
  Screen twenty;
  // Reverse makes x = 0, beside the bar, the coloured pixel. The point at y = 22 * 16 + 9 = 361
  // lies in row 22 with 16-pixel rows, but in row 18, which is blank, with 20-pixel rows.
  twenty.put(22, 0, 'A', 0xE5);
  twenty.view.twentyLines = true;
  EXPECT_EQ(twenty.at(0, 22 * 16 + kBarRow), kOrange);
  twenty.view.twentyLines = false;
  EXPECT_EQ(twenty.at(0, 22 * 16 + kBarRow), kWhite);
}

// Attribute E3h is white, visible and blinking. The glyph is drawn until the view says that the
// hidden phase is on.
TEST(Render, BlinkingGlyphsTurnOffInTheirPhase) {
  ASSERT_TRUE(machine::display::loadGlyphs());
  Screen screen;
  screen.put(1, 2, 'A', 0xE3);
  EXPECT_EQ(screen.at(17, 16 + kBarRow), kWhite);
  screen.view.blinkHidden = true;
  EXPECT_EQ(screen.at(17, 16 + kBarRow), kOrange);
}

}  // namespace

// Frames drawn from the cells the comparison marks must equal whole frames,
// in the window's pixels and in the terminal's cells.
TEST(DirtyCells, MarkedCellsKeepFramesEqualToWholeOnes) {
  using machine::display::DirtyCells;
  using machine::display::Shadow;
  using machine::display::TermCell;
  ASSERT_TRUE(machine::display::loadGlyphs());
  Screen screen;
  screen.put(3, 4, 'A', 0xE1);
  // The shadow holds the memories as last compared. It starts out invalid, which is what makes the
  // first frame a whole one.
  auto shadow = std::make_unique<Shadow>();
  DirtyCells dirty{};
  // Kept from step to step and redrawn only where marked, unlike screen.pixels, which is rendered
  // whole each time.
  std::vector<uint32_t> drawn(machine::display::kWidth * machine::display::kHeight);
  std::vector<TermCell> cells(80 * machine::display::kMaxRows), whole(cells.size());
  // An 8x7 sprite, drawn and erased by XOR, at any pixel position.
  const auto sprite = [&](int x, int y) {
    for (int line = y; line < y + 7; ++line) {
      screen.planes.plane[1][line * 80 + x / 8] ^= static_cast<uint8_t>(0xFF >> (x % 8));
      if (x % 8 != 0)
        screen.planes.plane[1][line * 80 + x / 8 + 1] ^= static_cast<uint8_t>(0xFF << (8 - x % 8));
    }
  };
  const struct {
    const char* what;
    std::function<void()> change;
    bool all;
    int count;  // cells marked when not all
  } steps[] = {
      {"the first frame is whole", [] {}, true, 0},
      {"nothing changed", [] {}, false, 0},
      {"a sprite over four cells (rows 0-1, columns 1-2)", [&] { sprite(13, 12); }, false, 4},
      {"a sprite drawn and erased between frames", [&] { sprite(300, 200), sprite(300, 200); },
       false, 0},
      {"the sprite erased", [&] { sprite(13, 12); }, false, 4},
      {"a plane byte under a text cell", [&] { screen.planes.plane[3][3 * 16 * 80 + 80 + 4] = 1; },
       false, 1},
      {"a character", [&] { screen.put(3, 4, 'B', 0xE1); }, false, 1},
      {"a blinking attribute", [&] { screen.put(7, 9, 'C', 0xE3); }, false, 1},
      {"the blink phase turns", [&] { screen.view.blinkHidden = true; }, false, 1},
      {"a palette entry redraws all", [&] { screen.view.palette[2][1] = 9; }, true, 0},
      {"20-line mode redraws all", [&] { screen.view.twentyLines = true; }, true, 0},
      {"a sprite across a 20-line row", [&] { sprite(40, 37); }, false, 2},
      {"the text layer hidden redraws all", [&] { screen.view.textShown = false; }, true, 0},
      {"hidden text changes nothing", [&] { screen.put(0, 0, 'Z', 0xE1); }, false, 0},
  };
  for (const auto& step : steps) {
    step.change();
    // Also brings the shadow up to date, so it runs exactly once per step, before anything is
    // drawn from its marks.
    const bool any = machine::display::findChanges(screen.view, *shadow, dirty);
    EXPECT_EQ(dirty.all, step.all) << step.what;
    if (!step.all) {
      EXPECT_EQ(dirty.count, step.count) << step.what;
    }
    EXPECT_EQ(any, step.all || step.count > 0) << step.what;
    machine::display::renderCells(screen.view, dirty, drawn.data());
    machine::display::render(screen.view, screen.pixels.data());
    EXPECT_TRUE(drawn == screen.pixels) << step.what;
    // With marks, the cells of earlier steps are updated in place; without them, as in the next
    // call, the whole array is built.
    machine::display::buildCells(screen.view, cells.data(), &dirty);
    machine::display::buildCells(screen.view, whole.data());
    EXPECT_TRUE(cells == whole) << step.what;
  }
}

// The renderer and the comparison against plain per-pixel and per-byte
// reference versions, on random memories, switches, changes and marks.
namespace {

using machine::display::DirtyCells;
using machine::display::kHeight;
using machine::display::kWidth;
using machine::display::Shadow;

// One pixel by the attribute rules, worked out from scratch.
uint32_t referencePixel(const ScreenView& view, int x, int y) {
  // A plane line is 80 bytes of eight pixels each, and the four planes give one bit each of the
  // palette index.
  const int offset = y * 80 + x / 8;
  const int bit = 0x80 >> (x % 8);
  int index = 0;
  for (int plane = 0; plane < 4; ++plane) {
    if ((view.planes->plane[plane][offset] & bit) != 0) index |= 1 << plane;
  }
  uint32_t colour = 0;
  if (view.graphicsShown) {
    // Builds red, green, blue from the top down: guns 15, 8, 0 go through FFh and FF88h to
    // FF8800h.
    for (int gun = 0; gun < 3; ++gun) colour = colour << 8 | (view.palette[index][gun] & 15) * 17u;
  }
  if (!view.textShown) return colour;
  const int rowHeight = view.twentyLines ? 20 : 16;
  const int cell = y / rowHeight * 80 + x / 8;
  const int attribute = view.text->attrs[cell] & 0xFF;
  // Tested before the lines and reverse, so a secret cell shows none of them either.
  if ((attribute & 0x01) == 0) return colour;  // secret
  // In 20-line mode this runs from -2 to 17, and the glyph covers only 0 to 15 of it.
  const int glyphRow = y % rowHeight - (view.twentyLines ? 2 : 0);
  bool lit = false;
  // Blinking takes away the glyph alone. Underline and vertical line stay, and a reversed cell
  // turns solid in the hidden phase.
  const bool blinkOff = (attribute & 0x02) != 0 && view.blinkHidden;
  if (glyphRow >= 0 && glyphRow < 16 && !blinkOff)
    lit = (machine::display::glyph(view.text->chars[cell] & 0xFF)[glyphRow] & bit) != 0;
  if ((attribute & 0x08) != 0 && glyphRow == 15) lit = true;  // underline
  if ((attribute & 0x10) != 0 && x % 8 == 0) lit = true;      // vertical line
  // Reverse comes last because it inverts the lines along with the glyph.
  if ((attribute & 0x04) != 0) lit = !lit;                    // reverse
  if (!lit) return colour;
  // With no colour bit set a lit pixel is black, which still covers the graphics.
  return ((attribute & 0x40) != 0 ? 0xFF0000u : 0) | ((attribute & 0x80) != 0 ? 0x00FF00u : 0) |
         ((attribute & 0x20) != 0 ? 0x0000FFu : 0);
}

// Redraws only the marked pixel lines and leaves the other pixels as they were. A cell's mark has
// one bit per line: in 16-pixel rows, y = 49 is bit 1 of row 3.
void referenceCells(const ScreenView& view, const DirtyCells& dirty, uint32_t* pixels) {
  const int rows = view.twentyLines ? 20 : 25;
  const int rowHeight = kHeight / rows;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const bool marked =
          dirty.all || (dirty.cell[y / rowHeight][x / 8] >> (y % rowHeight) & 1) != 0;
      if (marked) pixels[y * kWidth + x] = referencePixel(view, x, y);
    }
  }
}

// Works out what has to be redrawn since the shadow was taken, and makes the shadow equal to what
// it compared. A change of switches or palette can alter pixels anywhere, so it marks the frame
// whole instead of cell by cell; the cell marks are then left as they were and mean nothing.
bool referenceChanges(const ScreenView& view, Shadow& shadow, DirtyCells& dirty) {
  dirty.count = 0;
  if (!shadow.valid || shadow.textShown != view.textShown ||
      shadow.graphicsShown != view.graphicsShown || shadow.twentyLines != view.twentyLines ||
      std::memcmp(shadow.palette, view.palette, sizeof shadow.palette) != 0) {
    dirty.all = true;
    shadow.valid = true;
    shadow.textShown = view.textShown;
    shadow.graphicsShown = view.graphicsShown;
    shadow.twentyLines = view.twentyLines;
    shadow.blinkHidden = view.blinkHidden;
    std::memcpy(shadow.palette, view.palette, sizeof shadow.palette);
    shadow.text = *view.text;
    shadow.planes = *view.planes;
    return true;
  }
  dirty.all = false;
  std::memset(dirty.cell, 0, sizeof dirty.cell);
  const int rows = view.twentyLines ? 20 : 25;
  const int rowHeight = kHeight / rows;
  for (int line = 0; line < kHeight; ++line) {
    // A line not listed as touched is taken as unchanged without a look, so a plane write that is
    // not recorded would stay unseen. A null list has every line compared.
    if (view.touchedLines != nullptr && view.touchedLines[line] == 0) continue;
    for (int column = 0; column < 80; ++column) {
      for (int plane = 0; plane < 4; ++plane) {
        uint8_t& was = shadow.planes.plane[plane][line * 80 + column];
        const uint8_t now = view.planes->plane[plane][line * 80 + column];
        if (was != now) dirty.cell[line / rowHeight][column] |= 1u << (line % rowHeight);
        was = now;
      }
    }
  }
  // Worked out before the shadow takes the new phase, or the turn would be lost.
  const bool blinkTurned = shadow.blinkHidden != view.blinkHidden;
  shadow.blinkHidden = view.blinkHidden;
  for (int cell = 0; cell < rows * 80; ++cell) {
    const bool changed = shadow.text.chars[cell] != view.text->chars[cell] ||
                         shadow.text.attrs[cell] != view.text->attrs[cell];
    // Both low bits are needed: a blinking cell that is secret looks the same in either phase.
    const bool blinking = blinkTurned && (view.text->attrs[cell] & 0x03) == 0x03;
    // A text change marks the full height of the cell, FFFFh for 16 lines or FFFFFh for 20, since
    // attributes can alter any of its lines.
    if (view.textShown && (changed || blinking))
      dirty.cell[cell / 80][cell % 80] |= (1u << rowHeight) - 1;
    // Copied even while the text layer is hidden. Showing the layer again redraws the whole frame,
    // so nothing is missed by leaving the cell unmarked.
    shadow.text.chars[cell] = view.text->chars[cell];
    shadow.text.attrs[cell] = view.text->attrs[cell];
  }
  for (int row = 0; row < rows; ++row) {
    // Counts cells, not lines: a cell with one marked line weighs as much as a full one.
    for (int column = 0; column < 80; ++column) dirty.count += dirty.cell[row][column] != 0;
  }
  return dirty.count > 0;
}

// Random memories and view from a fixed seed, so a failure comes back with the same seed. The view
// points into this object and, after a change, at its list of touched lines.
struct RandomScreen {
  std::mt19937 random;
  machine::TextMemory text{};
  machine::GraphicsPlanes planes{};
  uint8_t touched[kHeight] = {};
  ScreenView view{};

  explicit RandomScreen(unsigned seed) : random(seed) {
    view = ScreenView{&text, &planes, {}, true, true, false, false};
    for (auto& plane : planes.plane) {
      for (auto& byte : plane) byte = sparse();
    }
    for (int cell = 0; cell < machine::kTextCells; ++cell) {
      text.chars[cell] = static_cast<uint16_t>(below(0x10000));
      text.attrs[cell] = attribute();
    }
    for (auto& entry : view.palette) {
      for (auto& gun : entry) gun = static_cast<uint8_t>(below(16));
    }
    switches();
  }
  // The range is 0 to n - 1, and n must not be zero.
  unsigned below(unsigned n) { return static_cast<unsigned>(random() % n); }
  // Mostly empty bytes, as in a kaleidoscope; some full, some mixed.
  uint8_t sparse() {
    // Of eight kinds, five are empty, one is full and two are any byte at all.
    const unsigned kind = below(8);
    return static_cast<uint8_t>(kind < 5 ? 0 : kind == 5 ? 0xFF : below(256));
  }
  // Every attribute bit at random, sometimes with a high byte the renderer ignores.
  uint16_t attribute() {
    return static_cast<uint16_t>(below(256) | (below(4) == 0 ? below(256) << 8 : 0));
  }
  void switches() {
    view.textShown = below(5) != 0;
    view.graphicsShown = below(5) != 0;
    view.twentyLines = below(2) == 0;
    view.blinkHidden = below(2) == 0;
  }
  // A frame's worth of changes: plane bytes (each in a touched line), text,
  // the blink phase, now and then a switch or the palette.
  void change() {
    // The list covers this change only. A comparison that relies on it must run between two
    // changes, or the lines of the first are forgotten.
    std::memset(touched, 0, sizeof touched);
    view.touchedLines = below(8) == 0 ? nullptr : touched;
    const unsigned bytes = below(4) == 0 ? 0 : below(400);
    for (unsigned i = 0; i < bytes; ++i) {
      const unsigned offset = below(machine::kPlaneBytes);
      // The mask is 1 to 255, never zero, so each write alters its byte, though a second hit on
      // the same byte can undo the first.
      planes.plane[below(4)][offset] ^= static_cast<uint8_t>(1 + below(255));
      touched[offset / 80] = 1;
    }
    for (unsigned i = below(40); i > 0; --i) touched[below(kHeight)] = 1;  // touched, unchanged
    for (unsigned i = below(4) == 0 ? below(30) : 0; i > 0; --i) {
      // Draws from all 25 rows. In 20-line mode cells 1600 to 1999 are off the screen, so changes
      // there must leave no mark.
      const unsigned cell = below(2000);
      // The flipped bit may be in the high byte, which the reference pixel ignores but the
      // comparison still counts as a change.
      if (below(2) == 0) text.chars[cell] ^= static_cast<uint16_t>(1 << below(16));
      if (below(2) == 0) text.attrs[cell] = attribute();
    }
    if (below(6) == 0) view.blinkHidden = !view.blinkHidden;
    if (below(25) == 0) switches();
    if (below(25) == 0) view.palette[below(16)][below(3)] = static_cast<uint8_t>(below(16));
  }
};

TEST(Render, RandomScreensMatchAPixelByPixelReference) {
  ASSERT_TRUE(machine::display::loadGlyphs());
  std::vector<uint32_t> pixels(kWidth * kHeight), expected(kWidth * kHeight);
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomScreen screen(seed);
    // Even seeds start in 20-line mode and odd ones in 25-line mode, so both row heights are sure
    // to be tried.
    screen.view.twentyLines = seed % 2 == 0;
    machine::display::render(screen.view, pixels.data());
    DirtyCells all{};
    all.all = true;
    referenceCells(screen.view, all, expected.data());
    ASSERT_TRUE(pixels == expected) << "whole frame";
    // Random marks over a frame of other pixels: only the marked lines change.
    for (int round = 0; round < 4; ++round) {
      // Both buffers start from the same random pixels, so a line drawn without a mark is caught
      // as well as a marked line left out.
      for (uint32_t& pixel : pixels) pixel = static_cast<uint32_t>(screen.random());
      expected = pixels;
      auto dirty = std::make_unique<DirtyCells>();
      // Read again in each round, because the change at its end may switch the line mode.
      const int rowHeight = screen.view.twentyLines ? 20 : 16;
      for (unsigned i = screen.below(300); i > 0; --i) {
        const unsigned lines =
            screen.below(2) == 0 ? 0xFFFFF : static_cast<uint32_t>(screen.random());
        uint32_t& cell = dirty->cell[screen.below(kHeight / rowHeight)][screen.below(80)];
        // Counted before the bits are added, so a cell picked twice counts once.
        dirty->count += cell == 0;
        cell |= lines & ((1u << rowHeight) - 1);
        // A random mask may have no bit within the row height. One line is then marked, as the
        // cell has already been counted.
        if (cell == 0) cell = 1;
      }
      machine::display::renderCells(screen.view, *dirty, pixels.data());
      referenceCells(screen.view, *dirty, expected.data());
      ASSERT_TRUE(pixels == expected) << "marked cells, round " << round;
      screen.change();
    }
    // Single segments, as the window draws them one at a time.
    uint32_t colours[16];
    // Taken after the last change, which may have altered the palette; the row height below is
    // read anew for the same reason.
    machine::display::paletteColours(screen.view, colours);
    const int rowHeight = screen.view.twentyLines ? 20 : 16;
    for (int i = 0; i < 500; ++i) {
      const int row = static_cast<int>(screen.below(kHeight / rowHeight));
      const int column = static_cast<int>(screen.below(80));
      const int y = static_cast<int>(screen.below(rowHeight));
      uint32_t segment[8];
      machine::display::renderSegment(screen.view, colours, row, column, y, segment);
      for (int x = 0; x < 8; ++x) {
        ASSERT_EQ(segment[x], referencePixel(screen.view, column * 8 + x, row * rowHeight + y))
            << "segment at row " << row << " column " << column << " line " << y;
      }
    }
  }
}

// Frames drawn from the marks of the comparison equal the frames of the
// reference's marks; the marks, the count and the shadow left behind too.
TEST(DirtyCells, RandomFramesMatchAByteByByteReference) {
  ASSERT_TRUE(machine::display::loadGlyphs());
  std::vector<uint32_t> pixels(kWidth * kHeight), expected(kWidth * kHeight);
  // Each side has its own shadow and marks, so an error in one cannot carry over into the other.
  auto shadow = std::make_unique<Shadow>(), referenceShadow = std::make_unique<Shadow>();
  auto dirty = std::make_unique<DirtyCells>(), referenceDirty = std::make_unique<DirtyCells>();
  for (unsigned seed = 100; seed < 106; ++seed) {
    // The pixel buffers are kept from the previous seed; the shadows, reset for each seed, make
    // the first frame whole and so replace them entirely.
    RandomScreen screen(seed);
    *shadow = Shadow{};
    *referenceShadow = Shadow{};
    for (int step = 0; step < 60; ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
      const bool any = machine::display::findChanges(screen.view, *shadow, *dirty);
      ASSERT_EQ(any, referenceChanges(screen.view, *referenceShadow, *referenceDirty));
      ASSERT_EQ(dirty->all, referenceDirty->all);
      ASSERT_EQ(dirty->count, referenceDirty->count);
      // For a whole frame the reference does not clear its cell marks, so only partial frames have
      // marks worth comparing.
      if (!dirty->all) {
        ASSERT_EQ(std::memcmp(dirty->cell, referenceDirty->cell, sizeof dirty->cell), 0);
      }
      // A shadow left wrong would give wrong marks only in some later frame; checking it here
      // names the step that caused it.
      ASSERT_EQ(std::memcmp(&shadow->planes, &referenceShadow->planes, sizeof shadow->planes), 0);
      ASSERT_EQ(std::memcmp(&shadow->text, &referenceShadow->text, sizeof shadow->text), 0);
      ASSERT_EQ(shadow->blinkHidden, referenceShadow->blinkHidden);
      machine::display::renderCells(screen.view, *dirty, pixels.data());
      referenceCells(screen.view, *referenceDirty, expected.data());
      ASSERT_TRUE(pixels == expected);
      // Changes come after the checks, so the first step of each seed compares the untouched
      // random screen.
      screen.change();
    }
  }
}

}  // namespace
