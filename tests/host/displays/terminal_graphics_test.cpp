// The terminal's pixel modes and what it is asked: the answers cut out of the
// keys, the screen's fit, and the sixel and kitty bytes decoded back into
// pixels, whole frames and changed parts alike, at every scale.
#include "host/displays/terminal_graphics.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/displays/display.h"

namespace {

using machine::display::PixelFit;
using machine::display::Rect;
using machine::display::TerminalAnswers;

// takeAnswers() closes up the buffer in place and returns how many bytes are left, so only that
// many are compared as keys. In the second case three reports stand between typed letters: the
// register count 16, the size 476 by 696 and the attributes go into the fields, and "a", "b" and
// "q" move together as "abq".
TEST(TerminalAnswers, AreCutOutOfTheKeysTypedMeanwhile) {
  struct Case {
    std::string bytes;
    std::string keys;  // what is left for the keyboard
    // A reply being cut out doesn't mean a yes: the kitty reply with an error code leaves kitty
    // false. Sixel needs a 4 among the attributes, so 62;4;22 sets it and 62;22 sets only
    // attributes.
    bool kitty, sixel, attributes;
    // The size report gives the height first: 4;476;696 is a height of 476 and a width of 696.
    int registers, pixelWidth, pixelHeight;
  };
  const Case cases[] = {
      {"\x1b_Gi=31;OK\x1b\\\x1b[?62;4;22c", "", true, true, true, 0, 0, 0},
      {"a\x1b[?1;0;16S\x1b[4;476;696tb\x1b[?62;22cq", "abq", false, false, true, 16, 696, 476},
      {"\x1b_Gi=31;ENOTSUPPORTED:x\x1b\\\x1b[?65;1;9c", "", false, false, true, 0, 0, 0},
      // Keys stay keys, and so does what is not a whole answer.
      {"\x1b[A\x1b[4;5~\x1b\x1b[?62", "\x1b[A\x1b[4;5~\x1b\x1b[?62", false, false, false, 0, 0, 0},
      {"\x1b_Gi=31;OK", "\x1b_Gi=31;OK", false, false, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // A fresh copy that can be written to, since the answers are cut out of the buffer itself.
    std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    TerminalAnswers answers;
    const std::size_t left = machine::display::takeAnswers(bytes.data(), bytes.size(), answers);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<long>(left)), c.keys);
    EXPECT_EQ(answers.kitty, c.kitty) << c.keys;
    EXPECT_EQ(answers.sixel, c.sixel) << c.keys;
    EXPECT_EQ(answers.attributes, c.attributes) << c.keys;
    EXPECT_EQ(answers.colourRegisters, c.registers);
    EXPECT_EQ(answers.pixelWidth, c.pixelWidth);
    EXPECT_EQ(answers.pixelHeight, c.pixelHeight);
  }
}

// An answer can be split between two reads. The count covers everything from the ESC that opens
// it: "q" and then ESC _Gi=31;O gives 9, so the "q" can go to the keyboard at once while the 9
// bytes wait for more.
TEST(TerminalAnswers, TheStartOfOneStillToComeIsHeldFromTheKeys) {
  struct Case {
    std::string bytes;
    // Matters only for an ESC with nothing before it that belongs to an answer. The ESC ending the
    // second case is held with this false too, as it may be the first half of the terminator.
    bool loneEscape;
    std::size_t unfinished;  // bytes at the end held back for the rest
  };
  const Case cases[] = {
      {"q\x1b_Gi=31;O", false, 9},
      {"\x1b_Gi=31;OK\x1b", false, 11},
      {"\x1b_", false, 2},
      {"a\x1b[?62;4", false, 7},
      {"\x1b[?2;0;1000", false, 11},
      {"\x1b[4;442", false, 7},
      {"\x1b[", false, 2},
      {"ab\x1b", true, 1},   // while answers are awaited
      {"ab\x1b", false, 0},  // else a lone ESC is the Escape key's
      // Keys and what no answer starts with.
      {"q", true, 0},
      {"\x1b[A", true, 0},
      {"\x1b[5", true, 0},
      {"\x1b[?62;4c", true, 0},
      {"\x1bO", true, 0},
      {"\x1b_Gi=31;OK\x1b\\", true, 0},
  };
  for (const Case& c : cases) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
    // The failure text leaves out the first byte, which is often the ESC. A case therefore needs
    // at least one byte, or substr(1) would throw.
    EXPECT_EQ(machine::display::unfinishedAnswer(bytes, c.bytes.size(), c.loneEscape), c.unfinished)
        << c.bytes.substr(1);
  }
}

TEST(TerminalAnswers, TheModeIsTheBestAnsweredOrTheOneNamed) {
  // One object gathers the answers through the first half: kitty is set while sixel still is,
  // which shows that kitty wins over sixel, and sixel over cells.
  TerminalAnswers answers;
  EXPECT_EQ(machine::display::bestMode(answers), machine::display::TerminalMode::Cells);
  answers.sixel = true;
  EXPECT_EQ(machine::display::bestMode(answers), machine::display::TerminalMode::Sixel);
  answers.kitty = true;
  EXPECT_EQ(machine::display::bestMode(answers), machine::display::TerminalMode::Kitty);
  // Starts true so that the false expected after the first call has to be written by
  // parseTerminalMode().
  bool named = true;
  machine::display::TerminalMode mode{};
  char error[200] = "";
  EXPECT_TRUE(machine::display::parseTerminalMode("", named, mode, error, sizeof error));
  EXPECT_FALSE(named);
  EXPECT_TRUE(machine::display::parseTerminalMode("sixel", named, mode, error, sizeof error));
  EXPECT_TRUE(named);
  EXPECT_EQ(mode, machine::display::TerminalMode::Sixel);
  // The rejected name is quoted in the message with its ESC turned into '?'. Printed raw, ESC [2J
  // would clear the very terminal that shows the error.
  EXPECT_FALSE(machine::display::parseTerminalMode("x\x1b[2J", named, mode, error, sizeof error));
  EXPECT_STREQ(error,
               "pc98play: PC98PLAY_TERMINAL: unknown mode 'x?[2J' (use kitty, sixel or cells)");
}

TEST(TerminalFit, TheLargestWholeScaleElseSmallerWithItsAspect) {
  struct Case {
    // The cell size is the pixel size divided by columns and rows, rounded down, and the spare
    // rows are taken off the height. In the last case 316 / 24 gives 13, 23 usable rows give 299
    // pixels, and 299 * 640 / 400 gives the width 478. A maximum of 0 sets no limit.
    int pixelWidth, pixelHeight, columns, rows, spare, maxWidth, maxHeight;
    // imageRows counts cells the image touches, rounded up: 400 pixels in cells 13 high take 31
    // rows.
    int width, height, imageRows;
  };
  const Case cases[] = {
      {660, 442, 110, 34, 1, 0, 0, 640, 400, 31},         // 1x, a row left for the cursor
      {1300, 900, 130, 45, 0, 0, 0, 1280, 800, 40},       // 2x
      {1300, 900, 130, 45, 0, 1000, 1000, 640, 400, 20},  // the terminal's largest sixel
      {4000, 3000, 400, 150, 0, 0, 0, 2560, 1600, 80},    // at most 4x
      {480, 390, 80, 26, 1, 0, 0, 480, 300, 20},          // narrower: the width decides
      {800, 300, 80, 20, 0, 0, 0, 480, 300, 20},          // lower: the height decides
      {484, 316, 80, 24, 1, 0, 0, 478, 299, 23},          // xterm's size counts its border
  };
  for (const Case& c : cases) {
    const PixelFit fit = machine::display::fitScreen(c.pixelWidth, c.pixelHeight, c.columns, c.rows,
                                                     c.spare, 4, c.maxWidth, c.maxHeight);
    EXPECT_EQ(fit.width, c.width) << c.pixelWidth << "x" << c.pixelHeight;
    EXPECT_EQ(fit.height, c.height) << c.pixelWidth << "x" << c.pixelHeight;
    EXPECT_EQ(fit.rows, c.imageRows) << c.pixelWidth << "x" << c.pixelHeight;
  }
  EXPECT_EQ(machine::display::fitScreen(0, 0, 80, 25, 0, 4, 0, 0).width, 0);  // no pixel size
}

TEST(TerminalTitle, OnlyPrintableTextReachesATitle) {
  struct Case {
    const char* text;
    // Zero columns means no cut. Otherwise the width is counted in cells, not bytes or characters:
    // "ab" and one kanji need 4 cells, so at 3 the kanji goes and "ab" stays.
    int columns;
    const char* shown;
  };
  // One '?' stands for a whole sequence that decodes but isn't allowed, such as the two bytes of
  // C1 CSI or the three of a surrogate, while stray bytes get one each. Some literals are split in
  // two because a hex escape would otherwise swallow a following "B" or "2" as another digit.
  const Case cases[] = {
      {"pc98play - SONG.MID 0:12 / 3:45", 0, "pc98play - SONG.MID 0:12 / 3:45"},
      {"A\x1b]0;PWNED\x07"
       "B",
       0, "A?]0;PWNED?B"},
      {"\xc2\x9b"
       "2J",
       0, "?2J"},                  // C1 CSI as UTF-8
      {"\x9b\xff\xc3", 0, "???"},  // bytes no UTF-8 has
      // Cut at 4 cells: a katakana takes two, and one that would reach past
      // the last cell is left out; half-width katakana take one.
      {"\xe3\x83\x9e\xe3\x83\xbc\xe3\x83\x81", 4, "\xe3\x83\x9e\xe3\x83\xbc"},
      {"\xe3\x83\x9e\xe3\x83\xbc\xe3\x83\x81", 5, "\xe3\x83\x9e\xe3\x83\xbc"},
      {"\xef\xbd\xb6\xef\xbe\x97\xef\xbd\xb5", 2, "\xef\xbd\xb6\xef\xbe\x97"},
      {"ab\xe6\x9b\xb2", 3, "ab"},
      {"\xed\xa0\x80x", 0, "?x"},  // a surrogate
  };
  for (const Case& c : cases) {
    char out[128];
    machine::display::safeTitle(c.text, c.columns, out, sizeof out);
    EXPECT_STREQ(out, c.shown);
  }
}

// ---------------------------------------------------------------------------
// Encoders, decoded

struct Scene {
  machine::TextMemory text{};
  machine::GraphicsPlanes planes{};
  // Points at this object's own text and planes, so later changes to them show at the next render.
  // A copied Scene would still show the original's memory, so a Scene is built where it is used
  // and not copied.
  machine::display::ScreenView view{};
  // A fixed start, so each run and each fit draws the same sprites and a failure can be repeated.
  uint32_t seed = 12345;

  Scene() {
    for (int cell = 0; cell < machine::kTextCells; ++cell) {
      text.chars[cell] = ' ';
      text.attrs[cell] = 0xE1;
    }
    view = machine::display::ScreenView{&text, &planes, {}, true, true, true, false};
    // Each gun runs through all of 0 to 15 in its own order, so no two entries are alike and
    // swapped guns or a wrong colour number show up in the decoded pixels. Entry 3 is 3, 12, 5.
    for (int i = 0; i < 16; ++i) {
      view.palette[i][0] = static_cast<uint8_t>(i);
      view.palette[i][1] = static_cast<uint8_t>(15 - i);
      view.palette[i][2] = static_cast<uint8_t>((i * 7) % 16);
    }
    const char* title = "MARCH.MID     file 1/1";
    for (int i = 0; title[i] != '\0'; ++i) text.chars[i] = static_cast<uint8_t>(title[i]);
    text.attrs[3] = 0xA5;  // reverse, another colour
  }
  uint32_t random() { return seed = seed * 1103515245u + 12345u; }
  // Sprite-like blocks of 8 x 7 in random colours at random places.
  void sprites(int count) {
    for (int n = 0; n < count; ++n) {
      // x counts bytes of 8 pixels, 80 to a line. With x at most 78 and y at most 389, the last
      // line touched is 395, so a sprite stays inside the 400 lines.
      const int x = static_cast<int>(random() % 79);
      const int y = static_cast<int>(random() % 390);
      // The low four bits of this generator repeat after 16 steps, and a sprite takes three steps,
      // so any 16 sprites in a row have 16 different colours.
      const uint32_t colour = random() % 16;
      for (int line = y; line < y + 7; ++line) {
        for (int plane = 0; plane < 4; ++plane) {
          // Bit n of the colour goes to plane n: colour 5 fills planes 0 and 2. The zeros are
          // written too, or an older sprite underneath would mix its bits into the new colour.
          planes.plane[plane][line * 80 + x] = (colour >> plane & 1) != 0 ? 0xFF : 0;
        }
      }
    }
  }
  std::vector<uint32_t> pixels() const {
    std::vector<uint32_t> out(640 * 400);
    machine::display::render(view, out.data());
    return out;
  }
};

// What the terminal shows of a colour given in sixel's percentages.
uint32_t throughPercent(uint32_t rgb) {
  const auto gun = [](uint32_t v) {
    // Both steps round to the nearest, and not every value survives: 119 becomes 47 percent, which
    // comes back as 120. The second step has to stay the same as the one feed() uses for its
    // registers, or correct frames would compare as different.
    const uint32_t percent = (v * 100 + 127) / 255;
    return (percent * 255 + 50) / 100;
  };
  return gun(rgb >> 16) << 16 | gun((rgb >> 8) & 0xFF) << 8 | gun(rgb & 0xFF);
}

// A sixel terminal of `fit`'s cells: places each image at its cell.
struct SixelScreen {
  PixelFit fit;
  int width, height;
  std::vector<uint32_t> pixels;
  std::string error;

  // A pixel that is never drawn keeps the fill colour. That can't pass for a drawn one: its green,
  // 0x34 or 52, lies between what 20 percent (51) and 21 percent (54) give.
  SixelScreen(const PixelFit& f, int w, int h)
      : fit(f), width(w), height(h), pixels(static_cast<std::size_t>(w * h), 0x123456) {}

  // Moves i past the digits it reads. With no digit there it returns 0 and leaves i alone, so a
  // left-out parameter counts as 0.
  static long number(const std::string& s, std::size_t& i) {
    long value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') value = value * 10 + (s[i++] - '0');
    return value;
  }

  void feed(const std::string& s) {
    // Registers last for one call while the pixels stay, so each stream fed has to define the
    // colours it uses; an undefined one draws black.
    uint32_t registers[256] = {};
    int row = 1, column = 1;
    for (std::size_t i = 0; i < s.size();) {
      // Only a sequence of two numbers ending in H moves the cursor. Others are stepped over: for
      // ESC [?25l this branch passes the '?', and the outer loop drops the rest byte by byte.
      if (s.compare(i, 2, "\x1b[") == 0) {
        i += 2;
        const long a = number(s, i);
        if (s[i] == ';') {
          ++i;
          const long b = number(s, i);
          if (s[i] == 'H') {
            row = static_cast<int>(a);
            column = static_cast<int>(b);
          }
        }
        ++i;
        continue;
      }
      if (s.compare(i, 2, "\x1bP") != 0) {
        ++i;
        continue;
      }
      i = s.find('q', i) + 1;
      // Cells count from 1: row 3, column 5 with cells of 6 x 13 starts the image at pixel 24, 26.
      int x0 = (column - 1) * fit.cellWidth, x = x0, y = (row - 1) * fit.cellHeight;
      int colour = 0, imageWidth = 0, imageHeight = 0;
      while (i < s.size() && s.compare(i, 2, "\x1b\\") != 0) {
        const char c = s[i];
        // The first two numbers are the pixel aspect and are dropped; the next two are the image's
        // size. An image without them keeps a size of 0 by 0, so each pixel it draws is reported
        // as outside.
        if (c == '"') {
          ++i;
          number(s, i), ++i, number(s, i), ++i;
          imageWidth = static_cast<int>(number(s, i));
          ++i;
          imageHeight = static_cast<int>(number(s, i));
        } else if (c == '#') {
          ++i;
          colour = static_cast<int>(number(s, i));
          // A bare number only selects a register; with more numbers it is defined as well. The
          // one after the register is passed over, and the rest are read as red, green and blue
          // percentages: 100;50;0 is stored as 0xFF8000.
          if (s[i] == ';') {
            ++i;
            number(s, i), ++i;
            long guns[3];
            for (long& g : guns) {
              g = number(s, i);
              if (s[i] == ';') ++i;
            }
            registers[colour] = static_cast<uint32_t>((guns[0] * 255 + 50) / 100) << 16 |
                                static_cast<uint32_t>((guns[1] * 255 + 50) / 100) << 8 |
                                static_cast<uint32_t>((guns[2] * 255 + 50) / 100);
          }
        } else if (c == '$') {
          // Back to the left edge of the same band, so that the next colour can be laid over it.
          x = x0, ++i;
        } else if (c == '-') {
          x = x0, y += 6, ++i;
        } else {
          long repeat = 1;
          if (c == '!') {
            ++i;
            repeat = number(s, i);
          }
          // Each character stands for a column of six pixels, the lowest bit on top. '~' is 126 -
          // 63 = 63, all six, so "!12~" fills a block 12 wide and 6 high.
          const int bits = s[i++] - 63;
          for (long k = 0; k < repeat; ++k, ++x) {
            for (int r = 0; r < 6; ++r) {
              // A clear bit leaves the pixel as it is; writing here would wipe out the colours
              // already laid in this band.
              if ((bits >> r & 1) == 0) continue;
              // Checked against the image's stated size as well as the terminal. An image 400 high
              // ends with a band of only 4 lines, so its two lowest bits have to be clear.
              if (x >= width || y + r >= height || x - x0 >= imageWidth ||
                  y + r - (row - 1) * fit.cellHeight >= imageHeight) {
                error = "a pixel outside the image or the terminal";
                continue;
              }
              pixels[static_cast<std::size_t>((y + r) * width + x)] = registers[colour];
            }
          }
        }
      }
      i += 2;
    }
  }
};

// The decoded frame against the renderer's pixels; a description of the
// first differences.
std::string compare(const std::vector<uint32_t>& shown, int shownWidth, const PixelFit& fit,
                    const std::vector<uint32_t>& source, bool percent) {
  std::string report;
  int wrong = 0;
  for (int y = 0; y < fit.height; ++y) {
    for (int x = 0; x < fit.width; ++x) {
      // The nearest source pixel, rounded down: at 480 x 300, pixel (479,299) comes from
      // (638,398). The encoders have to pick the same one for the frames to match.
      uint32_t want =
          source[static_cast<std::size_t>((y * 400 / fit.height) * 640 + x * 640 / fit.width)];
      if (percent) want = throughPercent(want);
      const uint32_t got = shown[static_cast<std::size_t>(y * shownWidth + x)];
      // Every difference is counted, but only the first three are written out. An empty report
      // means the frames are equal.
      if (got != want && ++wrong <= 3) {
        char line[96];
        std::snprintf(line, sizeof line, "(%d,%d): %06x, want %06x\n", x, y, got, want);
        report += line;
      }
    }
  }
  if (wrong > 0) report += std::to_string(wrong) + " pixels differ\n";
  return report;
}

struct FitCase {
  int pixelWidth, pixelHeight, columns, rows;
};
// One fit at 1x, one at 2x, and one too narrow for 640 pixels, so that scaling down is covered
// too.
constexpr FitCase kFits[] = {{660, 442, 110, 34}, {1300, 900, 130, 45}, {500, 400, 100, 25}};

TEST(TerminalSixel, FramesAndTheirChangedPartsDecodeToTheRenderersPixels) {
  for (const FitCase& f : kFits) {
    const PixelFit fit =
        machine::display::fitScreen(f.pixelWidth, f.pixelHeight, f.columns, f.rows, 1, 4, 0, 0);
    ASSERT_GT(fit.width, 0);
    static std::vector<char> bytes(machine::display::sixelBound(fit) + 65536);
    // The static vector is sized by its declaration on the first fit only; the later fits get
    // their size here.
    bytes.resize(machine::display::sixelBound(fit) + 65536);
    SixelScreen terminal(fit, f.pixelWidth, f.pixelHeight);
    Scene scene;
    scene.sprites(60);
    std::vector<uint32_t> pixels = scene.pixels();
    machine::display::resetSixelRegisters(0);
    machine::display::ByteSink sink{bytes.data(), bytes.size()};
    machine::display::encodeSixel(pixels.data(), fit, Rect{0, 0, fit.width, fit.height}, sink);
    ASSERT_FALSE(sink.full);
    terminal.feed(std::string(bytes.data(), sink.used));
    EXPECT_EQ(terminal.error, "");
    EXPECT_EQ(compare(terminal.pixels, f.pixelWidth, fit, pixels, true), "") << fit.width;

    // Sprites move; only the changed parts go out, each at a cell.
    machine::display::Shadow shadow{};
    machine::display::DirtyCells dirty{};
    // Brings the shadow up to the scene already sent, so that the next call reports only what
    // changed since.
    machine::display::findChanges(scene.view, shadow, dirty);
    scene.sprites(40);
    scene.text.chars[5] = 'Z';
    ASSERT_TRUE(machine::display::findChanges(scene.view, shadow, dirty));
    // A change of everything would go out as a whole frame and leave the encoding of parts
    // untested.
    ASSERT_FALSE(dirty.all);
    // Redraws just the dirty cells over the last frame, so pixels must still hold that frame.
    machine::display::renderCells(scene.view, dirty, pixels.data());
    static Rect rects[machine::display::kMaxRects];
    const int count = machine::display::changedRects(dirty, true, fit, true, rects);
    ASSERT_GT(count, 1);
    machine::display::ByteSink changes{bytes.data(), bytes.size()};
    for (int i = 0; i < count; ++i)
      machine::display::encodeSixel(pixels.data(), fit, rects[i], changes);
    terminal.feed(std::string(bytes.data(), changes.used));
    EXPECT_EQ(terminal.error, "");
    // Compared with a full new render and not with pixels, so a change that findChanges() or
    // renderCells() missed fails here as well.
    EXPECT_EQ(compare(terminal.pixels, f.pixelWidth, fit, scene.pixels(), true), "")
        << fit.width << " after the changes";
  }
}

// A kitty terminal: the image and the edits of its frame.
struct KittyScreen {
  int width = 0, height = 0;
  std::vector<uint32_t> image;
  std::string error;

  // The name has to stand at the start or after a comma, so a match inside another key's text is
  // passed over. A missing key gives -1.
  static int key(const std::string& keys, const char* name) {
    const std::string wanted = std::string(name) + "=";
    std::size_t at = keys.find(wanted);
    while (at != std::string::npos && at > 0 && keys[at - 1] != ',') at = keys.find(wanted, at + 1);
    return at == std::string::npos ? -1 : std::atoi(keys.c_str() + at + wanted.size());
  }

  void feed(const std::string& s) {
    std::string keys, payload;
    for (std::size_t i = s.find("\x1b_G"); i != std::string::npos; i = s.find("\x1b_G", i)) {
      const std::size_t semicolon = s.find(';', i);
      const std::size_t end = s.find("\x1b\\", i);
      const std::string chunkKeys = s.substr(i + 3, semicolon - i - 3);
      // Only the first chunk carries the full keys; they are kept until the chunk that ends the
      // command, when the joined payload is applied.
      if (keys.empty()) keys = chunkKeys;
      if (key(chunkKeys, "a") == -1 && chunkKeys.find("a=d") == 0) {
        i = end;
        keys.clear();
        continue;
      }
      payload += s.substr(semicolon + 1, end - semicolon - 1);
      if (end - semicolon - 1 > 4096) error += "a chunk of more than 4096 bytes; ";
      i = end;
      // A chunk without m gives -1 and so counts as the last, which is how a command in one piece
      // ends.
      if (key(chunkKeys, "m") == 1) {
        // kitty 0.26 replaces the whole image with such an edit.
        if (keys.find("a=f") == 0) error += "a frame edit in several chunks; ";
        continue;
      }
      apply(keys, payload);
      keys.clear();
      payload.clear();
    }
  }

  void apply(const std::string& keys, const std::string& payload) {
    // Without q=2 the terminal would reply to each image, and the replies would come in among the
    // typed keys.
    if (keys.find("q=2") == std::string::npos) error += "answers not suppressed; ";
    std::vector<uint8_t> packed;
    uint32_t group = 0;
    int bits = 0;
    for (char c : payload) {
      const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      const char* p = std::strchr(digits, c);
      // Decoding ends at the first padding, so only the last chunk may have any; padding in the
      // middle would cut the data short and fail the size check below.
      if (c == '=' || p == nullptr) break;
      group = group << 6 | static_cast<uint32_t>(p - digits);
      bits += 6;
      // Six bits come in per character and a byte goes out once eight are held: "QUI=" gives 0x41
      // after the U and 0x42 after the I, and the two bits left over are dropped. Older bits stay
      // in group, and the cast cuts them off.
      if (bits >= 8) {
        bits -= 8;
        packed.push_back(static_cast<uint8_t>(group >> bits));
      }
    }
    const int w = key(keys, "s"), h = key(keys, "v");
    std::vector<uint8_t> rgb(static_cast<std::size_t>(w * h * 3));
    // uncompress() takes this as the room there is and sets it to the bytes written. Data too long
    // for the image makes it fail, and data too short leaves a smaller size; both end as bad data.
    uLongf size = static_cast<uLongf>(rgb.size());
    if (keys.find(",o=z") == std::string::npos) {
      if (packed.size() == rgb.size()) rgb = packed;
      size = static_cast<uLongf>(packed.size());
    } else if (uncompress(rgb.data(), &size, packed.data(), static_cast<uLong>(packed.size())) !=
               Z_OK) {
      size = 0;
    }
    if (size != rgb.size()) {
      error += "bad data; ";
      return;
    }
    int x0 = 0, y0 = 0;
    // a=T starts a new image of its own size, while a=f with r=1 writes into the frame already
    // there, at x and y.
    if (keys.find("a=T") == 0) {
      width = w, height = h;
      image.assign(static_cast<std::size_t>(w * h), 0);
    } else if (keys.find("a=f") == 0 && key(keys, "r") == 1) {
      x0 = key(keys, "x"), y0 = key(keys, "y");
    } else {
      error += "unknown action " + keys + "; ";
      return;
    }
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        if (x0 + x >= width || y0 + y >= height) {
          error += "outside the image; ";
          return;
        }
        const uint8_t* p = &rgb[static_cast<std::size_t>((y * w + x) * 3)];
        image[static_cast<std::size_t>((y0 + y) * width + x0 + x)] =
            static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
      }
    }
  }
};

TEST(TerminalKitty, TheImageAndItsEditsDecodeToTheRenderersPixels) {
  for (const FitCase& f : kFits) {
    const PixelFit fit =
        machine::display::fitScreen(f.pixelWidth, f.pixelHeight, f.columns, f.rows, 0, 4, 0, 0);
    std::vector<char> bytes(machine::display::kittyBound(fit));
    std::vector<uint8_t> scratch(machine::display::kittyScratch(fit));
    Scene scene;
    scene.sprites(60);
    std::vector<uint32_t> pixels = scene.pixels();
    machine::display::ByteSink sink{bytes.data(), bytes.size()};
    machine::display::encodeKittyImage(pixels.data(), fit, scratch.data(), sink);
    ASSERT_FALSE(sink.full);
    KittyScreen terminal;
    terminal.feed(std::string(bytes.data(), sink.used));
    EXPECT_EQ(terminal.error, "");
    ASSERT_EQ(terminal.width, fit.width);
    ASSERT_EQ(terminal.height, fit.height);
    // Kitty data carries full 8-bit colours, so the pixels must match exactly, without the
    // rounding through percentages.
    EXPECT_EQ(compare(terminal.image, fit.width, fit, pixels, false), "");

    machine::display::Shadow shadow{};
    machine::display::DirtyCells dirty{};
    machine::display::findChanges(scene.view, shadow, dirty);
    scene.sprites(40);
    scene.text.chars[5] = 'Z';
    ASSERT_TRUE(machine::display::findChanges(scene.view, shadow, dirty));
    machine::display::renderCells(scene.view, dirty, pixels.data());
    static Rect rects[machine::display::kMaxRects];
    // False where the sixel test has true: a kitty edit names its pixel offset, while a sixel
    // image starts at the cursor's cell.
    const int count = machine::display::changedRects(dirty, true, fit, false, rects);
    ASSERT_GT(count, 1);
    machine::display::ByteSink changes{bytes.data(), bytes.size()};
    for (int i = 0; i < count; ++i) {
      machine::display::encodeKittyEdit(pixels.data(), fit, rects[i], scratch.data(), changes);
    }
    // All the edits share the buffer sized for one whole image, so together they must fit in it.
    ASSERT_FALSE(changes.full);
    terminal.feed(std::string(bytes.data(), changes.used));
    EXPECT_EQ(terminal.error, "");
    EXPECT_EQ(compare(terminal.image, fit.width, fit, scene.pixels(), false), "")
        << fit.width << " after the changes";
  }
}

}  // namespace
