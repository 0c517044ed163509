// Text memory, graphics planes, palette and display switches as plain memory,
// and the console that acts on text memory as the PC-98 MS-DOS console does.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/displays/display.h"
#include "machine/machine_internal.h"

namespace machine {
namespace {

constexpr uint8_t kPlainAttribute = 0xE1;        // white, visible
constexpr uint8_t kFunctionKeyAttribute = 0xE5;  // white, visible, reverse
constexpr int kLastRow = 24;                     // of the 80 x 25 layout

struct Rgb {
  uint8_t red, green, blue;
};

// Everything the display side asks about besides text and planes. changedNs means something only
// while changed is set, because clearing the flag leaves the old time in place.
struct ScreenState {
  bool textShown = true;  // as MS-DOS leaves it
  bool graphicsShown = false;
  bool changed = false;
  uint64_t changedNs = 0;  // the clock's reading when `changed` was set
  Rgb palette[16] = {};
};

// Where consoleByte stands inside an escape sequence. It is kept between calls, so a sequence
// split over two consoleWrite calls is still understood.
enum ParseState : uint8_t { kText, kEscape, kCsi, kPositionRow, kPositionColumn };

struct ConsoleMachine {
  bool twentyLines = false;
  bool functionKeyRow = true;
  bool cursorShown = true;
  int row = 0;
  // Ranges from 0 to 80, not 79: after a byte in the last column it rests at 80 until the next
  // printed byte wraps.
  int column = 0;
  ParseState parse = kText;
  char marker = 0;  // '>' or '?' right after ESC [
  int params[8] = {};
  int paramCount = 0;
  uint8_t positionRow = 0;  // ESC = row column
};

TextMemory textMemory;
GraphicsPlanes planeMemory;
// One flag per graphics line of 80 bytes. planeLinesChanged and screenReset set them, and only
// clearTouchedLines clears them.
uint8_t touchedLines[kPlaneBytes / kTextColumns];
ScreenState screen;
ConsoleMachine console;
int messageFd = 2;

// The labels of MS-DOS's function-key row, six cells each.
constexpr const char* kKeyLabels[10] = {"C1  ",  "CU  ", "CA  ", "S1  ", "SU  ",
                                        "VOID ", "NWL ", "INS ", "REP ", " ^Z "};

int screenRows() {
  return console.twentyLines ? 20 : 25;
}
int keyRowIndex() {
  return screenRows() - 1;
}
// Rows that take text: all but the function-key row while it is shown.
int textRows() {
  return console.functionKeyRow ? screenRows() - 1 : screenRows();
}

// An empty range writes nothing, which is what erasing to the end of the line comes to when the
// cursor rests at column 80.
void fillCells(int from, int to) {  // [from, to)
  for (int cell = from; cell < to; ++cell) {
    textMemory.chars[cell] = ' ';
    textMemory.attrs[cell] = kPlainAttribute;
  }
}

void fillRow(int row) {
  fillCells(row * kTextColumns, (row + 1) * kTextColumns);
}

void drawKeyRowAt(int row) {
  fillRow(row);
  for (int key = 0; key < 10; ++key) {
    // Labels start every 7 cells from column 4, leaving one blank between them, and the second
    // five are moved 3 further right. Key 4 takes columns 32-37, key 5 takes 42-47 and key 9 takes
    // 70-75.
    const int start = row * kTextColumns + 4 + key * 7 + (key >= 5 ? 3 : 0);
    const char* label = kKeyLabels[key];
    for (int i = 0; i < 6; ++i) {
      // A label shorter than six characters is padded with blanks, still in reverse, so that each
      // key keeps its full width.
      const char c = *label != '\0' ? *label++ : ' ';
      textMemory.chars[start + i] = static_cast<uint8_t>(c);
      textMemory.attrs[start + i] = kFunctionKeyAttribute;
    }
  }
}

// In 20-line mode the labels stand on row 19; row 24, where the saved
// console state is read, carries them as well.
void drawKeyRow() {
  drawKeyRowAt(keyRowIndex());
  if (keyRowIndex() != kLastRow) drawKeyRowAt(kLastRow);
}

// Clears both places drawKeyRow may have written. With 25 lines they are the same row, cleared
// twice without effect.
void eraseKeyRow() {
  fillRow(keyRowIndex());
  fillRow(kLastRow);
}

void clearScreen() {
  fillCells(0, kTextCells);
  if (console.functionKeyRow) drawKeyRow();
  console.row = 0;
  console.column = 0;
}

// The lower limit depends on the mode: with 25 lines and the key row shown, the last row for text
// is 23. Call it after any change to the cursor or to the number of text rows.
void clampCursor() {
  if (console.row >= textRows()) console.row = textRows() - 1;
  if (console.row < 0) console.row = 0;
  if (console.column >= kTextColumns) console.column = kTextColumns - 1;
  if (console.column < 0) console.column = 0;
}

void scrollUp() {
  const int rows = textRows();
  // Source and destination overlap by all but one row, hence memmove. Only text rows move, so the
  // function-key row stays in place.
  std::memmove(textMemory.chars, textMemory.chars + kTextColumns,
               sizeof textMemory.chars[0] * kTextColumns * (rows - 1));
  std::memmove(textMemory.attrs, textMemory.attrs + kTextColumns,
               sizeof textMemory.attrs[0] * kTextColumns * (rows - 1));
  fillRow(rows - 1);
}

// Moves down without touching the column; a carriage return has to do that. On the last text row
// the cursor stays and the text scrolls instead.
void lineFeed() {
  if (console.row + 1 < textRows()) {
    ++console.row;
  } else {
    console.row = textRows() - 1;
    scrollUp();
  }
}

void putByte(uint8_t byte) {
  // The wrap waits for the next printed byte. A line of exactly 80 characters followed by CR LF
  // therefore advances one row, not two, and filling the last row does not scroll by itself.
  if (console.column >= kTextColumns) {
    console.column = 0;
    lineFeed();
  }
  const int cell = console.row * kTextColumns + console.column;
  textMemory.chars[cell] = byte;
  textMemory.attrs[cell] = kPlainAttribute;
  ++console.column;
}

void setMode(int which, bool on) {
  switch (which) {
    case 1:  // function-key row off (h) / on (l)
      // True when the row already is as asked: `on` means hidden here, the reverse of
      // functionKeyRow. Repeating the request then leaves the text alone.
      if (on == !console.functionKeyRow) break;
      console.functionKeyRow = !on;
      if (console.functionKeyRow) {
        drawKeyRow();
      } else {
        eraseKeyRow();
      }
      // Showing the key row takes a row from the text, so a cursor on row 24 must go back to row
      // 23.
      clampCursor();
      break;
    case 3:  // 20 lines (h) / 25 lines (l); the console clears on a change
      if (console.twentyLines == on) break;
      // Set before clearing, because clearScreen draws the key row at the index that follows from
      // the new mode.
      console.twentyLines = on;
      clearScreen();
      break;
    case 5:  // cursor hidden (h) / shown (l)
      console.cursorShown = !on;
      break;
    default:
      break;
  }
}

// A parameter left out and one given as 0 both yield the fallback, so a move by 0 moves by 1.
int param(int index, int fallback) {
  return index < console.paramCount && console.params[index] > 0 ? console.params[index] : fallback;
}

void runSequence(uint8_t final) {
  // Read without param(), since for J, K and the modes 0 is a value of its own and not a missing
  // one.
  const int first = console.paramCount > 0 ? console.params[0] : 0;
  if (console.marker == '>') {
    if (final == 'h' || final == 'l') setMode(first, final == 'h');
    return;
  }
  // Sequences marked '?' are read to their end and then ignored, so none of their bytes reach the
  // screen.
  if (console.marker != 0) return;
  const int cursorCell = console.row * kTextColumns + console.column;
  const int rowStart = console.row * kTextColumns;
  switch (final) {
    case 'H':
    case 'f':
      // Parameters count from 1, the cursor from 0: ESC [5;10H goes to row 4, column 9.
      console.row = param(0, 1) - 1;
      console.column = param(1, 1) - 1;
      clampCursor();
      break;
    case 'A':
      console.row -= param(0, 1);
      clampCursor();
      break;
    case 'B':
      console.row += param(0, 1);
      clampCursor();
      break;
    case 'C':
      console.column += param(0, 1);
      clampCursor();
      break;
    case 'D':
      console.column -= param(0, 1);
      clampCursor();
      break;
    case 'J':
      if (first == 2) {
        clearScreen();
      } else if (first == 0) {
        fillCells(cursorCell, textRows() * kTextColumns);
      } else if (first == 1) {
        fillCells(0, cursorCell + 1);
      }
      break;
    case 'K':
      if (first == 0) {
        fillCells(cursorCell, rowStart + kTextColumns);
      } else if (first == 1) {
        fillCells(rowStart, cursorCell + 1);
      } else if (first == 2) {
        fillRow(console.row);
      }
      break;
    default:  // attributes and everything else: no effect here
      break;
  }
}

void consoleByte(uint8_t byte) {
  switch (console.parse) {
    case kEscape:
      if (byte == '[') {
        console.parse = kCsi;
        console.marker = 0;
        console.paramCount = 0;
        for (int& value : console.params) value = 0;
      } else if (byte == '=') {
        console.parse = kPositionRow;
      } else {
        // A second ESC starts over; any other byte is dropped together with the ESC.
        console.parse = byte == 0x1B ? kEscape : kText;
      }
      return;
    case kPositionRow:
      console.positionRow = byte;
      console.parse = kPositionColumn;
      return;
    case kPositionColumn:
      // Both bytes carry an offset of 0x20: 0x25 then 0x2A means row 5, column 10. Bytes below
      // 0x20 give negative values, which clampCursor brings to 0.
      console.row = console.positionRow - 0x20;
      console.column = byte - 0x20;
      clampCursor();
      console.parse = kText;
      return;
    case kCsi:
      if ((byte == '>' || byte == '?') && console.paramCount == 0 && console.marker == 0) {
        console.marker = static_cast<char>(byte);
      } else if (byte >= '0' && byte <= '9') {
        if (console.paramCount == 0) console.paramCount = 1;
        int& value = console.params[console.paramCount - 1];
        // Digits stop counting once the value has five of them, so it never exceeds 99999 and
        // adding it to the cursor cannot overflow.
        if (value < 10000) value = value * 10 + (byte - '0');
      } else if (byte == ';') {
        // A leading ';' makes the first parameter an empty one: ESC [;5H has 0 and 5, which goes
        // to row 0, column 4.
        if (console.paramCount == 0) console.paramCount = 1;
        // The count stops at 8, the size of params, so the index used for digits stays inside the
        // array.
        if (console.paramCount < 8) ++console.paramCount;
      } else if (byte >= 0x40 && byte <= 0x7E) {
        console.parse = kText;
        runSequence(byte);
      } else if (byte == 0x1B) {
        console.parse = kEscape;
      } else if (byte < 0x20) {
        console.parse = kText;  // a control byte cancels the sequence
      }
      return;
    // Only this state goes on to the switch below; the others have used up the byte.
    case kText:
      break;
  }
  switch (byte) {
    case 0x1B:
      console.parse = kEscape;
      break;
    case '\r':
      console.column = 0;
      break;
    case '\n':
      lineFeed();
      break;
    case 0x08:
      if (console.column > 0) --console.column;
      break;
    case '\t':
      console.column = (console.column / 8 + 1) * 8;
      // From column 72 on a tab stops at 80, the waiting position, and the next printed byte
      // wraps.
      if (console.column > kTextColumns) console.column = kTextColumns;
      break;
    default:
      // Bytes from 0x80 up are stored as they are, one cell each; other control bytes and 0x7F are
      // dropped.
      if (byte >= 0x20 && byte != 0x7F) putByte(byte);
      break;
  }
}

void resetConsole() {
  console = ConsoleMachine{};
  fillCells(0, kTextCells);
  drawKeyRow();
}

void resetPalette() {
  // The digital colours in GRB order: 0-7 at half strength, 8-15 bright.
  for (int index = 0; index < 16; ++index) {
    const uint8_t level = index < 8 ? 7 : 15;
    Rgb& entry = screen.palette[index];
    entry.blue = (index & 1) != 0 ? level : 0;
    entry.red = (index & 2) != 0 ? level : 0;
    entry.green = (index & 4) != 0 ? level : 0;
  }
  // Index 8 has none of the three colour bits and would come out black from the loop, so it is
  // made grey here.
  screen.palette[8] = Rgb{7, 7, 7};
}

// Text memory as MS-DOS leaves it, before any code of ours runs.
struct StartUp {
  StartUp() { detail::screenReset(); }
};
// Must stay below the objects it fills: globals of one file are initialised in the order they are
// defined.
StartUp startUp;

// The first change since the last frame keeps the time it was made at (the
// main line's last clock reading), which bounds how long it waits to be shown.
inline void markChanged() {
  if (!screen.changed) screen.changedNs = detail::lastReadingNs();
  screen.changed = true;
}

}  // namespace

// Writing through this reference marks nothing as changed; call screenChanged() afterwards.
TextMemory& text() {
  return textMemory;
}
GraphicsPlanes& planes() {
  return planeMemory;
}

void writePalette(int index, uint8_t red, uint8_t green, uint8_t blue) {
  if (index < 0 || index > 15) return;
  // Only the low four bits of each part count, so 0x1F is stored as 15.
  screen.palette[index] = Rgb{static_cast<uint8_t>(red & 0x0F), static_cast<uint8_t>(green & 0x0F),
                              static_cast<uint8_t>(blue & 0x0F)};
  markChanged();
}

void readPalette(int index, uint8_t& red, uint8_t& green, uint8_t& blue) {
  const Rgb entry = index >= 0 && index <= 15 ? screen.palette[index] : Rgb{0, 0, 0};
  red = entry.red;
  green = entry.green;
  blue = entry.blue;
}

void screenChanged() {
  markChanged();
}

void planeLinesChanged(int firstLine, int count) {
  constexpr int kLines = static_cast<int>(sizeof touchedLines);
  const int first = firstLine < 0 ? 0 : firstLine;
  const int end = firstLine + count > kLines ? kLines : firstLine + count;
  if (end > first) std::memset(touchedLines + first, 1, static_cast<std::size_t>(end - first));
  markChanged();
}

void showTextLayer() {
  screen.textShown = true;
  markChanged();
}

void hideTextLayer() {
  screen.textShown = false;
  markChanged();
}

bool textLayerShown() {
  return screen.textShown;
}

uint8_t readCrtMode() {
  return console.twentyLines ? 0x01 : 0x00;
}

void startGraphics() {
  screen.graphicsShown = true;
  markChanged();
}

bool graphicsShown() {
  return screen.graphicsShown;
}

void consoleWrite(const char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) consoleByte(static_cast<uint8_t>(bytes[i]));
  markChanged();
}

void consoleWrite(const char* textBytes) {
  consoleWrite(textBytes, std::strlen(textBytes));
}

ConsoleState consoleState() {
  return ConsoleState{console.twentyLines, console.functionKeyRow, console.cursorShown, console.row,
                      console.column};
}

void announceMessage(const char* message) {
  if (display::messagesShown()) return;  // the message is on screen
  std::size_t length = std::strlen(message);
  while (length > 0 && message[length - 1] == ' ') --length;
  // A message that is empty or only blanks writes nothing, not even a newline.
  if (length == 0) return;
  // Written whole in pieces, however long the path in it is.
  static char line[1024];
  std::size_t used = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (used == sizeof line) {
      detail::writeAll(messageFd, line, used);
      used = 0;
    }
    const auto byte = static_cast<uint8_t>(message[i]);
    line[used++] = byte < 0x20 || byte == 0x7F ? '?' : static_cast<char>(byte);
  }
  // A message of exactly 1024 bytes leaves the buffer full, so it is emptied to make room for the
  // newline.
  if (used == sizeof line) {
    detail::writeAll(messageFd, line, used);
    used = 0;
  }
  line[used++] = '\n';
  detail::writeAll(messageFd, line, used);
}

namespace display {

// Text, planes and line flags are referred to in place and show later writes; the palette is
// copied.
ScreenView currentView() {
  ScreenView view{&textMemory,          &planeMemory,        {},   screen.textShown,
                  screen.graphicsShown, console.twentyLines, false};
  for (int index = 0; index < 16; ++index) {
    view.palette[index][0] = screen.palette[index].red;
    view.palette[index][1] = screen.palette[index].green;
    view.palette[index][2] = screen.palette[index].blue;
  }
  view.touchedLines = touchedLines;
  return view;
}

bool screenDirty() {
  return screen.changed;
}

uint64_t screenChangedNs() {
  return screen.changedNs;
}

void clearScreenDirty() {
  screen.changed = false;
}

void clearTouchedLines() {
  std::memset(touchedLines, 0, sizeof touchedLines);
}

}  // namespace display

namespace detail {

void screenReset() {
  std::memset(&planeMemory, 0, sizeof planeMemory);
  std::memset(touchedLines, 1, sizeof touchedLines);
  // This also blanks the palette and drops the changed flag, so resetPalette has to come after it.
  screen = ScreenState{};
  resetPalette();
  resetConsole();
  // Back to standard error; a descriptor set by setMessageFd does not survive a reset.
  messageFd = 2;
}

void setMessageFd(int fd) {
  messageFd = fd;
}

}  // namespace detail
}  // namespace machine
