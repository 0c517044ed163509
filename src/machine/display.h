// The host displays: a pure renderer of the machine's memories, the terminal
// cell differ, and the hooks the rest of the machine layer calls (prepare,
// frames, window events). Nothing outside src/machine includes this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine/machine.h"

namespace machine::display {

inline constexpr int kWidth = 640;
inline constexpr int kHeight = 400;
inline constexpr int kMaxRows = 25;

// What a frame is drawn from.
struct ScreenView {
  const TextMemory* text;
  const GraphicsPlanes* planes;
  uint8_t palette[16][3];  // analog guns, 0..15 each
  bool textShown;
  bool graphicsShown;
  bool twentyLines;
  bool blinkHidden;  // the blink phase in which blinking glyphs are off
};

// The machine's memories and switches as they are now (screen.cpp).
ScreenView currentView();
bool screenDirty();
void clearScreenDirty();

// Glyphs (glyphs.cpp): JIS X 0201 bytes to characters and 8x16 bitmaps.
// The character a byte shows; control and unassigned bytes show a visible
// stand-in, never a control character.
uint32_t codepointOf(uint8_t byte);
// Loads the 256 bytes' glyphs from a unifont .hex file once; false when the
// file cannot be read (boxes are drawn then).
bool loadGlyphs(const char* path = "/usr/share/unifont/unifont.hex");
// 16 rows, bit 7 leftmost.
const uint8_t* glyph(uint8_t byte);
// UTF-8 of codepointOf(byte); returns its length (1..3).
int utf8Of(uint8_t byte, char out[4]);

// The renderer (display_render.cpp): 640x400 pixels, 0x00RRGGBB each.
void render(const ScreenView& view, uint32_t* pixels);
// Only the text rows that cover lines [top, bottom); returns the lines drawn
// (whole text rows) in `top` and `bottom`.
void renderBand(const ScreenView& view, uint32_t* pixels, int& top, int& bottom);
// 8-bit RGB of a cell attribute's digital colour (bits 5 blue, 6 red, 7 green).
uint32_t digitalColour(uint8_t attribute);
// A palette entry scaled to 8 bits a gun.
uint32_t analogColour(const ScreenView& view, int index);

// The terminal (display_terminal.cpp).
struct TermCell {
  uint32_t codepoint;
  uint32_t fg;  // 0x00RRGGBB
  uint32_t bg;
  bool underline;
  bool operator==(const TermCell&) const = default;
};
// The cells of the frame: text where a cell shows text, else an upper half
// block over the graphics' upper and lower halves. Row-major, 80 a row.
// With `changedLines` (400 flags), only rows holding a changed line are built.
void buildCells(const ScreenView& view, TermCell* cells, const bool* changedLines = nullptr);
// The nearest entry of the 256-colour palette's cube and grey ramp.
int colour256(uint32_t rgb);
struct TermPen {
  int row = -1;  // cursor position, -1 when unknown
  int column = -1;
  uint32_t fg = 0xFFFFFFFF;  // unknown
  uint32_t bg = 0xFFFFFFFF;
  int underline = -1;
};
// Bytes that turn `previous` into `next` on the terminal (every cell when
// `full`), within `columns` x `rows`; returns their length (at most `cap`).
std::size_t diffCells(const TermCell* previous, const TermCell* next, int columns, int rows,
                      bool truecolor, bool full, TermPen& pen, char* out, std::size_t cap);

// The hooks (display.cpp).
// Takes the display named by PC98PLAY_DISPLAY; false with one line in `error`
// when a named display cannot be had. Touches nothing the user sees.
bool choose(const char* name, char* error, std::size_t errorSize);
// Shows the display (window opened, terminal's alternate screen).
void start();
// Restores the terminal, closes the window; idempotent.
void finish();
void reset();
// True for window and terminal: messages are on screen then.
bool active();
// True while a window can deliver keys.
bool takesKeys();
// Clock time of the next frame, or kNoDeadline when none is wanted.
uint64_t frameDueNs();
// Draws a frame when one is due now.
void presentIfDue();
// The descriptor whose readiness means window events, or -1.
int pollFd();
// Moves window events into the key queue (and break requests, screenshots).
void pumpEvents();

}  // namespace machine::display
