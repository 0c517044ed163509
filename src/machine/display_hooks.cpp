// Which display draws the machine's memories, and when: frames come from the
// main line only, at most 30 a second and only after a change.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "machine/display_devices.h"
#include "machine/machine_internal.h"

namespace machine::display {
namespace {

constexpr uint64_t kFrameNs = 33'333'333;  // 30 frames a second
// A due frame waits this long for the main line to wake for something else
// (an event, a decay pass, a key) before it takes a wake-up of its own.
constexpr uint64_t kFrameSlackNs = 16'666'667;
constexpr uint64_t kBlinkNs = 500'000'000;  // blinking glyphs toggle twice a second
// No frame is begun this close before a MIDI event's time (a terminal's
// sixel or kitty frame can take a millisecond), unless it has waited this long.
constexpr uint64_t kEventGuardNs = 2'000'000;
constexpr uint64_t kMostDeferredNs = 100'000'000;

enum class Kind : uint8_t { None, Window, Terminal };

// What the last frame showed, so that a write of the same bytes draws nothing
// and a frame draws only the cells that changed.
Shadow lastShown;
DirtyCells dirtyCells;

struct HookState {
  Kind kind = Kind::None;
  bool started = false;
  bool framed = false;  // a frame has been drawn
  uint64_t lastFrameNs = 0;
  bool blinking = false;  // the last frame held a shown blinking cell
  uint64_t nextEventNs = 0;
};
HookState hooks;

bool graphicalSession() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

bool anyBlinking(const ScreenView& view) {
  if (!view.textShown) return false;
  const int cells = (view.twentyLines ? 20 : 25) * kTextColumns;
  for (int cell = 0; cell < cells; ++cell) {
    if ((view.text->attrs[cell] & 0x03) == 0x03) return true;
  }
  return false;
}

bool wantsFrame() {
  if (screenDirty()) return true;
  if (hooks.kind == Kind::Window) return windowNeedsFrame();
  return terminalWantsFrame();
}

}  // namespace

bool choose(const char* name, char* error, std::size_t errorSize) {
  reset();
  char reason[256] = "";
  if (!terminalConfigure(error, errorSize)) return false;
  if (std::strcmp(name, "window") == 0) {
    if (!graphicalSession()) {
      detail::formatError(error, errorSize,
                          "pc98play: PC98PLAY_DISPLAY=window: no graphical session (DISPLAY and "
                          "WAYLAND_DISPLAY are unset)");
      return false;
    }
    if (!windowAvailable(reason, sizeof reason)) {
      detail::formatError(error, errorSize, "pc98play: PC98PLAY_DISPLAY=window: %s", reason);
      return false;
    }
    hooks.kind = Kind::Window;
  } else if (std::strcmp(name, "terminal") == 0) {
    if (!terminalAvailable()) {
      detail::formatError(error, errorSize,
                          "pc98play: PC98PLAY_DISPLAY=terminal: standard output is not a terminal");
      return false;
    }
    hooks.kind = Kind::Terminal;
  } else if (std::strcmp(name, "auto") == 0) {
    if (graphicalSession() && windowAvailable(reason, sizeof reason)) {
      hooks.kind = Kind::Window;
    } else if (terminalAvailable()) {
      hooks.kind = Kind::Terminal;
    }
  }
  if (hooks.kind == Kind::Window) loadGlyphs();
  return true;
}

void start() {
  if (hooks.started) return;
  if (hooks.kind == Kind::Window) {
    char reason[256] = "";
    if (!windowStart(reason, sizeof reason)) hooks.kind = Kind::None;
  } else if (hooks.kind == Kind::Terminal) {
    terminalStart();
  }
  hooks.started = true;
  hooks.framed = false;
}

void finish() {
  if (hooks.kind == Kind::Window) windowFinish();
  if (hooks.kind == Kind::Terminal) terminalFinish();
  hooks.started = false;
}

void reset() {
  finish();
  hooks = HookState{};
  lastShown.valid = false;
}

bool active() {
  return hooks.kind != Kind::None;
}

bool takesKeys() {
  return hooks.kind == Kind::Window && hooks.started;
}

namespace {

uint64_t nextFrameNs() {
  if (hooks.kind == Kind::None || !hooks.started) return detail::kNoDeadline;
  if (wantsFrame()) return hooks.framed ? hooks.lastFrameNs + kFrameNs : 0;
  if (hooks.blinking) return (hooks.lastFrameNs / kBlinkNs + 1) * kBlinkNs;
  return detail::kNoDeadline;
}

}  // namespace

uint64_t frameDueNs() {
  const uint64_t frame = nextFrameNs();
  // The end of a notice in the window's title wakes a sleep too.
  if (hooks.kind != Kind::Window || !hooks.started) return frame;
  const uint64_t notice = windowNoticeEndsNs();
  return notice < frame ? notice : frame;
}

namespace {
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
  return due + kFrameSlackNs;
}

void setNextEventNs(uint64_t ns) {
  hooks.nextEventNs = ns;
}

void presentIfDue() {
  const uint64_t due = nextFrameNs();
  if (due == detail::kNoDeadline) return;
  const uint64_t now = nowNs();
  if (now < due) return;
  if (heldForEvent(now, due)) return;
  ScreenView view = currentView();
  view.blinkHidden = (now / kBlinkNs) % 2 == 1;
  if (hooks.kind == Kind::Terminal && hooks.framed && terminalBusy()) {
    hooks.lastFrameNs = now;  // a slow terminal: this frame is dropped, changes wait
    return;
  }
  const bool forced =
      !hooks.framed || (hooks.kind == Kind::Window ? windowNeedsFrame() : terminalResized());
  clearScreenDirty();
  hooks.framed = true;
  hooks.lastFrameNs = now;  // comparisons too come at most 30 times a second
  if (hooks.kind == Kind::Terminal) view.blinkHidden = false;  // it draws blinking cells steadily
  const bool any = findChanges(view, lastShown, dirtyCells);
  clearTouchedLines();
  if (forced) {
    dirtyCells.all = true;
  } else if (!any) {
    if (hooks.kind == Kind::Terminal) terminalPresentTitle();
    return;  // nothing new to see (a blink turn marks the blinking cells)
  }
  if (hooks.kind == Kind::Window) {
    hooks.blinking = anyBlinking(view);
    windowPresent(view, dirtyCells);
  } else {
    terminalPresent(view, dirtyCells);
  }
}

int pollFd() {
  return hooks.kind == Kind::Window ? windowPollFd() : -1;
}

void pollFdSeenQuiet(uint64_t now) {
  if (hooks.kind == Kind::Window) windowSeenQuiet(now);
}

void pumpEvents() {
  if (hooks.kind == Kind::Window && hooks.started) windowPump();
}

}  // namespace machine::display

namespace machine {

void setWindowTitle(const char* text) {
  display::windowSetTitle(text);
  display::terminalSetTitle(text);
}

}  // namespace machine
