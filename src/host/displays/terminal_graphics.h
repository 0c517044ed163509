// The terminal display's modes: what the terminal is asked at start and how
// its answers are read, the mosaic of the cells mode, and the pixel encoders
// (sixel, kitty graphics) with the place of the screen in the terminal.
// Nothing outside src/machine and src/host includes this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/displays/display.h"

namespace machine::display {

enum class TerminalMode : uint8_t { Cells, Sixel, Kitty };
// Cells of the cells mode: 2x3, 2x2 or 1x2 blocks of one cell.
enum class Mosaic : uint8_t { Halves, Quadrants, Sextants };

// ---------------------------------------------------------------------------
// Asking the terminal (terminal_probe.cpp)

struct TerminalAnswers {
  bool attributes = false;  // the primary device attributes came
  bool sixel = false;       // ... and list sixel graphics (4)
  bool kitty = false;       // the kitty graphics query was answered OK
  int colourRegisters = 0;  // sixel colour registers, 0 when not told
  int sixelWidth = 0;       // the largest sixel image, 0 when not told
  int sixelHeight = 0;
  int pixelWidth = 0;  // the text area in pixels (CSI 14 t), 0 when not told
  int pixelHeight = 0;
};

// The queries, primary device attributes last: every terminal answers that
// one, and answers in order, so its answer ends the wait.
extern const char kTerminalQueries[];
// Takes the terminal's answers out of `bytes` (complete ones only) into
// `answers`; the rest, keys typed meanwhile, stays in order. Returns the
// number of bytes left.
std::size_t takeAnswers(uint8_t* bytes, std::size_t count, TerminalAnswers& answers);
// How many of the last of `bytes` may be the start of an answer whose rest
// is still to come (held back from the keys until it does); a lone ESC at
// the end counts only when `loneEscape` (answers are still awaited).
std::size_t unfinishedAnswer(const uint8_t* bytes, std::size_t count, bool loneEscape);

// PC98PLAY_TERMINAL: false with one line in `error` for a value that is not a
// mode; `named` false when the variable is unset or empty.
bool parseTerminalMode(const char* value, bool& named, TerminalMode& mode, char* error,
                       std::size_t errorSize);
// Inside tmux or screen (which pass no graphics unless configured to).
bool insideMultiplexer();
// The best of the answers: kitty, else sixel, else cells.
TerminalMode bestMode(const TerminalAnswers& answers);
// The finest mosaic the terminal's font shows, from what it says it is.
Mosaic mosaicFromEnvironment();
// Writes `queries` to `outFd` and reads the answers from `inFd` until the
// device attributes come, 2 s have passed or a break is asked for; key bytes
// read meanwhile go to the keyboard.
void askTerminal(int outFd, int inFd, const char* queries, TerminalAnswers& answers);

// ---------------------------------------------------------------------------
// The cells mode (cells.cpp): builds cells in `mosaic` (buildCells of
// display.h builds them in half blocks).
void buildMosaicCells(const ScreenView& view, Mosaic mosaic, TermCell* cells,
                      const DirtyCells* dirty = nullptr);

// ---------------------------------------------------------------------------
// The pixel modes (pixels.cpp)

// Where the 640x400 screen goes: `width` x `height` pixels from the top left
// cell, each output pixel showing source pixel (x * 640 / width, y * 400 /
// height): a whole scale where one fits, else scaled down with its aspect.
struct PixelFit {
  int width = 0, height = 0;
  int cellWidth = 0, cellHeight = 0;  // of the terminal
  int rows = 0;                       // text rows the image covers
};
// `spareRows` rows are kept free below the image (sixel moves the cursor
// below an image and would scroll without one). The largest scale is
// `maxScale`; sixel limits the image to `maxWidth` x `maxHeight` (0: none).
PixelFit fitScreen(int pixelWidth, int pixelHeight, int columns, int rows, int spareRows,
                   int maxScale, int maxWidth, int maxHeight);

// A rectangle of output pixels, [x0, x1) x [y0, y1).
struct Rect {
  int x0, y0, x1, y1;
};
inline constexpr int kMaxRects = 512;
// The output rectangles the marked cells' lines cover (runs of marked cells
// a row, near ones joined). Aligned to the terminal's cells when `align`
// (sixel images start at a cell). Returns their number; more than would be
// worth it (their area past half the image) gives the whole image.
int changedRects(const DirtyCells& dirty, bool twentyLines, const PixelFit& fit, bool align,
                 Rect* rects);

// A byte buffer with a bound; `full` once something did not fit.
struct ByteSink {
  char* data;
  std::size_t cap;
  std::size_t used = 0;
  bool full = false;
  void add(const char* bytes, std::size_t length);
  void text(const char* zeroTerminated);
  void number(long value);
};

// Sixel (sixel.cpp): the output rectangle `rect` of the 640x400
// `pixels` as one image at its cell. Each colour keeps one of the colour
// registers from the last reset on (the nearest taken one when all are).
void encodeSixel(const uint32_t* pixels, const PixelFit& fit, const Rect& rect, ByteSink& out);
// Before a whole frame: `registers` free (0: 256).
void resetSixelRegisters(int registers);
// Bytes a sixel frame may need at most for `fit` (every rectangle together
// covers at most twice the image).
std::size_t sixelBound(const PixelFit& fit);

// Kitty graphics (kitty.cpp). The whole image, placed at the top
// left cell (`first`: image number 1 transmitted and shown), or an edit of
// the shown image's rectangle `rect`. `scratch` holds kittyScratch(fit) bytes.
void encodeKittyImage(const uint32_t* pixels, const PixelFit& fit, uint8_t* scratch, ByteSink& out);
void encodeKittyEdit(const uint32_t* pixels, const PixelFit& fit, const Rect& rect,
                     uint8_t* scratch, ByteSink& out);
// Deletes the image (after a resize, at the end).
extern const char kKittyDelete[];
std::size_t kittyScratch(const PixelFit& fit);
std::size_t kittyBound(const PixelFit& fit);
// Base64 of `count` bytes into `out` (4 * ceil(count / 3) bytes); returns the length.
std::size_t base64(const uint8_t* bytes, std::size_t count, char* out);

// ---------------------------------------------------------------------------
// Titles: the bytes of `text` that may reach a title or the status line
// (valid UTF-8 without control characters; anything else becomes "?"), at
// most `columns` cells when `columns` > 0 (a wide character takes two).
// Returns the length.
std::size_t safeTitle(const char* text, int columns, char* out, std::size_t cap);

}  // namespace machine::display
