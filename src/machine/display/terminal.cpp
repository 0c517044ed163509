// The terminal display: text cells as characters in their colours, the
// graphics under empty cells as half blocks, drawn as differences from the
// last frame on standard output.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/display/devices.h"
#include "machine/display/display.h"
#include "machine/machine_internal.h"

namespace machine::display {
namespace {

// The glyph fills its upper half with the foreground and leaves the lower half to the background,
// so one character can show two graphics colours.
constexpr uint32_t kUpperHalfBlock = 0x2580;
constexpr int kCells = kTextColumns * kMaxRows;

// Leftmost pixel in the lowest nibble; four planes combine with three shifts.
struct Spread {
  uint32_t nibbles[256];
  constexpr Spread() : nibbles() {
    for (int byte = 0; byte < 256; ++byte) {
      for (int pixel = 0; pixel < 8; ++pixel) {
        // Each nibble uses only its lowest bit, so shifting a plane by up to 3 stays inside its
        // pixel. Byte 0x81 gives 0x10000001: the leftmost and the rightmost pixel.
        if ((byte & (0x80 >> pixel)) != 0) nibbles[byte] |= 1u << (4 * pixel);
      }
    }
  }
};
constexpr Spread kSpread;

// Mean colour of the graphics in rows [top, bottom) of a cell's 8 columns:
// pixels counted by colour index, then weighed by the palette.
uint32_t averageColour(const ScreenView& view, const uint32_t colours[16], int column, int top,
                       int bottom) {
  uint32_t counts[16] = {};
  const GraphicsPlanes& planes = *view.planes;
  for (int y = top; y < bottom; ++y) {
    const int offset = y * kTextColumns + column;
    // Plane 0 supplies bit 0 of each pixel's colour index and plane 3 supplies bit 3. A leftmost
    // pixel set in planes 0 and 2 gives 5 in the lowest nibble.
    const uint32_t indices = kSpread.nibbles[planes.plane[0][offset]] |
                             kSpread.nibbles[planes.plane[1][offset]] << 1 |
                             kSpread.nibbles[planes.plane[2][offset]] << 2 |
                             kSpread.nibbles[planes.plane[3][offset]] << 3;
    // Eight pixels of colour 0 are counted in one step.
    if (indices == 0) {
      counts[0] += 8;
      continue;
    }
    for (int x = 0; x < 8; ++x) ++counts[(indices >> (4 * x)) & 15];
  }
  uint32_t red = 0, green = 0, blue = 0;
  for (int i = 0; i < 16; ++i) {
    if (counts[i] == 0) continue;
    red += counts[i] * (colours[i] >> 16);
    green += counts[i] * ((colours[i] >> 8) & 0xFF);
    blue += counts[i] * (colours[i] & 0xFF);
  }
  // The counts add up to this number, so each mean stays within 255 and cannot spill into the next
  // channel. Adding half of it rounds to nearest. `bottom` must be greater than `top`, or this
  // divides by zero.
  const uint32_t count = static_cast<uint32_t>(8 * (bottom - top));
  return (red + count / 2) / count << 16 | (green + count / 2) / count << 8 |
         (blue + count / 2) / count;
}

// Mean of two colours, channel by channel, halves rounded up: 0xFF and 0x00 give 0x80.
uint32_t mix(uint32_t a, uint32_t b) {
  const auto half = [](uint32_t x, uint32_t y, int shift) {
    return (((x >> shift) & 0xFF) + ((y >> shift) & 0xFF) + 1) / 2 << shift;
  };
  return half(a, b, 16) | half(a, b, 8) | half(a, b, 0);
}

// A piece that does not fit is dropped whole, so `used` never passes `cap`. Callers that need a
// complete sequence must check the room first, as diffCells does.
struct Appender {
  char* out;
  std::size_t cap;
  std::size_t used = 0;
  void add(const char* bytes, std::size_t length) {
    if (used + length > cap) return;
    std::memcpy(out + used, bytes, length);
    used += length;
  }
  // A decimal number (0 to 999), then `after`; printf is too slow here.
  void number(int value, char after) {
    // Three digits and `after` fill the array, hence the limit of 999. The middle digit is taken
    // modulo 10, so 105 keeps its zero, and 0 still writes one digit.
    char digits[4];
    int length = 0;
    if (value >= 100) digits[length++] = static_cast<char>('0' + value / 100);
    if (value >= 10) digits[length++] = static_cast<char>('0' + value / 10 % 10);
    digits[length++] = static_cast<char>('0' + value % 10);
    digits[length++] = after;
    add(digits, static_cast<std::size_t>(length));
  }
};

// Both prefixes are five bytes long. As a true colour background, 0xFF8000 becomes 48;2;255;128;0m
// after the escape and bracket; otherwise the nearest palette entry is sent.
void colourSequence(Appender& out, bool background, uint32_t rgb, bool truecolor) {
  out.add(background ? "\x1b[48;" : "\x1b[38;", 5);
  if (truecolor) {
    out.add("2;", 2);
    out.number(static_cast<int>(rgb >> 16), ';');
    out.number(static_cast<int>((rgb >> 8) & 0xFF), ';');
    out.number(static_cast<int>(rgb & 0xFF), 'm');
  } else {
    out.add("5;", 2);
    out.number(colour256(rgb), 'm');
  }
}

}  // namespace

// With a null `dirty`, or one marked `all`, every cell is rebuilt. Otherwise `cells` must still
// hold the result of the previous build, because only marked cells are written.
void buildCells(const ScreenView& view, TermCell* cells, const DirtyCells* dirty) {
  if (dirty != nullptr && dirty->all) dirty = nullptr;
  if (dirty != nullptr && dirty->count == 0) return;
  uint32_t colours[16];
  // Hidden graphics turn all sixteen colours black, so the averages below come out as 0 and text
  // stands on black.
  for (int i = 0; i < 16; ++i) colours[i] = view.graphicsShown ? analogColour(view, i) : 0;
  const int rows = view.twentyLines ? 20 : 25;
  // Both layouts cover the same 400 pixel lines: 20 rows of 20 or 25 rows of 16.
  const int rowHeight = view.twentyLines ? 20 : 16;
  for (int row = 0; row < kMaxRows; ++row) {
    for (int column = 0; column < kTextColumns; ++column) {
      // Unmarked cells stand as they were.
      if (dirty != nullptr && (row >= rows || dirty->cell[row][column] == 0)) continue;
      TermCell& cell = cells[row * kTextColumns + column];
      // Reached only in a full build: the rows below a 20-line screen become black spaces, so
      // nothing from a 25-line screen stays in them.
      if (row >= rows) {
        cell = TermCell{' ', 0, 0, false};
        continue;
      }
      const int top = row * rowHeight;
      const uint32_t upper = averageColour(view, colours, column, top, top + rowHeight / 2);
      const uint32_t lower =
          averageColour(view, colours, column, top + rowHeight / 2, top + rowHeight);
      const int index = row * kTextColumns + column;
      const auto byte = static_cast<uint8_t>(view.text->chars[index]);
      const auto attribute = static_cast<uint8_t>(view.text->attrs[index]);
      const bool reverse = (attribute & 0x04) != 0;
      const bool underline = (attribute & 0x08) != 0;
      // A blank still counts as text when reversed or underlined, since it then has something to
      // show. Without attribute bit 0x01 the cell falls back to its graphics.
      const bool blank = byte == ' ' || byte == 0;
      const bool shown =
          view.textShown && (attribute & 0x01) != 0 && (!blank || reverse || underline);
      if (!shown) {  // an even cell is a space in the background colour
        cell = upper == lower ? TermCell{' ', lower, lower, false}
                              : TermCell{kUpperHalfBlock, upper, lower, false};
        continue;
      }
      // A character cell has a single background, so the two halves of the graphics are blended
      // into one colour.
      const uint32_t under = mix(upper, lower);
      const uint32_t colour = digitalColour(attribute);
      cell = TermCell{codepointOf(byte), reverse ? under : colour, reverse ? colour : under,
                      underline};
    }
  }
}

// Picks the nearer of two candidates in the 256-colour palette: the 6x6x6 cube from 16 and the
// grey ramp from 232. Entries 0 to 15 are never returned, as terminals let users redefine them.
// For 0x808080 the cube offers 135 per channel, distance 147, and the ramp offers exactly 128, so
// the result is 244.
int colour256(uint32_t rgb) {
  static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
  const int channel[3] = {static_cast<int>(rgb >> 16), static_cast<int>((rgb >> 8) & 0xFF),
                          static_cast<int>(rgb & 0xFF)};
  int cube[3];
  int cubeDistance = 0;
  for (int i = 0; i < 3; ++i) {
    int best = 0;
    for (int level = 1; level < 6; ++level) {
      // The strict comparison keeps the lower level on a tie: 115 lies 20 from both 95 and 135 and
      // becomes 95.
      if (std::abs(kLevels[level] - channel[i]) < std::abs(kLevels[best] - channel[i]))
        best = level;
    }
    cube[i] = best;
    const int delta = kLevels[best] - channel[i];
    cubeDistance += delta * delta;
  }
  const int mean = (channel[0] + channel[1] + channel[2]) / 3;
  // Rounds to the nearest ramp step of 8 + 10n: a mean of 128 gives 12. White gives 25 and is
  // clamped to 23.
  int grey = (mean - 8 + 5) / 10;
  grey = grey < 0 ? 0 : (grey > 23 ? 23 : grey);
  const int greyLevel = 8 + 10 * grey;
  int greyDistance = 0;
  for (int value : channel) greyDistance += (greyLevel - value) * (greyLevel - value);
  // A tie goes to the cube.
  if (greyDistance < cubeDistance) return 232 + grey;
  return 16 + 36 * cube[0] + 6 * cube[1] + cube[2];
}

// Writes the changed cells, or all when `full`, and returns the bytes used. `pen` must describe
// the terminal's real cursor and attributes on entry; it is updated with each sequence written, so
// the next call can go on from it.
std::size_t diffCells(const TermCell* previous, const TermCell* next, int columns, int rows,
                      bool truecolor, bool full, TermPen& pen, char* out, std::size_t cap) {
  Appender appender{out, cap};
  constexpr std::size_t kWorstCell = 80;  // move, two colours, underline, character
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      const int index = row * kTextColumns + column;
      const TermCell& cell = next[index];
      if (!full && previous[index] == cell) continue;
      // Stopping before a cell that might not fit keeps escape sequences from being cut short. A
      // cell takes at most 57 bytes here: 10 for the move, 5 for underline, 19 for each colour and
      // 4 for the character.
      if (appender.used + kWorstCell > cap) return appender.used;
      // A run of neighbouring changed cells needs only one move, as each character leaves the
      // cursor at the next cell. Terminal positions count from 1.
      if (pen.row != row || pen.column != column) {
        appender.add("\x1b[", 2);
        appender.number(row + 1, ';');
        appender.number(column + 1, 'H');
      }
      if (pen.underline != static_cast<int>(cell.underline)) {
        appender.add(cell.underline ? "\x1b[4m" : "\x1b[24m", cell.underline ? 4 : 5);
        pen.underline = cell.underline;
      }
      // A plain space shows only its background: the pen's colour may stay.
      const bool needsFg = cell.codepoint != ' ' || cell.underline;
      if (needsFg && pen.fg != cell.fg) {
        colourSequence(appender, false, cell.fg, truecolor);
        pen.fg = cell.fg;
      }
      if (pen.bg != cell.bg) colourSequence(appender, true, cell.bg, truecolor);
      pen.bg = cell.bg;
      char bytes[4];
      appender.add(bytes, static_cast<std::size_t>(encodeUtf8(cell.codepoint, bytes)));
      pen.row = row;
      pen.column = column + 1;
      if (pen.column >= columns) pen.column = -1;  // a pending wrap: move before the next
    }
  }
  return appender.used;
}

// ---------------------------------------------------------------------------
// The terminal itself

namespace {

// Switches to the alternate screen, hides the cursor, resets the attributes and clears. kLeave
// resets the attributes, shows the cursor and returns to the main screen.
constexpr char kEnter[] = "\x1b[?1049h\x1b[?25l\x1b[0m\x1b[2J";
constexpr char kLeave[] = "\x1b[0m\x1b[?25h\x1b[?1049l";
struct TerminalState {
  int fd = 1;
  bool started = false;
  bool truecolor = false;
  int columns = 0;  // of the frame drawn last, 0 before the first
  int rows = 0;
  TermPen pen;
  TermCell shown[kCells];
  // Kept from frame to frame, because a partial build changes only the marked cells.
  TermCell next[kCells];
  // At 96 bytes a cell, a full redraw with its clear sequence fits, so diffCells does not stop
  // early. That matters because terminalPresent records the whole frame as shown afterwards.
  char out[kCells * 96];
};
TerminalState terminal;
volatile sig_atomic_t resized = 0;

using detail::writeAll;

// Only sets a flag; the size itself is asked for in terminalPresent, outside the handler.
extern "C" void onResize(int) {
  resized = 1;
}

volatile sig_atomic_t inAlternateScreen = 0;

// Run from a crash signal's handler: one plain write of a fixed string.
void leaveInHandler() {
  if (inAlternateScreen == 0) return;
  const ssize_t written = write(1, kLeave, sizeof kLeave - 1);
  (void)written;
}

// After a stop (Ctrl-Z) and fg, from the main line: the alternate screen
// again, drawn whole at the next frame.
void resumeTerminal() {
  if (!terminal.started) return;
  writeAll(terminal.fd, kEnter, sizeof kEnter - 1);
  inAlternateScreen = 1;
  // No frame has zero columns, so the next terminalPresent asks for the size, clears and draws
  // everything.
  terminal.columns = 0;
  terminal.pen = TermPen{};
  resized = 1;
  screenChanged();
}

void terminalSize(int& columns, int& rows) {
  winsize size{};
  // The call can succeed and still report 0 by 0, so zero sizes also take the 80 by 25 fallback.
  if (ioctl(terminal.fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    columns = size.ws_col;
    rows = size.ws_row;
  } else {
    columns = 80;
    rows = 25;
  }
}

}  // namespace

bool terminalAvailable() {
  return isatty(1) != 0;
}

void terminalStart() {
  if (terminal.started) return;
  terminal.fd = 1;
  const char* colourTerm = std::getenv("COLORTERM");
  terminal.truecolor = colourTerm != nullptr && (std::strcmp(colourTerm, "truecolor") == 0 ||
                                                 std::strcmp(colourTerm, "24bit") == 0);
  terminal.columns = 0;
  terminal.rows = 0;
  terminal.pen = TermPen{};
  detail::addEmergencyRestore(leaveInHandler);
  detail::addResumeHook(resumeTerminal);
  struct sigaction winch {};
  winch.sa_handler = onResize;
  sigemptyset(&winch.sa_mask);
  // System calls that can be restarted go on after a resize instead of failing with EINTR.
  winch.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &winch, nullptr);
  // Set before the sequence is written, so a crash during the write still restores the screen.
  // terminalFinish clears it only after kLeave for the same reason.
  inAlternateScreen = 1;
  writeAll(terminal.fd, kEnter, sizeof kEnter - 1);
  terminal.started = true;
}

void terminalFinish() {
  if (!terminal.started) return;
  writeAll(terminal.fd, kLeave, sizeof kLeave - 1);
  inAlternateScreen = 0;
  signal(SIGWINCH, SIG_DFL);
  terminal.started = false;
}

bool terminalResized() {
  return resized != 0;
}

void terminalPresent(const ScreenView& view, const DirtyCells& dirty) {
  if (!terminal.started) return;
  static int columns = 0, rows = 0;  // the terminal's size, asked again after SIGWINCH
  if (resized != 0 || terminal.columns == 0) terminalSize(columns, rows);
  resized = 0;
  const int screenRows = view.twentyLines ? 20 : 25;
  // A smaller terminal shows the top left part of the screen; a larger one leaves the rest empty.
  const int shownColumns = columns < kTextColumns ? columns : kTextColumns;
  const int shownRows = rows < screenRows ? rows : screenRows;
  std::size_t used = 0;
  bool full = false;
  // Also true for the first frame, after a resume, and when the screen switches between 20 and 25
  // lines.
  if (shownColumns != terminal.columns || shownRows != terminal.rows) {
    static constexpr char kClear[] = "\x1b[0m\x1b[2J";
    std::memcpy(terminal.out, kClear, sizeof kClear - 1);
    used = sizeof kClear - 1;
    terminal.pen = TermPen{};
    full = true;
    terminal.columns = shownColumns;
    terminal.rows = shownRows;
    // Built without `dirty`: the marks cover only recent changes, while the cleared terminal needs
    // every cell.
    buildCells(view, terminal.next);
  } else {
    buildCells(view, terminal.next, &dirty);
  }
  // The cells follow the clear sequence in the same buffer, so both go out in one writeAll call.
  used += diffCells(terminal.shown, terminal.next, shownColumns, shownRows, terminal.truecolor,
                    full, terminal.pen, terminal.out + used, sizeof terminal.out - used);
  // Cells outside the clipped area are recorded too, though they were not drawn. This holds
  // because a change of the shown size redraws everything without consulting `shown`.
  std::memcpy(terminal.shown, terminal.next, sizeof terminal.shown);
  if (used > 0) writeAll(terminal.fd, terminal.out, used);
}

}  // namespace machine::display
