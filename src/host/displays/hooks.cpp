// Which display draws the machine's memories, and when: frames come from the
// main line only, at most 30 a second and only after a change.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "host/displays/devices.h"
#include "machine/machine_internal.h"

namespace machine::display {
namespace {

constexpr uint64_t kFrameNs = 33'333'333;  // 30 frames a second
// A change is on screen at most this long after it was made: until then its
// frame waits for the main line to wake for something else (an event, a
// decay pass, a key) rather than take a wake-up of its own.
constexpr uint64_t kShownWithinNs = 50'000'000;
// A due frame of the display's own (a blink turn, a resize) waits this long so.
constexpr uint64_t kFrameSlackNs = 16'666'667;
static_assert(kFrameNs + kShownWithinNs <= kLongestFrameWaitNs);
constexpr uint64_t kBlinkNs = 500'000'000;  // blinking glyphs toggle twice a second
// No frame is begun this close before a MIDI event's time (a terminal's
// sixel or kitty frame can take a millisecond), unless it has waited this long.
constexpr uint64_t kEventGuardNs = 2'000'000;
constexpr uint64_t kMostDeferredNs = 100'000'000;
// A frame put off to the main line's next event is drawn once that event is
// sent; this much is allowed for the sending and a late wake-up.
constexpr uint64_t kAfterEventNs = 5'000'000;

// What the last frame showed, so that a write of the same bytes draws nothing
// and a frame draws only the cells that changed.
Shadow lastShown;
DirtyCells dirtyCells;

// Display `none`: it shows nothing and takes nothing.
constexpr DisplayOps kNoDisplay{};

struct HookState {
  const DisplayOps* ops = &kNoDisplay;
  bool started = false;
  bool framed = false;  // a frame has been drawn
  uint64_t lastFrameNs = 0;
  bool blinking = false;  // the last frame held a shown blinking cell
  uint64_t nextEventNs = 0;
  uint64_t lastViewedNs = 0;  // CLOCK_MONOTONIC of the last frame drawn on the virtual clock
  const PictureSink* sink = nullptr;  // beside the display, if any
  uint64_t sinkFrames = 0;            // frames it has taken
};
HookState hooks;
char title[256] = "pc98play";
char lyric[512] = "";

// Started, and not waiting for the terminal to be the player's again.
bool shownNow() {
  return hooks.started && (hooks.ops->shown == nullptr || hooks.ops->shown());
}

// A notice written to standard error shows in the titles (and the terminal's
// status line) in the title's place for a few seconds, so that a user who
// sees only the screen learns it too.
constexpr uint64_t kNoticeNs = 5'000'000'000;
struct ShownNotice {
  char text[256] = "";
  bool waiting = false;                            // given before the screen was shown
  uint64_t endsNs = machine::detail::kNoDeadline;  // shown until then
};
ShownNotice shownNotice;

// What the titles show now: the notice while it lasts, else the title.
const char* titleShown() {
  return shownNotice.endsNs != detail::kNoDeadline ? shownNotice.text : title;
}

void showWaitingNotice() {
  if (!shownNotice.waiting || hooks.ops->setTitle == nullptr || !shownNow()) return;
  shownNotice.waiting = false;
  shownNotice.endsNs = nowNs() + kNoticeNs;
  hooks.ops->setTitle(titleShown());
}

void endNoticeIfDue() {
  if (shownNotice.endsNs == detail::kNoDeadline || detail::lastReadingNs() < shownNotice.endsNs) {
    return;
  }
  shownNotice.endsNs = detail::kNoDeadline;
  if (hooks.ops->setTitle != nullptr) hooks.ops->setTitle(title);
}

}  // namespace

bool graphicalSession() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

namespace {

bool anyBlinking(const ScreenView& view) {
  if (!view.textShown) return false;
  const int cells = (view.twentyLines ? 20 : 25) * kTextColumns;
  for (int cell = 0; cell < cells; ++cell) {
    if ((view.text->attrs[cell] & 0x03) == 0x03) return true;
  }
  return false;
}

bool wantsFrame() {
  return screenDirty() || (hooks.ops->wantsFrame != nullptr && hooks.ops->wantsFrame());
}

// --- the terminal row: its calls as they are

bool terminalShow(char*, std::size_t) {
  terminalStart();
  return true;
}
constexpr DisplayOps kTerminalOps{
    .showsMessages = true,
    .showsPlanes = true,
    .takesKeys = false,  // its keys are standard input's
    .blinks = false,     // it draws blinking cells steadily
    .start = terminalShow,
    .finish = terminalFinish,
    .present = terminalPresent,
    .wantsFrame = terminalWantsFrame,
    .mustRedraw = terminalResized,
    .busy = terminalBusy,
    .presentTitle = terminalPresentTitle,
    .setTitle = terminalSetTitle,
    .setLyric = terminalSetLyric,
    .shown = terminalShown,
    .hold = terminalHold,
};

bool chooseTerminal(const DisplayOps*& ops, char* error, std::size_t errorSize) {
  if (!terminalConfigure(error, errorSize)) return false;
  if (!terminalAvailable()) {
    detail::formatError(error, errorSize,
                        "pc98play: PC98PLAY_DISPLAY=terminal: standard output is not a terminal");
    return false;
  }
  ops = &kTerminalOps;
  return true;
}

bool chooseNone(const DisplayOps*& ops, char*, std::size_t) {
  ops = &kNoDisplay;
  return true;
}

}  // namespace

// The rows' choices defined each in its own file: the window's module loaded
// and SDL's video started, or one line (window_output.cpp).
bool chooseWindow(const DisplayOps*& ops, char* error, std::size_t errorSize);

namespace {

// A window in a graphical session, else the terminal when standard output is
// one, else none; quiet either way, but for a window module that cannot be
// loaded, which is named in one line.
bool chooseAuto(const DisplayOps*& ops, char*, std::size_t) {
  char reason[512];
#if PC98_WITH_WINDOW
  if (graphicalSession()) {
    if (chooseWindow(ops, reason, sizeof reason)) return true;
    if (windowModuleFailure() != nullptr)
      detail::writeNotice("pc98play: %s", windowModuleFailure());
  }
#endif
  if (chooseTerminal(ops, reason, sizeof reason)) return true;
  return chooseNone(ops, reason, sizeof reason);
}

// A display whose library the build did not find is a row without a choose.
#if PC98_WITH_WINDOW
#define PC98_IF_WINDOW(choose) choose
#else
#define PC98_IF_WINDOW(choose) nullptr
#endif

// Every display, in the order the messages list them. A new display is its
// own file and a row here, its choose declared with the window's above.
constexpr DisplayDevice kDisplays[] = {
    {"auto", chooseAuto,
     "a window when a graphical session answers, else the terminal when standard output is one, "
     "else none"},
    {"window", PC98_IF_WINDOW(chooseWindow),
     "the PC-98 screen (640x400 graphics with the text layer over it) in an SDL2 window at twice "
     "its size, resized freely with its aspect kept; F12 saves a PNG screenshot"},
    {"terminal", chooseTerminal,
     "the same screen in the terminal itself, in the best way the terminal shows "
     "(PC98PLAY_TERMINAL: kitty, sixel or cells)"},
    {"none", chooseNone,
     "nothing shown: every message of the message line goes to standard error too, the keys "
     "come from standard input"},
};
constexpr int kDisplayCount = sizeof kDisplays / sizeof kDisplays[0];

// The next frame's time, or kNoDeadline when none is wanted.
uint64_t frameOnlyDueNs() {
  if (hooks.ops->present == nullptr || !shownNow()) return detail::kNoDeadline;
  if (wantsFrame()) return hooks.framed ? hooks.lastFrameNs + kFrameNs : 0;
  if (hooks.blinking) return (hooks.lastFrameNs / kBlinkNs + 1) * kBlinkNs;
  return detail::kNoDeadline;
}

}  // namespace

bool parseDisplay(const char* name, const DisplayDevice*& device, char* error,
                  std::size_t errorSize) {
  const char* names[kDisplayCount];
  int built = 0;
  for (const DisplayDevice& entry : kDisplays) {
    if (entry.choose != nullptr) names[built++] = entry.name;
  }
  char list[256];
  detail::joinChoices(list, sizeof list, names, built);
  for (const DisplayDevice& entry : kDisplays) {
    if (std::strcmp(entry.name, name) != 0) continue;
    if (entry.choose == nullptr) {
      detail::formatError(error, errorSize,
                          "pc98play: PC98PLAY_DISPLAY: %s: not in this build (displays: %s)", name,
                          list);
      return false;
    }
    device = &entry;
    return true;
  }
  detail::formatError(error, errorSize, "pc98play: PC98PLAY_DISPLAY: unknown display '%s' (use %s)",
                      name, list);
  return false;
}

bool choose(const DisplayDevice& device, char* error, std::size_t errorSize) {
  reset();
  const DisplayOps* ops = &kNoDisplay;
  if (!device.choose(ops, error, errorSize)) return false;
  hooks.ops = ops;
  if (ops->setTitle != nullptr) ops->setTitle(titleShown());
  if (ops->setLyric != nullptr) ops->setLyric(lyric);
  return true;
}

void start() {
  if (hooks.started) return;
  char reason[256] = "";
  if (hooks.ops->start != nullptr && !hooks.ops->start(reason, sizeof reason)) {
    hooks.ops = &kNoDisplay;
  }
  hooks.started = true;
  hooks.framed = false;
  showWaitingNotice();
  detail::waitDescriptorsChanged();
}

void setPictureSink(const PictureSink* sink) {
  hooks.sink = sink;
  hooks.sinkFrames = 0;
}

void takeFramesBefore(uint64_t toNs) {
  if (hooks.sink == nullptr) return;
  const uint64_t before = framesBefore(toNs, hooks.sink->framesPerSecond);
  ScreenView view{};
  for (bool same = false; hooks.sinkFrames < before; same = true) {
    if (detail::breakUnderway()) return;
    if (!same) {
      view = currentView();
      view.touchedLines = nullptr;  // taken whole
    }
    if (!hooks.sink->take(view, same)) return;
    ++hooks.sinkFrames;
  }
}

void finish() {
  if (hooks.sink != nullptr && hooks.sink->finish != nullptr) {
    ScreenView view = currentView();
    view.touchedLines = nullptr;
    hooks.sink->finish(view);
  }
  if (hooks.ops->finish != nullptr) hooks.ops->finish();
  hooks.started = false;
  detail::waitDescriptorsChanged();
}

void reset() {
  finish();
  hooks = HookState{};
  shownNotice = ShownNotice{};
  lyric[0] = '\0';  // no song's words from an earlier play
  lastShown.valid = false;
}

bool messagesShown() {
  return hooks.ops->showsMessages && (hooks.ops->shown == nullptr || hooks.ops->shown());
}

void holdTerminal(bool held) {
  if (hooks.ops->hold == nullptr || !hooks.started) return;
  hooks.ops->hold(held);
  if (held) showWaitingNotice();  // a notice given in the background shows now
}

bool takesKeys() {
  return hooks.ops->takesKeys && hooks.started;
}

uint64_t frameDueNs() {
  const uint64_t due = frameOnlyDueNs();
  if (!shownNow()) return due;
  // The display's own time (the end of a notice in the window's title)
  // and the end of a notice in the titles wake a sleep too.
  uint64_t own = shownNotice.endsNs;
  if (hooks.ops->wakeNs != nullptr) {
    const uint64_t its = hooks.ops->wakeNs();
    if (its < own) own = its;
  }
  return own < due ? own : due;
}

namespace {
// The latest time for the frame that shows a change made at `changeNs`,
// the frame being due at `due`.
uint64_t shownByNs(uint64_t changeNs, uint64_t due) {
  const uint64_t latest = changeNs + kShownWithinNs;
  return latest > due ? latest : due;
}

// True while a due frame waits for the next event to be sent.
bool heldForEvent(uint64_t now, uint64_t due) {
  return !detail::clockIsVirtual() && now < hooks.nextEventNs &&
         hooks.nextEventNs - now < kEventGuardNs && now - due < kMostDeferredNs;
}
}  // namespace

uint64_t frameWakeNs() {
  const uint64_t due = frameDueNs();
  if (due == detail::kNoDeadline) return due;
  const uint64_t now = nowNs();
  if (now >= due && heldForEvent(now, due)) return hooks.nextEventNs + kEventGuardNs;
  if (due == 0) return due;
  if (!screenDirty()) return due + kFrameSlackNs;
  return shownByNs(screenChangedNs(), due);
}

uint64_t frameForHeldChangesNs(uint64_t otherWake, uint64_t firstChangeNs) {
  if (hooks.ops->present == nullptr || !shownNow()) return detail::kNoDeadline;
  if (!hooks.framed) return 0;
  // As for a change already made: the frame waits for another wake-up
  // until the earliest change has waited its longest.
  const uint64_t change =
      screenDirty() && screenChangedNs() < firstChangeNs ? screenChangedNs() : firstChangeNs;
  const uint64_t latest = shownByNs(change, hooks.lastFrameNs + kFrameNs);
  return otherWake < latest ? otherWake : latest;
}

void setNextEventNs(uint64_t ns) {
  hooks.nextEventNs = ns;
}

void presentIfDue() {
  endNoticeIfDue();
  const uint64_t due = frameOnlyDueNs();
  if (due == detail::kNoDeadline) return;
  // Asked at every pass of the main line: the pass's own clock reading
  // tells whether a frame is due, a new one is taken only for the frame.
  if (detail::lastReadingNs() < due) return;
  const uint64_t now = nowNs();
  if (heldForEvent(now, due)) return;
  const DisplayOps& ops = *hooks.ops;
  ScreenView view = currentView();
  view.blinkHidden = ops.blinks && (now / kBlinkNs) % 2 == 1;
  if (hooks.framed && ops.busy != nullptr && ops.busy()) {
    hooks.lastFrameNs = now;  // a slow terminal: this frame is dropped, changes wait
    return;
  }
  const bool forced = !hooks.framed || (ops.mustRedraw != nullptr && ops.mustRedraw());
  clearScreenDirty();
  hooks.framed = true;
  hooks.lastFrameNs = now;  // comparisons too come at most 30 times a second
  if (detail::clockIsVirtual()) hooks.lastViewedNs = detail::monotonicNowNs();
  const bool any = findChanges(view, lastShown, dirtyCells);
  clearTouchedLines();
  if (forced) {
    dirtyCells.all = true;
  } else if (!any) {
    if (ops.presentTitle != nullptr) ops.presentTitle();
    return;  // nothing new to see (a blink turn marks the blinking cells)
  }
  if (ops.blinks) hooks.blinking = anyBlinking(view);
  ops.present(view, dirtyCells);
}

bool frameWanted() {
  return hooks.ops->present != nullptr && shownNow() && wantsFrame();
}

namespace {
// True while a due frame can wait for the main line's next event and still
// show the earliest change in time: the main line wakes for the event anyway,
// and one frame then shows what two would have.
bool waitsForNextEvent() {
  if (detail::clockIsVirtual() || !hooks.framed || !screenDirty()) return false;
  if (hooks.ops->wantsFrame != nullptr && hooks.ops->wantsFrame()) return false;
  return detail::lastReadingNs() < hooks.nextEventNs &&
         hooks.nextEventNs + kAfterEventNs <= screenChangedNs() + kShownWithinNs;
}
}  // namespace

void presentForViewer() {
  if (detail::clockIsVirtual() && hooks.framed && frameOnlyDueNs() <= detail::lastReadingNs() &&
      detail::monotonicNowNs() - hooks.lastViewedNs < kViewerFrameNs) {
    return;  // seen by no one: the next frame draws its changes
  }
  if (waitsForNextEvent()) return;
  presentIfDue();
}

void presentBetweenSteps() {
  // Moments later the main line draws before it sleeps, with every step of
  // this wake-up in the frame; here only a change about to be late is drawn.
  if (!detail::clockIsVirtual() && idleSleepAllowed() && hooks.framed && screenDirty() &&
      (hooks.ops->wantsFrame == nullptr || !hooks.ops->wantsFrame()) &&
      detail::lastReadingNs() + kAfterEventNs < screenChangedNs() + kShownWithinNs) {
    return;
  }
  presentForViewer();
}

int pollFd() {
  return hooks.ops->pollFd != nullptr ? hooks.ops->pollFd() : -1;
}

void pollFdSeenQuiet(uint64_t now) {
  if (hooks.ops->seenQuiet != nullptr) hooks.ops->seenQuiet(now);
}

void pumpEvents() {
  if (hooks.ops->pump != nullptr && hooks.started) hooks.ops->pump();
}

}  // namespace machine::display

namespace machine {

bool planesShown() {
  const display::PictureSink* sink = display::hooks.sink;
  return display::hooks.ops->showsPlanes || (sink != nullptr && sink->showsPlanes);
}

int displayRowCount() {
  return display::kDisplayCount;
}

DisplayRow displayRow(int index) {
  const display::DisplayDevice& row = display::kDisplays[index];
  return DisplayRow{row.name, row.summary};
}

void setWindowTitle(const char* text) {
  std::snprintf(display::title, sizeof display::title, "%s", text);
  if (display::hooks.ops->setTitle != nullptr) display::hooks.ops->setTitle(display::titleShown());
}

void setLyricLine(const char* text) {
  std::snprintf(display::lyric, sizeof display::lyric, "%s", text);
  if (display::hooks.ops->setLyric != nullptr) display::hooks.ops->setLyric(display::lyric);
}

namespace detail {

void notice(int fd, const char* line) {
  std::size_t length = std::strlen(line);
  for (std::size_t at = 0; at < length;) {  // its control bytes as "?", in pieces
    char piece[256];
    std::size_t used = 0;
    for (; at < length && used < sizeof piece; ++at, ++used) {
      const auto byte = static_cast<unsigned char>(line[at]);
      piece[used] = byte < 0x20 || byte == 0x7F ? '?' : line[at];
    }
    writeAll(fd, piece, used);
  }
  writeAll(fd, "\n", 1);
  auto& shown = display::shownNotice;
  if (length >= sizeof shown.text) length = sizeof shown.text - 1;
  std::memcpy(shown.text, line, length);
  shown.text[length] = '\0';
  common::maskControlBytes(shown.text);
  shown.waiting = true;
  shown.endsNs = kNoDeadline;
  display::showWaitingNotice();  // at once when the screen is shown already
}

}  // namespace detail

}  // namespace machine
