// The two display devices behind the display hooks.
#pragma once

#include "machine/display.h"

namespace machine::display {

// Terminal (display_terminal.cpp), on standard output.
bool terminalAvailable();
void terminalStart();
void terminalFinish();
bool terminalResized();
// Sends the marked cells that now look different.
void terminalPresent(const ScreenView& view, const DirtyCells& dirty);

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
void windowSeenQuiet(uint64_t now);
// The window's surface (an SDL_Surface), for tests that read what was drawn.
void* windowSurfaceForTest();
// What the X server shows in the window's top left width x height pixels
// (0x00RRGGBB); false without the server's scaling or on failure.
bool windowImageForTest(uint32_t* pixels, int width, int height);
void windowPump();

}  // namespace machine::display
