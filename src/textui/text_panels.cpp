#include "textui/text_panels.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/common.h"
#include "machine/machine.h"
#include "textui/instrument_names.h"
#include "visual/graphics.h"

namespace textui {

uint16_t textAttr = 0x0007;

namespace {

constexpr int kMessageRow = 18;

// Formats into the scratch buffer, bounded by it.
const char* vformat(const char* pattern, va_list args) __attribute__((format(printf, 1, 0)));
// The result stays valid only until the scratch buffer is used again, so it has to be drawn or
// copied before the next format call. The arguments must not point into that buffer themselves.
const char* vformat(const char* pattern, va_list args) {
  std::vsnprintf(common::scratchBuffer, common::kScratchSize, pattern, args);
  return common::scratchBuffer;
}

const char* format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
const char* format(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  const char* text = vformat(pattern, args);
  va_end(args);
  return text;
}

// The title's part before the times, its name made harmless.
char titleHead[320];

// The place in the list, for the title the song's name makes.
int titleNumber = 0;
int titleCount = 0;

// The cells the last file name (from row 0) and the last place in the list
// (from row 1) filled: the next ones blank them first, so that nothing of a
// longer one stays.
int nameCells = 0;
int placeCells = 0;

// Writes `count` blanks from cell `cell` on, in the current attribute.
void blankCells(int cell, int count) {
  char blanks[machine::kTextColumns + 1];
  while (count > 0) {
    const int run = count < machine::kTextColumns ? count : machine::kTextColumns;
    for (int i = 0; i < run; ++i) blanks[i] = ' ';
    blanks[run] = '\0';
    putText(cell % machine::kTextColumns, cell / machine::kTextColumns, blanks);
    cell += run;
    count -= run;
  }
}

// How many cells a text written from `cell` fills before text memory ends.
int cellsFilled(int cell, const char* text) {
  const auto length = static_cast<int>(std::strlen(text));
  return length < machine::kTextCells - cell ? length : machine::kTextCells - cell;
}

// Copies `name` with every control byte (C0, DEL, C1) and every byte that is
// not part of a whole UTF-8 sequence replaced by "?".
void copyTitleName(char* out, std::size_t size, const char* name) {
  std::size_t at = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(name);
  // Room for a four-byte sequence and the terminator is kept, so a long name is cut between
  // characters, not inside one.
  while (*p != 0 && at + 5 < size) {
    const unsigned lead = *p;
    int length = lead < 0x80                   ? 1
                 : lead >= 0xC2 && lead < 0xE0 ? 2
                 : lead >= 0xE0 && lead < 0xF0 ? 3
                 : lead >= 0xF0 && lead < 0xF5 ? 4
                                               : 0;
    // The terminating null is no continuation byte, so a sequence cut off by the end of the name
    // stops this loop before it reads past the end.
    for (int i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) length = 0;
    }
    const bool control =
        lead < 0x20 || lead == 0x7F || (lead == 0xC2 && length == 2 && p[1] < 0xA0);
    // Only one byte is consumed here: E3 81 at the end of a name gives two question marks, one for
    // each byte.
    if (length == 0 || control) {
      out[at++] = '?';
      ++p;
      continue;
    }
    for (int i = 0; i < length; ++i) out[at++] = static_cast<char>(*p++);
  }
  out[at] = '\0';
}

}  // namespace

// Keeps the low byte, rotates it right by three and flips bit 0: colour 7 becomes E1h and colour 4
// becomes 81h.
void setTextColour(uint16_t colour) {
  const auto low = static_cast<uint8_t>(colour);
  const auto rotated = static_cast<uint8_t>((low >> 3) | (low << 5));
  textAttr = static_cast<uint8_t>(rotated ^ 0x01);
}

void putText(int column, int row, const char* text) {
  machine::TextMemory& memory = machine::text();
  int cell = row * machine::kTextColumns + column;
  bool changed = false;
  for (const char* p = text; *p != '\0' && cell < machine::kTextCells; ++p, ++cell) {
    if (cell < 0) continue;
    const uint16_t character = static_cast<uint8_t>(*p);
    changed |= memory.chars[cell] != character || memory.attrs[cell] != textAttr;
    memory.chars[cell] = character;
    memory.attrs[cell] = textAttr;
  }
  // Unchanged text costs no frame.
  if (changed) machine::screenChanged();
}

// -1 leaves the stored program alone; other values index the 128-entry name tables and must lie
// within 0 to 127. The program is stored even while the panel is hidden, so that drawChannelPanel
// can show it later.
void showChannelProgram(int channel, int program) {
  common::ChannelState& state = common::channels[channel];
  if (program != -1) state.program = static_cast<uint8_t>(program);
  if ((common::playerFlags & common::kFlagPanelShown) == 0) return;
  char name[48];
  if (state.isDrum != 0) {
    if (program == -1) {
      std::snprintf(name, sizeof name, "***");
    } else if (drumSetNames[program] != nullptr) {
      std::snprintf(name, sizeof name, "Drums No.%d (%s)", program + 1, drumSetNames[program]);
    } else {
      std::snprintf(name, sizeof name, "Drums No.%d", program + 1);
    }
  } else {
    std::snprintf(name, sizeof name, "%s", program == -1 ? "---" : gmProgramNames[program]);
  }
  // Exactly 24 characters: padded with spaces, the rest dropped.
  std::snprintf(common::scratchBuffer, common::kScratchSize, "%-24.24s", name);
  setTextColour(state.enabled != 0 ? 7 : 4);
  putText(5, channel + 2, common::scratchBuffer);
  setTextColour(7);
}

void showSongTime(uint32_t elapsedSeconds, uint32_t totalSeconds, bool paused) {
  // The 64 extra bytes are enough for two times of the largest uint32_t, 71582788:15, and the
  // paused mark: 35 characters.
  static char title[sizeof titleHead + 64];
  std::snprintf(title, sizeof title, "%s %u:%02u / %u:%02u%s", titleHead, elapsedSeconds / 60,
                elapsedSeconds % 60, totalSeconds / 60, totalSeconds % 60,
                paused ? " [paused]" : "");
  machine::setWindowTitle(title);
}

void drawChannelPanel() {
  for (int channel = 0; channel < 16; ++channel) {
    // Chosen anew for each label, because showChannelProgram leaves the colour at 7. The labels
    // are drawn whatever the panel flag says, the names only while it is set.
    setTextColour(common::channels[channel].enabled != 0 ? 7 : 4);
    putText(0, channel + 2, format("ch%02d", channel + 1));
    const uint8_t program = common::channels[channel].program;
    showChannelProgram(channel, program == 0xFF ? -1 : program);
  }
  setTextColour(7);
}

void clearChannelPanel() {
  setTextColour(7);
  for (int row = 2; row <= 17; ++row) putText(0, row, format("%32s", ""));
}

void beginFileDisplay(const char* name, int number, int count) {
  setTextColour(7);
  blankCells(0, nameCells);
  blankCells(machine::kTextColumns, placeCells);
  const char* shownName = format("%-14s", name);
  nameCells = cellsFilled(0, shownName);
  putText(0, 0, shownName);
  const char* place = format("file %d/%d  ", number, count);
  placeCells = cellsFilled(machine::kTextColumns, place);
  putText(0, 1, place);
  titleNumber = number;
  titleCount = count;
  char safeName[256];
  copyTitleName(safeName, sizeof safeName, name);
  std::snprintf(titleHead, sizeof titleHead, "pc98play - %s (%d/%d)", safeName, number, count);
  machine::setWindowTitle(titleHead);
  machine::announceSongName(nullptr);  // the file's name until the song's own is read
  for (int entry = 0; entry < 16; ++entry) {
    visual::setPaletteEntry(entry, common::visualSettings.palette[entry]);
  }
  for (common::ChannelState& state : common::channels) {
    state.expression = 127;
    state.volume = 100;
    state.program = 0xFF;
  }
  if ((common::playerFlags & common::kFlagPanelShown) != 0) drawChannelPanel();
}

void showSongName(const char* name) {
  if (name == nullptr) return;
  char safeName[256];
  copyTitleName(safeName, sizeof safeName, name);
  machine::announceSongName(safeName);
  std::snprintf(titleHead, sizeof titleHead, "pc98play - %s (%d/%d)", safeName, titleNumber,
                titleCount);
  machine::setWindowTitle(titleHead);
}

void forgetFileRows() {
  nameCells = 0;
  placeCells = 0;
}

namespace {

// `shown` on the message line, cut at the row's end; `announced` for a
// display without a screen.
void putMessage(const char* message, const char* announced) {
  setTextColour(7);
  // Cut at the end of its row: nothing runs on into the closing prompt's row.
  char line[machine::kTextColumns + 1];
  std::size_t length = 0;
  while (length < machine::kTextColumns && message[length] != '\0') {
    line[length] = message[length];
    ++length;
  }
  line[length] = '\0';
  putText(0, kMessageRow, line);
  common::playerFlags |= common::kFlagMessageOnScreen;
  machine::announceMessage(announced);
}

}  // namespace

void showMessage(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  const char* message = vformat(pattern, args);
  va_end(args);
  putMessage(message, message);
}

void showFileError(const char* name, const char* path, const char* what, const char* reason) {
  static char announced[4096];
  if (reason != nullptr) {
    common::formatMessage(announced, sizeof announced, "ERROR: %s: %s: %s", path, what, reason);
  } else {
    common::formatMessage(announced, sizeof announced, "ERROR: %s: %s", path, what);
  }
  putMessage(format("ERROR: %s: %s", name, what), announced);
}

void clearMessage() {
  setTextColour(7);
  blankCells(kMessageRow * machine::kTextColumns, machine::kTextColumns);
  // restoreScreen waits for Return only while this flag is set, so a cleared message no longer
  // holds up the end.
  common::playerFlags &= static_cast<uint16_t>(~common::kFlagMessageOnScreen);
}

// The padded fields overwrite the digits of longer earlier values. The first text is 12 cells wide
// and ends exactly at column 79; a wider number would run on into the next row.
void drawNumbersColumn() {
  putText(68, 2,
          format("m=%-4dwc=%-3d", common::visualSettings.periodOffset, machine::decayPeriod()));
  putText(68, 3, format("d=%-3d", common::visualSettings.decayStep));
  drawTempoRows();
}

// A file tempo of 120 with offset -5 shows as "=120-5"; the trailing blanks cover cells left by a
// longer pair.
void drawTempoRows() {
  putText(68, 6, format("tempo %-4d", common::tempoInForce()));
  putText(68, 7, format(" =%d%+d  ", common::fileTempo, common::tempoOffset));
}

}  // namespace textui
