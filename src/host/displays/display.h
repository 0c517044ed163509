// The host displays: a pure renderer of the machine's memories, the terminal
// cell differ, and the hooks the rest of the machine layer calls (prepare,
// frames, window events). Nothing outside src/machine and src/host includes this.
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
  // Per plane line, nonzero where the planes may differ from the last frame;
  // null: any line may.
  const uint8_t* touchedLines = nullptr;
};

// The machine's memories and switches as they are now (screen.cpp).
ScreenView currentView();
bool screenDirty();
// The clock time of the first change since clearScreenDirty().
uint64_t screenChangedNs();
void clearScreenDirty();
// After a frame has compared the touched lines.
void clearTouchedLines();

// The cells of the text grid a frame draws again: 80 columns of 25 rows of
// 16 lines, or of 20 rows of 20 lines in 20-line mode; `all` for a whole frame.
// Each cell holds the lines within it to draw (bit 0 its top line), 0 if none.
struct DirtyCells {
  bool all;
  int count;  // cells marked, when not `all`
  uint32_t cell[kMaxRows][kTextColumns];
};
// What the last frame was drawn from, kept by the display.
struct Shadow {
  bool valid;  // false: the next frame is a whole one
  bool textShown, graphicsShown, twentyLines, blinkHidden;
  uint8_t palette[16][3];
  TextMemory text;
  GraphicsPlanes planes;
};
// Marks in `dirty` the lines of the cells whose pixels may differ between
// `shadow` and `view` (a plane byte marks its line; a character, attribute or
// blinking glyph's phase its whole cell; the palette or a switch marks all),
// then makes `shadow` a copy of `view`. Returns false when nothing changed.
bool findChanges(const ScreenView& view, Shadow& shadow, DirtyCells& dirty);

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
// UTF-8 of a code point; returns the number of bytes (1..4).
int encodeUtf8(uint32_t code, char* out);

// The renderer (render.cpp): 640x400 pixels, 0x00RRGGBB each.
void render(const ScreenView& view, uint32_t* pixels);
// The 8 pixels of line `y` (within its text row) of the cell at `row`,
// `column`: the planes through `colours` (paletteColours) with the text over.
void paletteColours(const ScreenView& view, uint32_t colours[16]);
void renderSegment(const ScreenView& view, const uint32_t colours[16], int row, int column, int y,
                   uint32_t out[8]);
// Only the marked lines of the marked cells (everything when `dirty.all`).
void renderCells(const ScreenView& view, const DirtyCells& dirty, uint32_t* pixels);
// 8-bit RGB of a cell attribute's digital colour (bits 5 blue, 6 red, 7 green).
uint32_t digitalColour(uint8_t attribute);
// A palette entry scaled to 8 bits a gun.
uint32_t analogColour(const ScreenView& view, int index);

// Writes `pixels` (0x00RRGGBB, rows of `width`) as an 8-bit RGB PNG file
// (png.cpp); false when the file cannot be written whole.
bool writePng(const char* path, const uint32_t* pixels, int width, int height);

// The terminal (terminal.cpp).
struct TermCell {
  uint32_t codepoint;
  uint32_t fg;  // 0x00RRGGBB
  uint32_t bg;
  bool underline;
  bool operator==(const TermCell&) const = default;
};
// The cells of the frame: text where a cell shows text, else an upper half
// block over the graphics' upper and lower halves. Row-major, 80 a row.
// With `dirty`, only its marked cells are built again.
void buildCells(const ScreenView& view, TermCell* cells, const DirtyCells* dirty = nullptr);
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

// The hooks (hooks.cpp).
struct DisplayDevice;
// Looks a PC98PLAY_DISPLAY value up in the table of displays; false with one
// line in `error` when it names none.
bool parseDisplay(const char* name, const DisplayDevice*& device, char* error,
                  std::size_t errorSize);
// Takes the display of `device`; false with one line in `error` when a named
// display cannot be had. Touches nothing the user sees.
bool choose(const DisplayDevice& device, char* error, std::size_t errorSize);
struct PictureSink;
// Beside the display, `sink` takes the screen at its own rate from clock
// time 0 (null: no sink); display::reset() takes it off.
void setPictureSink(const PictureSink* sink);
// The virtual clock is about to leave its time for `toNs`: the picture sink
// takes the frames whose times lie before it, each the screen as it is now.
// A break request ends it: the clock may leap over days of a silent song.
void takeFramesBefore(uint64_t toNs);
// Shows the display (window opened, terminal's alternate screen).
void start();
// The terminal taken (the terminal display shows, whole, from the next
// frame) or given back (its screen as at the end, nothing drawn meanwhile).
// Other displays stay as they are.
void holdTerminal(bool held);
// Restores the terminal, closes the window; idempotent.
void finish();
void reset();
// True when the display shows the message line (window, terminal): a
// message need not go to standard error too.
bool messagesShown();
// True while a window can deliver keys.
bool takesKeys();
// Clock time of the next frame, or kNoDeadline when none is wanted.
uint64_t frameDueNs();
// When a sleep that has other reasons to end must end for the frame anyway.
uint64_t frameWakeNs();
// Decay passes held back while the main line sleeps are shown by the next
// frame: when to wake for that frame, given the clock time of the first
// pass and a wake-up already coming at `otherWake` (returned when the frame
// would wait for it anyway), as frameWakeNs() would for changes made then.
// kNoDeadline when no display is shown.
uint64_t frameForHeldChangesNs(uint64_t otherWake, uint64_t firstChangeNs);
// The longest time between two frames while changes wait for them.
inline constexpr uint64_t kLongestFrameWaitNs = 83'333'334;
// Draws a frame when one is due now, unless the next MIDI event is so near
// that drawing could make it late.
void presentIfDue();
// The main line's frame while a song plays: presentIfDue(), except that on
// the virtual clock, which runs far ahead of anyone watching, a frame comes
// at most once per 1/60 s of real time (the frames between would never be
// seen; the next one draws all they would have changed), and that on the
// real clock a frame for a change waits for the next MIDI event while the
// change is still shown within 50 ms once that event is sent.
void presentForViewer();
// The frame between two steps of the main line's work: on the real clock,
// with idle sleep, only one whose change would be late by the time the main
// line next sleeps (it draws then); else presentForViewer().
void presentBetweenSteps();
// What a viewer can see: 60 frames a second of real time.
inline constexpr uint64_t kViewerFrameNs = 16'666'667;
// True while a shown display has a change or something of its own not yet
// drawn (a terminal that has not taken the last frame whole).
bool frameWanted();
// The clock time of the next MIDI event, while the wait loop waits for it.
void setNextEventNs(uint64_t ns);
// The descriptor whose readiness means window events, or -1.
int pollFd();
// A sleep that watched that descriptor found nothing on it.
void pollFdSeenQuiet(uint64_t now);
// Moves window events into the key queue (and break requests, screenshots).
void pumpEvents();

}  // namespace machine::display
