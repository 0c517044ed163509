// The two display devices behind the display hooks.
#pragma once

#include "machine/display.h"

namespace machine::display {

// Terminal (display_terminal.cpp), on standard output.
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

// Window (display_window.cpp).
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
int windowPollFd();
void windowSetTitle(const char* text);
void windowSeenQuiet(uint64_t now);
// The window's surface (an SDL_Surface), for tests that read what was drawn.
void* windowSurfaceForTest();
// What the X server shows in the window's top left width x height pixels
// (0x00RRGGBB); false without the server's scaling or on failure.
bool windowImageForTest(uint32_t* pixels, int width, int height);
void windowPump();

}  // namespace machine::display
