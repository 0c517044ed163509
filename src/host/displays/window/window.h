// The window display's parts (one file each: SDL start-up, the X11
// shared-memory path, scaling into SDL's surface, keys and events, titles,
// screenshots) and the state they share. Seen only inside the window module.
#pragma once

#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrender.h>

#include <cstdint>

#include "host/displays/devices.h"
#include "machine/machine_internal.h"

namespace machine::display::windowing {

struct WindowState {
  bool videoStarted = false;
  SDL_Window* window = nullptr;
  int fd = -1;
  // Where the 640x400 image lies in the window surface, and the source
  // column of each destination column.
  int surfaceWidth = 0, surfaceHeight = 0;
  int left = 0, top = 0, width = 0, height = 0;
  uint16_t sourceColumn[8192];
  bool needsFrame = false;
  bool pumpAfterPresent = true;
  bool sleepOnFd = false;
  bool lost = false;  // the display's connection is gone: no SDL or X call is made again
  uint64_t lastLookNs = 0;
  uint64_t noticeEndsNs = detail::kNoDeadline;  // a notice is in the title until then
  uint8_t keypadEcho = 0;  // a keypad key sent as its digit: its text input is not sent again
  uint32_t pixels[kWidth * kHeight];
  SDL_Rect rects[kMaxRows * kTextColumns / 2];  // at most 40 runs a row
};
extern WindowState windowState;
// The title as last set; a notice holds the window's title for a while.
extern char title[256];

// On X11 with shared memory and RENDER: the 640x400 image lives in a shared
// segment, changed rectangles go to a server pixmap, and the server scales
// them into the window; nothing waits for the server's reply.
struct XPath {
  bool active = false;
  Display* display = nullptr;
  ::Window window = 0;
  XShmSegmentInfo segment{};
  XImage* image = nullptr;
  Pixmap pixmap = 0;
  GC gc = nullptr;
  Picture source = 0, target = 0;
  int scaledWidth = 0, scaledHeight = 0;  // the transform set on `source`
};
extern XPath xpath;

// A rectangle [left, right) x [top, bottom), in image or window pixels.
struct Rect {
  int left, top, right, bottom;
};

// Titles (title.cpp).
// The window's title tells the notice for a few seconds; the emulated
// screen is the player's alone.
void showNotice(const char* notice);
// Puts the title back once the notice's time is over.
void endNoticeIfDue();
void setTitle(const char* text);

// Screenshots (screenshot.cpp): F12 saves the emulated screen as the next
// free pc98play-NNN.png and says so in the title.
void saveScreenshot();

// Keys and events (keys.cpp).
void keyDown(const SDL_KeyboardEvent& key);
void pushText(const char* utf8);

// The X11 path (x11.cpp). Sets up the shared image, the pixmap and the two
// pictures; false (and nothing left behind) where the server or the visual
// does not allow it, for example over a remote connection.
bool xStart(Display* display, ::Window window);
void xFinish();
void xPresent(const ScreenView& view, const DirtyCells& dirty);

// Scaling (scale.cpp). Fits the image into a new surface size, aspect
// kept; false when unchanged.
bool fitSize(int width, int height);
// The first destination pixel whose source lies at or after `source`, of a
// span scaled from `from` to `to` pixels (each destination pixel shows the
// source pixel at destination x from / to, rounded down).
int scaledStart(int source, int from, int to);
// The lines marked in any cell of a text row (bit 0: its top line).
uint32_t markedLines(const uint32_t marks[kTextColumns]);
// One rectangle a text row, from its first to its last marked cell, over its
// marked lines: a few large updates cost less than many small ones.
Rect markedRect(const uint32_t marks[kTextColumns], uint32_t lines, int row, int rowHeight);
// Where an image rectangle lands in the scaled image (window pixels from
// the image's top left corner).
Rect scaledRect(const Rect& image);

}  // namespace machine::display::windowing
