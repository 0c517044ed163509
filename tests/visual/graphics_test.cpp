// The sprite primitives on the four planes: shift table, bounds, colours.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/displays/display.h"
#include "visual_fixture.h"

namespace visual_test {
namespace {

using Graphics = VisualFixture;

// The row is shifted right within 16 bits: left is row >> shift, right is what falls out of that
// byte. For 0x38 and shift 5, 0x3800 >> 5 is 0x01C0, so left is 0x01 and right 0xC0.
TEST_F(Graphics, ShiftTableMovesEachRowAcrossTheBytePair) {
  struct Case {
    uint8_t row;
    int shift;
    uint8_t left;
    uint8_t right;
  };
  const Case cases[] = {
      {0x38, 0, 0x38, 0x00}, {0x38, 5, 0x01, 0xC0}, {0x38, 6, 0x00, 0xE0},
      {0xFF, 7, 0x01, 0xFE}, {0x81, 1, 0x40, 0x80}, {0x01, 1, 0x00, 0x80},
  };
  for (const Case& c : cases) {
    common::visualSettings.spriteRows[1] = c.row;
    // The table holds rows already shifted, so a changed row shows in it only after a rebuild.
    visual::buildSpriteTable();
    EXPECT_EQ(visual::spriteTable[1][c.shift].left, c.left) << int{c.row} << " >> " << c.shift;
    EXPECT_EQ(visual::spriteTable[1][c.shift].right, c.right) << int{c.row} << " >> " << c.shift;
  }
}

// Frames compare only the plane lines their writers name: every plot, erase
// and clear must reach the next frame's comparison.
TEST_F(Graphics, EveryWriteReachesTheNextFrame) {
  namespace display = machine::display;
  auto shown = std::make_unique<display::Shadow>();
  display::DirtyCells dirty{};
  // Compares the current view with `shown`, leaves the differing cells in `dirty`, then drops the
  // line marks. A second call with no write between must therefore find nothing.
  const auto nextFrame = [&] {
    const bool any = display::findChanges(display::currentView(), *shown, dirty);
    display::clearTouchedLines();
    return any;
  };
  for (uint8_t& row : common::visualSettings.spriteRows) row = 0xFF;  // all seven lines drawn
  visual::buildSpriteTable();
  nextFrame();  // the first frame takes everything
  EXPECT_FALSE(nextFrame());
  const struct {
    const char* what;
    void (*write)();
    int cells;
  } writes[] = {
      {"a plot over two cells of one row", [] { visual::plotSprite(13, 2, 3); }, 2},
      {"a plot at the bottom right", [] { visual::plotSprite(630, 390, 5); }, 2},
      {"an erase", [] { visual::eraseSprite(13, 2); }, 2},
      {"a plot across two text rows", [] { visual::plotSprite(100, 10, 7); }, 4},
      {"a clear of what is left", [] { visual::clearPlanes(); }, 6},
  };
  for (const auto& write : writes) {
    write.write();
    EXPECT_TRUE(nextFrame()) << write.what;
    EXPECT_FALSE(dirty.all) << write.what;
    EXPECT_EQ(dirty.count, write.cells) << write.what;
    EXPECT_FALSE(nextFrame()) << write.what << ", seen twice";
  }
}

// The eight mirror positions drawn together leave the planes, and what the
// next frame compares, exactly as eight single sprites in order would: with
// overlaps, off-screen positions and shared rows.
TEST_F(Graphics, MirroredSpritesDrawAndMarkWhatEightSingleOnesWould) {
  namespace display = machine::display;
  // The copies lie at (318 ± u, 198 ± v) and (318 ± v, 198 ± u). (0, 0) puts all eight on one
  // spot, (3, 1) makes them overlap, and (-7, 7) lays the last four on the first four. (330, 5)
  // has none in the drawable range, and (5, 210) only the last four.
  const struct {
    int u, v, colour;
  } points[] = {{0, 0, 9}, {3, 1, 6}, {40, -25, 15}, {-7, 7, 3}, {330, 5, 12}, {5, 210, 1}};
  for (const auto& point : points) {
    for (const bool erase : {false, true}) {
      std::vector<uint8_t> planes[2];
      // Zeroed at the start because the whole cell arrays are compared below, entries past the
      // count included.
      display::DirtyCells dirty[2]{};
      // Way 0 draws the reference with eight single calls, way 1 makes the one combined call; both
      // start from the same planes.
      for (int way = 0; way < 2; ++way) {
        visual::clearPlanes();
        visual::plotSprite(point.u + 300, point.v + 180, 5);  // something to erase over
        auto shown = std::make_unique<display::Shadow>();
        // Takes the starting picture into `shown`, so that the later comparison reports only what
        // the mirror drawing changed.
        display::findChanges(display::currentView(), *shown, dirty[way]);
        display::clearTouchedLines();
        const visual::MirrorPoints at = visual::mirrorPoints(point.u, point.v);
        if (way == 0) {
          for (int i = 0; i < 8; ++i) {
            if (erase) {
              visual::eraseSprite(at.x[i], at.y[i]);
            } else {
              visual::plotSprite(at.x[i], at.y[i], point.colour);
            }
          }
        } else if (erase) {
          visual::eraseSprite8(point.u, point.v);
        } else {
          visual::plotSprite8(point.u, point.v, point.colour);
        }
        display::findChanges(display::currentView(), *shown, dirty[way]);
        const uint8_t* bytes = &machine::planes().plane[0][0];
        // The size is that of the whole plane array, so the copy starting at plane 0 takes in all
        // four planes.
        planes[way].assign(bytes, bytes + sizeof machine::planes().plane);
      }
      const std::string what = std::to_string(point.u) + "," + std::to_string(point.v) +
                               (erase ? " erased" : " plotted");
      EXPECT_EQ(planes[0], planes[1]) << what;
      EXPECT_EQ(dirty[0].count, dirty[1].count) << what;
      EXPECT_EQ(std::memcmp(dirty[0].cell, dirty[1].cell, sizeof dirty[0].cell), 0) << what;
    }
  }
}

// Position 13 is byte 1 with shift 5. The default block row 0x38 becomes 0x01 and 0xC0, which are
// pixels 15 to 17, or x + 2 to x + 4. Colour 1 sets bits in plane 0 alone.
TEST_F(Graphics, SpriteAtThirteenUsesShiftFiveInItsRows) {
  visual::plotSprite(13, 0, 1);
  const uint8_t* plane0 = machine::planes().plane[0];
  for (int line = 0; line < 7; ++line) {
    const bool blockLine = line >= 2 && line <= 4;
    EXPECT_EQ(plane0[line * 80 + 1], blockLine ? 0x01 : 0x00) << "line " << line;
    EXPECT_EQ(plane0[line * 80 + 2], blockLine ? 0xC0 : 0x00) << "line " << line;
  }
  EXPECT_EQ(paintedPixels(), 9);
}

// The limits are inclusive: 630 and 390 still draw, 631 and 391 don't. A position outside draws
// nothing at all instead of a clipped sprite.
TEST_F(Graphics, OnlyPositionsInsideTheDrawableRangeDraw) {
  struct Case {
    int x;
    int y;
    bool draws;
  };
  const Case cases[] = {{630, 390, true}, {0, 0, true},   {631, 0, false}, {0, 391, false},
                        {-1, 5, false},   {5, -1, false}, {639, 0, false}};
  for (const Case& c : cases) {
    visual::clearPlanes();
    visual::plotSprite(c.x, c.y, 15);
    EXPECT_EQ(paintedPixels(), c.draws ? 9 : 0) << c.x << "," << c.y;
  }
  // At (630, 390) the pair is bytes 78 and 79 of the line, the last line 396.
  visual::clearPlanes();
  visual::plotSprite(630, 390, 1);
  EXPECT_EQ(machine::planes().plane[0][392 * 80 + 79], 0xE0);
  EXPECT_TRUE(blockHasColour(630, 390, 1));
}

// Colours 10 (1010) and 5 (0101) have no plane in common, so a plot that only set bits would leave
// 15 in the overlap. Reading 5 there shows that the planes missing from the new colour are cleared
// too. The blocks cover columns 102 to 104 and 103 to 105.
TEST_F(Graphics, SetPixelsTakeExactlyTheColourAndOthersKeepTheirs) {
  visual::plotSprite(100, 100, 10);
  visual::plotSprite(101, 100, 5);
  EXPECT_EQ(colourAt(103, 102), 5);   // under both
  EXPECT_EQ(colourAt(102, 102), 10);  // under the first only
  EXPECT_EQ(colourAt(105, 104), 5);   // under the second only
  EXPECT_EQ(colourAt(101, 101), 0);   // under a clear bit of both
}

// 0x12 has the low four bits of 2, so both plots must leave identical planes.
TEST_F(Graphics, OnlyTheLowFourBitsOfTheColourCount) {
  visual::plotSprite(40, 40, 0x12);
  static machine::GraphicsPlanes withHigh;
  std::memcpy(&withHigh, &machine::planes(), sizeof withHigh);
  visual::clearPlanes();
  visual::plotSprite(40, 40, 2);
  EXPECT_EQ(std::memcmp(&withHigh, &machine::planes(), sizeof withHigh), 0);
  EXPECT_TRUE(blockHasColour(40, 40, 2));
}

TEST_F(Graphics, ColourZeroAndEraseClearOverlappingSprites) {
  // The unary plus turns the lambdas into plain function pointers, giving the list a single
  // element type.
  for (auto clear : {+[](int x, int y) { visual::plotSprite(x, y, 0); },
                     +[](int x, int y) { visual::eraseSprite(x, y); }}) {
    visual::plotSprite(200, 200, 15);
    visual::plotSprite(202, 200, 6);
    clear(200, 200);
    EXPECT_EQ(colourAt(204, 202), 0);  // the overlap goes too
    EXPECT_EQ(colourAt(205, 202), 6);  // the other sprite's own pixels stay
    // The blocks cover columns 202 to 204 and 204 to 206. Clearing the first leaves columns 205
    // and 206 on three lines, 6 pixels.
    EXPECT_EQ(paintedPixels(), 6);
    visual::clearPlanes();
  }
}

TEST_F(Graphics, NewSpriteRowsDrawOnlyAfterTheTableIsRebuilt) {
  // 0x80 lights only the leftmost pixel of row 0, which the default sprite leaves blank. Plotting
  // reads the built table and not this setting, so the first plot still draws the old shape.
  common::visualSettings.spriteRows[0] = 0x80;
  visual::plotSprite(0, 0, 3);
  EXPECT_EQ(colourAt(0, 0), 0);
  visual::buildSpriteTable();
  visual::plotSprite(0, 0, 3);
  EXPECT_EQ(colourAt(0, 0), 3);
  EXPECT_EQ(colourAt(0, 6), 3);  // row 0 is also the sprite's last line
}

TEST_F(Graphics, EraseSprite8ErasesTheCopiesOnScreenAndNothingElse) {
  // (200, 10): copies 5 to 8 fall at y 398 and -2, off screen.
  std::memset(&machine::planes(), 0xFF, sizeof(machine::GraphicsPlanes));
  visual::eraseSprite8(200, 10);
  // The planes were filled with ones, so pixels reading 0 are the erased ones: four copies on
  // screen with 9 pixels each.
  EXPECT_EQ(640 * 400 - paintedPixels(), 4 * 9);
  // These are 318 ± 200 across and 198 ± 10 down.
  for (auto [x, y] : {std::pair{518, 208}, {118, 208}, {518, 188}, {118, 188}}) {
    EXPECT_TRUE(blockHasColour(x, y, 0)) << x << "," << y;
  }
}

}  // namespace
}  // namespace visual_test
