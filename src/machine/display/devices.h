// The displays: one row of the display table each, with the operations a
// chosen display offers the hooks, and the devices' own calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine/display/display.h"

namespace machine::display {

// What a chosen display does.
struct DisplayOps {
  // Whether it can be had now; false with the reason. Touches nothing the user sees.
  bool (*available)(char* reason, std::size_t reasonSize);
  // Shows it (window opened, terminal's alternate screen); false with the reason.
  bool (*start)(char* reason, std::size_t reasonSize);
  void (*finish)();  // idempotent
  // Draws the marked cells that now look different.
  void (*present)(const ScreenView& view, const DirtyCells& dirty);
  // True when it has something of its own to draw (shown, resized,
  // uncovered, a new title, output still pending).
  bool (*wantsFrame)();
  // True when the next frame must be drawn whole.
  bool (*mustRedraw)();
  // True while earlier output is still pending: the frame is dropped then.
  // Null: never.
  bool (*busy)();
  // Sends a new title (and status line) alone, when nothing else changed; may be null.
  void (*presentTitle)();
  // The descriptor whose readiness means events, or -1; a sleep that watched
  // it and found nothing says so.
  int (*pollFd)();
  void (*seenQuiet)(uint64_t now);
  // Moves its events into the key queue (and break requests, screenshots).
  void (*pump)();
  void (*setTitle)(const char* text);
  // Clock time at which its pump has something of its own to do, or kNoDeadline.
  uint64_t (*wakeNs)();
  bool takesKeys;  // delivers keys of its own
  bool blinks;     // blinking glyphs blink (else they are drawn steadily)
};

// One row of the display table (hooks.cpp): the name PC98PLAY_DISPLAY takes,
// and how it is chosen: its operations (null for none) or false with one line
// in `error` when a named display cannot be had.
struct DisplayDevice {
  const char* name;
  bool (*choose)(const DisplayOps*& ops, char* error, std::size_t errorSize);
};

// Tests: `ops` stand for a display, shown at once (null: none); reset() ends it.
void useDisplayForTest(const DisplayOps* ops);

// True when DISPLAY or WAYLAND_DISPLAY names a graphical session.
bool graphicalSession();
// False, with the reason, when DISPLAY names an X server that accepts a
// connection and does not answer its setup within a few seconds; break
// requests are taken meanwhile. True when it answers or SDL is to tell.
bool xServerAnswers(char* reason, std::size_t reasonSize);
// The window row's choice (window_output.cpp): the module loaded and SDL's
// video started, or one line.
bool chooseWindow(const DisplayOps*& ops, char* error, std::size_t errorSize);
// Why the last chooseWindow found no module to load, or null.
const char* windowModuleFailure();

// Terminal (terminal.cpp), on standard output.
bool terminalAvailable();
// Reads PC98PLAY_TERMINAL; false with one line in `error` for a value that
// is no mode.
bool terminalConfigure(char* error, std::size_t errorSize);
// Asks the terminal what it shows (unless told), then takes the screen.
void terminalStart();
void terminalFinish();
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
// Bytes the terminal has taken so far.
uint64_t terminalBytesWritten();

// Window (window.cpp, built as the module pc98play-window.so unless linked in).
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
// The window's surface (an SDL_Surface), for tests that read what was drawn.
void* windowSurfaceForTest();
// What the X server shows in the window's top left width x height pixels
// (0x00RRGGBB); false without the server's scaling or on failure.
bool windowImageForTest(uint32_t* pixels, int width, int height);
void windowPump();

}  // namespace machine::display

// Linked into the program when the window is built in; looked up in
// pc98play-window.so otherwise.
extern "C" const machine::display::DisplayOps* pc98playWindowDisplay();
