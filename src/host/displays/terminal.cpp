// The terminal display: the screen as pixels (kitty graphics or sixel) where
// the terminal shows them, else as cells (text as characters, the graphics as
// a mosaic), drawn as differences from the last frame on standard output,
// which is never waited for: a frame that cannot be written yet is dropped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/displays/devices.h"
#include "host/displays/display.h"
#include "host/displays/terminal_graphics.h"
#include "machine/machine_internal.h"

namespace machine::display {
namespace {

constexpr int kCells = kTextColumns * kMaxRows;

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
    char digits[4];
    int length = 0;
    if (value >= 100) digits[length++] = static_cast<char>('0' + value / 100);
    if (value >= 10) digits[length++] = static_cast<char>('0' + value / 10 % 10);
    digits[length++] = static_cast<char>('0' + value % 10);
    digits[length++] = after;
    add(digits, static_cast<std::size_t>(length));
  }
};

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

int colour256(uint32_t rgb) {
  static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
  const int channel[3] = {static_cast<int>(rgb >> 16), static_cast<int>((rgb >> 8) & 0xFF),
                          static_cast<int>(rgb & 0xFF)};
  int cube[3];
  int cubeDistance = 0;
  for (int i = 0; i < 3; ++i) {
    int best = 0;
    for (int level = 1; level < 6; ++level) {
      if (std::abs(kLevels[level] - channel[i]) < std::abs(kLevels[best] - channel[i]))
        best = level;
    }
    cube[i] = best;
    const int delta = kLevels[best] - channel[i];
    cubeDistance += delta * delta;
  }
  const int mean = (channel[0] + channel[1] + channel[2]) / 3;
  int grey = (mean - 8 + 5) / 10;
  grey = grey < 0 ? 0 : (grey > 23 ? 23 : grey);
  const int greyLevel = 8 + 10 * grey;
  int greyDistance = 0;
  for (int value : channel) greyDistance += (greyLevel - value) * (greyLevel - value);
  if (greyDistance < cubeDistance) return 232 + grey;
  return 16 + 36 * cube[0] + 6 * cube[1] + cube[2];
}

std::size_t diffCells(const TermCell* previous, const TermCell* next, int columns, int rows,
                      bool truecolor, bool full, TermPen& pen, char* out, std::size_t cap) {
  Appender appender{out, cap};
  constexpr std::size_t kWorstCell = 80;  // move, two colours, underline, character
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      const int index = row * kTextColumns + column;
      const TermCell& cell = next[index];
      if (!full && previous[index] == cell) continue;
      if (appender.used + kWorstCell > cap) return appender.used;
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

// Alternate screen, cursor hidden, no autowrap (a write in the last column
// never scrolls), the title pushed on the terminal's stack.
constexpr char kEnter[] = "\x1b[?1049h\x1b[?25l\x1b[?7l\x1b[0m\x1b[2J\x1b[22;0t";
constexpr char kLeave[] = "\x1b[0m\x1b[?7h\x1b[?25h\x1b[?1049l";
// The title emptied, then the one before taken back where the terminal keeps them.
constexpr char kTitleBack[] = "\x1b]2;\x1b\\\x1b[23;0t";
// Ends whatever sequence an unfinished write left open (CAN, then ST).
constexpr char kCancel[] = "\x18\x1b\\";
// At the end, what is pending may take this long to go out, and the bytes
// that give the terminal back this much more: a terminal that stopped
// reading never holds the program up for more than a second.
constexpr uint64_t kDrainNs = 750'000'000;
constexpr uint64_t kClosingNs = 200'000'000;
constexpr uint64_t kLateAnswersNs = 5'000'000'000;
constexpr int kMaxScale = 4;

struct TerminalState {
  int fd = 1;  // standard output, or its own non-blocking description of it
  bool ownFd = false;
  bool started = false;  // chosen and started, shown or waiting for the foreground
  bool begun = false;    // its mode chosen (the terminal asked), its buffers had
  bool showing = false;  // in the alternate screen, drawing
  bool truecolor = false;
  bool modeNamed = false;
  TerminalMode named = TerminalMode::Cells;
  TerminalMode mode = TerminalMode::Cells;
  Mosaic mosaic = Mosaic::Quadrants;
  TerminalAnswers answers;
  int columns = 0;  // of the frame drawn last, 0 before the first
  int rows = 0;
  int termColumns = 0, termRows = 0;
  int statusRow = 0;  // 1-based row of the status line, 0 when there is none
  TermPen pen;
  TermCell shown[kCells];
  TermCell next[kCells];
  // The pixel modes.
  PixelFit fit;
  bool imageShown = false;
  uint32_t pixels[kWidth * kHeight];
  uint8_t* scratch = nullptr;
  std::size_t scratchSize = 0;
  Rect rects[kMaxRects];
  // What is written and not yet taken by the terminal.
  char* out = nullptr;
  std::size_t outCap = 0;
  std::size_t used = 0;
  std::size_t sent = 0;
  uint64_t written = 0;  // bytes the terminal took, for the benchmarks
  char title[256] = "pc98play";
  bool titleDirty = true;
  char lyric[512] = "";
  bool statusDirty = false;            // the lyric changed: the status line alone is sent again
  uint64_t answersAwaitedUntilNs = 0;  // late answers may still come before this
};
TerminalState terminal;
volatile sig_atomic_t resized = 0;

using detail::writeAll;

extern "C" void onResize(int) {
  resized = 1;
}

volatile sig_atomic_t inAlternateScreen = 0;
volatile sig_atomic_t handlerFd = 1;  // the description that does not block, once there is one

// Run from a crash signal's handler: plain writes of fixed strings, which
// never wait for a terminal that stopped reading.
void leaveInHandler() {
  if (inAlternateScreen == 0) return;
  const int fd = handlerFd;
  ssize_t written = write(fd, kCancel, sizeof kCancel - 1);
  written = write(fd, kLeave, sizeof kLeave - 1);
  (void)written;
}

// The time in real time, whatever the player's clock: the bounds at the end
// hold for a virtual clock too.
uint64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

// Writes `bytes` to the terminal as far as it takes them before `deadline`
// (monotonic); false when some were left.
bool writeWithin(const char* bytes, std::size_t length, uint64_t deadline) {
  int fd = terminal.fd;
  // Without a description of its own, standard output is made not to block
  // for these writes only.
  const int flags = terminal.ownFd ? -1 : fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::size_t sent = 0;
  while (sent < length) {
    const ssize_t got = write(fd, bytes + sent, length - sent);
    if (got > 0) {
      sent += static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    const uint64_t now = monotonicNs();
    if ((got < 0 && errno != EAGAIN) || now >= deadline) break;
    const uint64_t left = deadline - now < 20'000'000 ? deadline - now : 20'000'000;
    pollfd entry{fd, POLLOUT, 0};
    const timespec wait{0, static_cast<long>(left)};
    ppoll(&entry, 1, &wait, nullptr);
  }
  if (flags >= 0) fcntl(fd, F_SETFL, flags);
  return sent == length;
}

// Answers that come after the wait at start (or to a later size query) are
// taken out of the keys here, whole or, when they come in pieces, once the
// last piece has come.
std::size_t filterAnswers(uint8_t* bytes, std::size_t count, std::size_t& unfinished) {
  const int width = terminal.answers.pixelWidth;
  const int height = terminal.answers.pixelHeight;
  count = takeAnswers(bytes, count, terminal.answers);
  if (terminal.answers.pixelWidth != width || terminal.answers.pixelHeight != height) resized = 1;
  // Until the device attributes come (a few seconds at most), an ESC at the
  // end of a read may be the first piece of a late answer.
  const bool awaited = !terminal.answers.attributes && nowNs() < terminal.answersAwaitedUntilNs;
  unfinished = unfinishedAnswer(bytes, count, awaited);
  return count;
}

bool reserve(char*& buffer, std::size_t& capacity, std::size_t wanted) {
  if (capacity >= wanted) return true;
  void* grown = std::realloc(buffer, wanted);
  if (grown == nullptr) return false;
  buffer = static_cast<char*>(grown);
  capacity = wanted;
  return true;
}

// Writes what is pending as far as the terminal takes it now.
void flushOutput() {
  while (terminal.sent < terminal.used) {
    const ssize_t got =
        write(terminal.fd, terminal.out + terminal.sent, terminal.used - terminal.sent);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0 && errno != EAGAIN)
        terminal.sent = terminal.used;  // a terminal gone takes nothing
      break;
    }
    terminal.sent += static_cast<std::size_t>(got);
    terminal.written += static_cast<uint64_t>(got);
  }
  if (terminal.sent == terminal.used) terminal.sent = terminal.used = 0;
}

// At the end: what is pending goes out within kDrainNs, else it is cut off
// (and the open sequence is to be ended). True when it all went out.
bool drainOutput() {
  const uint64_t end = monotonicNs() + kDrainNs;
  for (;;) {
    flushOutput();
    if (terminal.used == 0) return true;
    const uint64_t now = monotonicNs();
    if (now >= end || detail::clockIsVirtual()) break;
    pollfd entry{terminal.fd, POLLOUT, 0};
    const uint64_t left = end - now < 20'000'000 ? end - now : 20'000'000;
    const timespec wait{0, static_cast<long>(left)};
    ppoll(&entry, 1, &wait, nullptr);
  }
  terminal.sent = terminal.used = 0;
  return false;
}

// Standard output's terminal opened again, as a description of our own that
// does not block (the shell's stays as it was).
void openOutput() {
  terminal.fd = 1;
  terminal.ownFd = false;
  const int fd = open("/proc/self/fd/1", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat mine {
  }, theirs{};
  if (fstat(fd, &mine) == 0 && fstat(1, &theirs) == 0 && mine.st_rdev == theirs.st_rdev) {
    terminal.fd = fd;
    terminal.ownFd = true;
  } else {
    close(fd);
  }
}

// The keyboard reads the same terminal: its answers can be had.
bool answersCanCome() {
  const int keys = detail::keyboardTerminalFd();
  struct stat in {
  }, out{};
  return keys >= 0 && fstat(keys, &in) == 0 && fstat(1, &out) == 0 && S_ISCHR(in.st_mode) &&
         in.st_rdev == out.st_rdev;
}

void terminalSize() {
  winsize size{};
  const bool known = ioctl(1, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0;
  terminal.termColumns = known ? size.ws_col : 80;
  terminal.termRows = known ? size.ws_row : 25;
  int width = known ? size.ws_xpixel : 0;
  int height = known ? size.ws_ypixel : 0;
  if (width == 0 || height == 0) {
    width = terminal.answers.pixelWidth;
    height = terminal.answers.pixelHeight;
  }
  if (terminal.mode == TerminalMode::Cells) return;
  const bool sixel = terminal.mode == TerminalMode::Sixel;
  terminal.fit =
      fitScreen(width, height, terminal.termColumns, terminal.termRows, sixel ? 1 : 0, kMaxScale,
                sixel ? terminal.answers.sixelWidth : 0, sixel ? terminal.answers.sixelHeight : 0);
}

// Buffers for the frames of the terminal's present size.
bool sizeBuffers() {
  std::size_t wanted = sizeof(TermCell) * 0 + kCells * 96 + 1024;
  if (terminal.mode == TerminalMode::Sixel) wanted += sixelBound(terminal.fit);
  if (terminal.mode == TerminalMode::Kitty) {
    wanted += kittyBound(terminal.fit);
    char* scratch = reinterpret_cast<char*>(terminal.scratch);
    if (!reserve(scratch, terminal.scratchSize, kittyScratch(terminal.fit))) return false;
    terminal.scratch = reinterpret_cast<uint8_t*>(scratch);
  }
  return reserve(terminal.out, terminal.outCap, wanted);
}

void chooseMode() {
  const bool multiplexer = insideMultiplexer();
  const bool pixelsNamed = terminal.modeNamed && terminal.named != TerminalMode::Cells;
  terminal.answers = TerminalAnswers{};
  terminal.answersAwaitedUntilNs = 0;
  if (answersCanCome()) detail::setKeyboardAnswerFilter(filterAnswers);
  if (answersCanCome() && (!terminal.modeNamed ? !multiplexer : pixelsNamed)) {
    terminal.answersAwaitedUntilNs = nowNs() + kLateAnswersNs;
    askTerminal(1, detail::keyboardTerminalFd(), kTerminalQueries, terminal.answers);
    terminal.answersAwaitedUntilNs = nowNs() + kLateAnswersNs;
  }
  if (terminal.modeNamed) {
    terminal.mode = terminal.named;
  } else {
    terminal.mode = multiplexer ? TerminalMode::Cells : bestMode(terminal.answers);
  }
  terminal.mosaic = mosaicFromEnvironment();
  if (terminal.mode != TerminalMode::Cells) {
    terminalSize();
    // Pixels need the terminal's pixel size; without it the cells are drawn.
    if (terminal.fit.width == 0 || !sizeBuffers()) terminal.mode = TerminalMode::Cells;
  }
  if (terminal.mode != TerminalMode::Cells) loadGlyphs();
  if (terminal.mode == TerminalMode::Cells && !sizeBuffers()) terminal.outCap = 0;
}

void append(const char* bytes, std::size_t length) {
  if (terminal.used + length > terminal.outCap) return;
  std::memcpy(terminal.out + terminal.used, bytes, length);
  terminal.used += length;
}

// The title and the status line, when they changed or the screen was cleared.
void putTitle(bool cleared) {
  if (!terminal.titleDirty && !terminal.statusDirty && !cleared) return;
  char safe[1024];
  if (terminal.titleDirty) {
    const std::size_t length = safeTitle(terminal.title, 0, safe, sizeof safe);
    append("\x1b]2;", 4);
    append(safe, length);
    append("\x1b\\", 2);
  }
  terminal.titleDirty = false;
  terminal.statusDirty = false;
  if (terminal.statusRow == 0) return;
  const int room = terminal.termColumns - 1 < 200 ? terminal.termColumns - 1 : 200;
  // The lyric being sung follows the title.
  char status[sizeof terminal.title + sizeof terminal.lyric + 2];
  std::snprintf(status, sizeof status, "%s%s%s", terminal.title,
                terminal.lyric[0] != '\0' ? "  " : "", terminal.lyric);
  const std::size_t length = safeTitle(status, room, safe, sizeof safe);
  char move[32];
  const int moveLength =
      std::snprintf(move, sizeof move, "\x1b[%d;1H\x1b[0m\x1b[2K", terminal.statusRow);
  append(move, static_cast<std::size_t>(moveLength));
  append(safe, length);
  terminal.pen = TermPen{};
}

void presentCells(const ScreenView& view, const DirtyCells& dirty) {
  const int screenRows = view.twentyLines ? 20 : 25;
  const int shownColumns =
      terminal.termColumns < kTextColumns ? terminal.termColumns : kTextColumns;
  const int shownRows = terminal.termRows < screenRows ? terminal.termRows : screenRows;
  bool full = false;
  if (shownColumns != terminal.columns || shownRows != terminal.rows) {
    static constexpr char kClear[] = "\x1b[0m\x1b[2J";
    append(kClear, sizeof kClear - 1);
    terminal.pen = TermPen{};
    full = true;
    terminal.columns = shownColumns;
    terminal.rows = shownRows;
    terminal.statusRow = terminal.termRows > shownRows ? shownRows + 1 : 0;
    buildMosaicCells(view, terminal.mosaic, terminal.next);
  } else {
    buildMosaicCells(view, terminal.mosaic, terminal.next, &dirty);
  }
  terminal.used +=
      diffCells(terminal.shown, terminal.next, shownColumns, shownRows, terminal.truecolor, full,
                terminal.pen, terminal.out + terminal.used, terminal.outCap - terminal.used);
  std::memcpy(terminal.shown, terminal.next, sizeof terminal.shown);
  putTitle(full);
}

void presentPixels(const ScreenView& view, const DirtyCells& dirty) {
  bool full = !terminal.imageShown || dirty.all;
  if (terminal.columns != terminal.termColumns || terminal.rows != terminal.termRows) {
    full = true;
    terminal.columns = terminal.termColumns;
    terminal.rows = terminal.termRows;
    terminal.statusRow = terminal.termRows > terminal.fit.rows ? terminal.fit.rows + 1 : 0;
  }
  const bool kitty = terminal.mode == TerminalMode::Kitty;
  if (full) {
    if (kitty) append(kKittyDelete, std::strlen(kKittyDelete));
    append("\x1b[0m\x1b[2J", 8);
    render(view, terminal.pixels);
    resetSixelRegisters(terminal.answers.colourRegisters);
  } else {
    renderCells(view, dirty, terminal.pixels);
  }
  ByteSink sink{terminal.out + terminal.used, terminal.outCap - terminal.used};
  if (kitty && full) {
    encodeKittyImage(terminal.pixels, terminal.fit, terminal.scratch, sink);
  } else {
    DirtyCells all{};
    all.all = true;
    const int count =
        changedRects(full ? all : dirty, view.twentyLines, terminal.fit, !kitty, terminal.rects);
    for (int i = 0; i < count; ++i) {
      if (kitty) {
        encodeKittyEdit(terminal.pixels, terminal.fit, terminal.rects[i], terminal.scratch, sink);
      } else {
        encodeSixel(terminal.pixels, terminal.fit, terminal.rects[i], sink);
      }
    }
  }
  if (sink.full) {
    terminal.imageShown = false;  // cannot happen with the bounds; the next frame starts afresh
    return;
  }
  terminal.used += sink.used;
  terminal.imageShown = true;
  putTitle(full);
}

// Once the terminal is the player's again (fg): the alternate screen again,
// drawn whole at the next frame.
void enterAgain() {
  terminal.sent = terminal.used = 0;
  writeAll(1, kEnter, sizeof kEnter - 1);
  inAlternateScreen = 1;
  terminal.columns = 0;
  terminal.imageShown = false;
  terminal.titleDirty = true;
  terminal.pen = TermPen{};
  resized = 1;
  screenChanged();
}

// The bytes that give the terminal back, in one write that waits no longer
// than kClosingNs for a terminal that stopped reading.
void leave() {
  char closing[160];
  std::size_t length = 0;
  const auto add = [&](const char* bytes, std::size_t count) {
    std::memcpy(closing + length, bytes, count);
    length += count;
  };
  if (!drainOutput()) add(kCancel, sizeof kCancel - 1);
  if (terminal.mode == TerminalMode::Kitty) add(kKittyDelete, std::strlen(kKittyDelete));
  add(kTitleBack, sizeof kTitleBack - 1);
  add(kLeave, sizeof kLeave - 1);
  writeWithin(closing, length, monotonicNs() + kClosingNs);
  inAlternateScreen = 0;
}

void begin() {
  const char* colourTerm = std::getenv("COLORTERM");
  terminal.truecolor = colourTerm != nullptr && (std::strcmp(colourTerm, "truecolor") == 0 ||
                                                 std::strcmp(colourTerm, "24bit") == 0);
  terminal.columns = 0;
  terminal.rows = 0;
  terminal.pen = TermPen{};
  terminal.imageShown = false;
  terminal.titleDirty = true;
  terminal.used = terminal.sent = 0;
  detail::addEmergencyRestore(leaveInHandler);
  struct sigaction winch {};
  winch.sa_handler = onResize;
  sigemptyset(&winch.sa_mask);
  winch.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &winch, nullptr);
  inAlternateScreen = 1;
  writeAll(1, kEnter, sizeof kEnter - 1);
  chooseMode();
  openOutput();
  handlerFd = terminal.fd;
  terminal.begun = true;
  terminal.showing = true;
}

}  // namespace

bool terminalAvailable() {
  return isatty(1) != 0;
}

bool terminalConfigure(char* error, std::size_t errorSize) {
  return parseTerminalMode(detail::preparedConfig().terminal, terminal.modeNamed, terminal.named,
                           error, errorSize);
}

void terminalStart() {
  if (terminal.started) return;
  terminal.started = true;
  // In the background it waits to be brought to the front.
  if (detail::terminalHeld()) begin();
}

void terminalHold(bool held) {
  if (!terminal.started || held == terminal.showing) return;
  if (!held) {
    leave();
    terminal.showing = false;
  } else if (!terminal.begun) {
    begin();  // started in the background: the terminal is asked now
  } else {
    enterAgain();
    terminal.showing = true;
  }
}

bool terminalShown() {
  return terminal.showing;
}

void terminalFinish() {
  if (!terminal.started) return;
  if (terminal.showing) leave();
  handlerFd = 1;
  signal(SIGWINCH, SIG_DFL);
  detail::setKeyboardAnswerFilter(nullptr);
  if (terminal.ownFd) close(terminal.fd);
  terminal.fd = 1;
  terminal.ownFd = false;
  terminal.started = false;
  terminal.begun = false;
  terminal.showing = false;
}

bool terminalResized() {
  return resized != 0;
}

bool terminalWantsFrame() {
  return terminal.showing &&
         (resized != 0 || terminal.titleDirty || terminal.statusDirty || terminal.used > 0);
}

bool terminalBusy() {
  if (!terminal.showing) return false;
  flushOutput();
  return terminal.used > 0;
}

void terminalPresent(const ScreenView& view, const DirtyCells& dirty) {
  if (!terminal.showing || terminal.outCap == 0) return;
  if (resized != 0 || terminal.columns == 0) {
    resized = 0;
    const PixelFit before = terminal.fit;
    const int columnsBefore = terminal.termColumns;
    const int rowsBefore = terminal.termRows;
    terminalSize();
    // What was drawn at the old size (the status line on a row that now
    // belongs to the screen, or beyond it) goes: the next frame is whole.
    if (terminal.termColumns != columnsBefore || terminal.termRows != rowsBefore)
      terminal.columns = 0;
    if (terminal.mode != TerminalMode::Cells) {
      if (terminal.fit.width == 0) {
        terminal.fit = before;  // a size without pixels: keep the last one
      } else if (terminal.fit.width != before.width || terminal.fit.height != before.height ||
                 terminal.fit.cellWidth != before.cellWidth ||
                 terminal.fit.cellHeight != before.cellHeight) {
        if (!sizeBuffers()) terminal.fit = before;
        terminal.columns = 0;
      }
    }
  }
  if (terminal.mode == TerminalMode::Cells) {
    presentCells(view, dirty);
  } else {
    presentPixels(view, dirty);
  }
  flushOutput();
}

void terminalPresentTitle() {
  if (!terminal.showing || terminal.outCap == 0) return;
  if (!terminal.titleDirty && !terminal.statusDirty) return;
  putTitle(false);
  flushOutput();
}

void terminalSetTitle(const char* text) {
  std::snprintf(terminal.title, sizeof terminal.title, "%s", text);
  terminal.titleDirty = true;
}

void terminalSetLyric(const char* text) {
  if (std::strcmp(terminal.lyric, text) == 0) return;
  std::snprintf(terminal.lyric, sizeof terminal.lyric, "%s", text);
  terminal.statusDirty = true;
}

uint64_t terminalBytesWritten() {
  return terminal.written;
}

}  // namespace machine::display
