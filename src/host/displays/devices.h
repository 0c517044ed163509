// The displays: one row of the display table each, with the operations a
// chosen display offers the hooks, and the devices' own calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/displays/display.h"

namespace machine::display {

// What a chosen display shows and takes, and its operations. Every
// operation marked "Optional." may be null: that means nothing to do (the
// answer given beside it), never a change of behaviour elsewhere. A display
// that draws nothing is a row of false fields and null operations.
struct DisplayOps {
  // What the user sees there. The message line: false, each message also goes
  // to standard error, one line each. The graphics planes: false, the
  // kaleidoscope is not worked out at all. Its own keys: true, the closing
  // "hit [return]" is always waited for.
  bool showsMessages = false;
  bool showsPlanes = false;
  bool takesKeys = false;
  bool blinks = false;  // blinking glyphs blink (else they are drawn steadily)

  // Whether it can be had now; false with the reason. Touches nothing the
  // user sees. Optional: always.
  bool (*available)(char* reason, std::size_t reasonSize) = nullptr;
  // Shows it (window opened, terminal's alternate screen); false with the
  // reason, and the run goes on with no display. Optional: nothing to open.
  bool (*start)(char* reason, std::size_t reasonSize) = nullptr;
  // Idempotent. Optional.
  void (*finish)() = nullptr;
  // Draws the marked cells that now look different. Optional: no frames
  // are drawn at all.
  void (*present)(const ScreenView& view, const DirtyCells& dirty) = nullptr;
  // True when it has something of its own to draw (shown, resized,
  // uncovered, a new title, output still pending). Optional: never.
  bool (*wantsFrame)() = nullptr;
  // True when the next frame must be drawn whole. Optional: never.
  bool (*mustRedraw)() = nullptr;
  // True while earlier output is still pending: the frame is dropped then.
  // Optional: never.
  bool (*busy)() = nullptr;
  // Sends a new title (and status line) alone, when nothing else changed.
  // Optional: the next frame carries it.
  void (*presentTitle)() = nullptr;
  // The descriptor whose readiness means events, or -1. Optional: -1.
  int (*pollFd)() = nullptr;
  // A sleep that watched pollFd() found nothing on it. Optional.
  void (*seenQuiet)(uint64_t now) = nullptr;
  // Moves its events into the key queue (and break requests, screenshots).
  // Optional: no events.
  void (*pump)() = nullptr;
  // Optional: no title.
  void (*setTitle)(const char* text) = nullptr;
  // The lyric line being sung, "" for none. Optional: not shown.
  void (*setLyric)(const char* text) = nullptr;
  // False while it has given the terminal back (the player's job in the
  // background): no frame is drawn or due, messages go to standard error
  // too. Optional: shown whenever started.
  bool (*shown)() = nullptr;
  // The terminal taken or given back (display::holdTerminal). Optional:
  // the display does not draw on the terminal.
  void (*hold)(bool held) = nullptr;
  // Clock time at which its pump has something of its own to do, or
  // kNoDeadline. Optional: kNoDeadline.
  uint64_t (*wakeNs)() = nullptr;
};

// A picture sink: a row the display layer presents to beside the user's
// display (a video file), taking the screen at a fixed rate on the virtual
// clock. Frame n, at n / framesPerSecond s, is taken as the clock leaves a
// time at or before n's for one past it: it shows the screen after
// everything at times up to its own was done.
struct PictureSink {
  bool showsPlanes = false;  // the kaleidoscope is worked out for it
  int framesPerSecond = 0;
  // The next frame: `view` is the screen now; `same`: as the frame before
  // showed it (taken in the same move of the clock). False once it has
  // failed (it reported why): the frames due are taken no further.
  bool (*take)(const ScreenView& view, bool same) = nullptr;
  // The display is done; `view` is the screen as it is left for the shell.
  // Optional.
  void (*finish)(const ScreenView& view) = nullptr;
};

// The frames at `perSecond` a second whose times lie before clock time
// `ns`, counted without overflow at any clock time.
inline uint64_t framesBefore(uint64_t ns, int perSecond) {
  constexpr uint64_t kBillion = 1'000'000'000;
  const auto rate = static_cast<uint64_t>(perSecond);
  return ns / kBillion * rate + (ns % kBillion * rate + kBillion - 1) / kBillion;
}

// One row of the display table (hooks.cpp): the name PC98PLAY_DISPLAY takes,
// and how it is chosen: its operations or false with one line in `error`
// when a named display cannot be had. `choose` null: the display is not in
// this build (its library was not found when it was built). A display is its
// own file, with its operations and its choose, and this row.
struct DisplayDevice {
  const char* name;
  bool (*choose)(const DisplayOps*& ops, char* error, std::size_t errorSize);
  const char* summary = nullptr;  // what it shows, for --help and the documentation
};

// True when DISPLAY or WAYLAND_DISPLAY names a graphical session.
bool graphicalSession();
// False, with the reason, when DISPLAY names an X server that accepts a
// connection and does not answer its setup within a few seconds; break
// requests are taken meanwhile. True when it answers or SDL is to tell.
bool xServerAnswers(char* reason, std::size_t reasonSize);
// Why the last choice of the window (window_output.cpp) found no module to
// load, or null; `auto` names it.
const char* windowModuleFailure();

// Terminal (terminal.cpp), on standard output.
bool terminalAvailable();
// Reads the terminal mode of the Config prepared; false with one line in `error` for a value that
// is no mode.
bool terminalConfigure(char* error, std::size_t errorSize);
// Asks the terminal what it shows (unless told), then takes the screen.
// In the background it only waits: terminalHold(true) shows it then.
void terminalStart();
void terminalFinish();
// Shows it (whole, from the next frame) or gives the terminal back, the
// screen as at the end.
void terminalHold(bool held);
bool terminalShown();
bool terminalResized();
// A resize, a new title or output still pending wants a frame.
bool terminalWantsFrame();
// Writes what is pending as far as the terminal takes it; true while some
// is left (the frame is dropped then).
bool terminalBusy();
// Sends what now looks different in the marked cells, and the title.
void terminalPresent(const ScreenView& view, const DirtyCells& dirty);
// Sends a new title (and status line) alone.
void terminalPresentTitle();
void terminalSetTitle(const char* text);
void terminalSetLyric(const char* text);
// Bytes the terminal has taken so far.
uint64_t terminalBytesWritten();

// Window (display/window/, built as the module pc98play-window.so unless linked in).
// Starts SDL's video; false with SDL's reason in `reason`.
bool windowAvailable(char* reason, std::size_t reasonSize);
bool windowStart(char* reason, std::size_t reasonSize);
void windowFinish();
// Draws the marked cells of the emulated screen and sends just their
// rectangles (all of it after a resize or an uncovering).
void windowPresent(const ScreenView& view, const DirtyCells& dirty);
// True when the window must be drawn again (shown, resized, uncovered).
bool windowNeedsFrame();
// When the notice in the title (F12's) gives way to the title again, or
// kNoDeadline; windowPump puts the title back.
uint64_t windowNoticeEndsNs();
void windowSetTitle(const char* text);
int windowPollFd();
void windowSeenQuiet(uint64_t now);
void windowPump();

}  // namespace machine::display

// Linked into the program when the window is built in; looked up in
// pc98play-window.so otherwise.
extern "C" const machine::display::DisplayOps* pc98playWindowDisplay();
