// The window display: the emulated screen in an SDL2 window at 2x, scaled
// with its aspect kept (letterboxed), changed lines only: on X11 the server
// scales the image (shared memory and RENDER), elsewhere it is drawn straight
// into SDL's window surface. Its keys join the terminal's key queue. Built
// as the module pc98play-window.so unless linked into the program.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrender.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/display/devices.h"
#include "machine/machine_internal.h"

namespace machine {
namespace display {
namespace {

constexpr uint64_t kLookNs = 2'000'000;
constexpr uint64_t kNoticeNs = 3'000'000'000;  // how long a notice holds the title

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
WindowState windowState;
char title[256] = "pc98play";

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
XPath xpath;

// The window's title tells the notice for a few seconds; the emulated
// screen is the player's alone.
void showNotice(const char* notice) {
  windowState.noticeEndsNs = nowNs() + kNoticeNs;
  SDL_SetWindowTitle(windowState.window, notice);
}

void endNoticeIfDue() {
  if (windowState.noticeEndsNs == detail::kNoDeadline || nowNs() < windowState.noticeEndsNs) return;
  windowState.noticeEndsNs = detail::kNoDeadline;
  SDL_SetWindowTitle(windowState.window, title);
}

void saveScreenshot() {
  char name[32] = "";
  for (int number = 1; number <= 999; ++number) {
    std::snprintf(name, sizeof name, "pc98play-%03d.png", number);
    if (access(name, F_OK) != 0) break;
  }
  ScreenView view = currentView();
  view.blinkHidden = false;
  render(view, windowState.pixels);
  const bool saved = writePng(name, windowState.pixels, kWidth, kHeight);
  windowState.needsFrame = true;  // the next frame draws the image afresh
  char notice[64];
  std::snprintf(notice, sizeof notice, saved ? "screenshot %s" : "screenshot failed: %s", name);
  showNotice(notice);
}

// Printable keys arrive as text: ASCII, the yen sign and halfwidth katakana.
void pushText(const char* utf8) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8);
  while (*p != 0) {
    uint32_t code = *p;
    int length = 1;
    if (code >= 0xF0) {
      length = 4;
      code &= 0x07;
    } else if (code >= 0xE0) {
      length = 3;
      code &= 0x0F;
    } else if (code >= 0xC0) {
      length = 2;
      code &= 0x1F;
    }
    for (int i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return;
      code = code << 6 | (p[i] & 0x3F);
    }
    p += length;
    if (code >= 0x20 && code < 0x7F) {
      detail::keyboardPushKey(static_cast<uint8_t>(code));
    } else if (code == 0x00A5) {
      detail::keyboardPushKey(0x5C);
    } else if (code >= 0xFF61 && code <= 0xFF9F) {
      detail::keyboardPushKey(static_cast<uint8_t>(0xA1 + (code - 0xFF61)));
    }
  }
}

void keyDown(const SDL_KeyboardEvent& key) {
  const SDL_Keycode code = key.keysym.sym;
  const bool control = (key.keysym.mod & KMOD_CTRL) != 0;
  if (control && code == SDLK_c) {
    detail::requestBreak();
    return;
  }
  switch (code) {
    case SDLK_BACKSPACE:
      detail::keyboardPushKey(0x08);
      break;
    case SDLK_TAB:
      detail::keyboardPushKey(0x09);
      break;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
      detail::keyboardPushKey(0x0D);
      break;
    case SDLK_ESCAPE:
      detail::keyboardPushKey(0x1B);
      break;
    case SDLK_RIGHT:
      detail::keyboardPushKey(static_cast<uint16_t>(kKeyRight));
      break;
    case SDLK_LEFT:
      detail::keyboardPushKey(static_cast<uint16_t>(kKeyLeft));
      break;
    case SDLK_PAGEDOWN:
      detail::keyboardPushKey(static_cast<uint16_t>(kKeyPageDown));
      break;
    case SDLK_PAGEUP:
      detail::keyboardPushKey(static_cast<uint16_t>(kKeyPageUp));
      break;
    case SDLK_F12:
      if (key.repeat == 0) saveScreenshot();
      break;
    default:
      // The keypad's digits and point are theirs whether NumLock is on (a
      // text input follows, not sent again) or off (none comes).
      if (code >= SDLK_KP_1 && code <= SDLK_KP_0) {
        windowState.keypadEcho =
            static_cast<uint8_t>(code == SDLK_KP_0 ? '0' : '1' + (code - SDLK_KP_1));
      } else if (code == SDLK_KP_PERIOD) {
        windowState.keypadEcho = '.';
      } else {
        break;
      }
      detail::keyboardPushKey(windowState.keypadEcho);
      break;
  }
}

bool attachFailed = false;
int noteAttachError(Display*, XErrorEvent*) {
  attachFailed = true;
  return 0;
}

void xFinish() {
  XPath& x = xpath;
  if (x.display != nullptr) {
    if (x.target != 0) XRenderFreePicture(x.display, x.target);
    if (x.source != 0) XRenderFreePicture(x.display, x.source);
    if (x.gc != nullptr) XFreeGC(x.display, x.gc);
    if (x.pixmap != 0) XFreePixmap(x.display, x.pixmap);
    if (x.segment.shmaddr != nullptr && x.active) XShmDetach(x.display, &x.segment);
    XSync(x.display, False);
  }
  if (x.image != nullptr) {
    x.image->data = nullptr;
    XDestroyImage(x.image);
  }
  if (x.segment.shmaddr != nullptr) shmdt(x.segment.shmaddr);
  x = XPath{};
}

// Sets up the shared image, the pixmap and the two pictures; false (and
// nothing left behind) where the server or the visual does not allow it,
// for example over a remote connection.
bool xStart(Display* display, ::Window window) {
  XPath& x = xpath;
  x.display = display;
  x.window = window;
  int eventBase = 0, errorBase = 0;
  XWindowAttributes attributes;
  if (XShmQueryExtension(display) == False ||
      XRenderQueryExtension(display, &eventBase, &errorBase) == False ||
      XGetWindowAttributes(display, window, &attributes) == 0) {
    x = XPath{};
    return false;
  }
  Visual* visual = attributes.visual;
  if (attributes.depth < 24 || visual->red_mask != 0xFF0000 || visual->green_mask != 0x00FF00 ||
      visual->blue_mask != 0x0000FF) {
    x = XPath{};
    return false;
  }
  x.image = XShmCreateImage(display, visual, static_cast<unsigned>(attributes.depth), ZPixmap,
                            nullptr, &x.segment, kWidth, kHeight);
  if (x.image == nullptr || x.image->bits_per_pixel != 32 ||
      x.image->bytes_per_line != kWidth * 4 || x.image->byte_order != LSBFirst) {
    xFinish();
    return false;
  }
  x.segment.shmid =
      shmget(IPC_PRIVATE, static_cast<size_t>(kWidth) * kHeight * 4, IPC_CREAT | 0600);
  if (x.segment.shmid < 0) {
    xFinish();
    return false;
  }
  void* address = shmat(x.segment.shmid, nullptr, 0);
  shmctl(x.segment.shmid, IPC_RMID, nullptr);  // gone once both sides detach
  if (address == reinterpret_cast<void*>(-1)) {
    xFinish();
    return false;
  }
  x.segment.shmaddr = x.image->data = static_cast<char*>(address);
  x.segment.readOnly = False;
  attachFailed = false;
  XSync(display, False);
  int (*previous)(Display*, XErrorEvent*) = XSetErrorHandler(noteAttachError);
  const Bool attached = XShmAttach(display, &x.segment);
  XSync(display, False);
  XSetErrorHandler(previous);
  if (attached == False || attachFailed) {
    xFinish();
    return false;
  }
  x.active = true;
  x.pixmap =
      XCreatePixmap(display, window, kWidth, kHeight, static_cast<unsigned>(attributes.depth));
  x.gc = XCreateGC(display, x.pixmap, 0, nullptr);
  XRenderPictFormat* format = XRenderFindVisualFormat(display, visual);
  if (format == nullptr) {
    xFinish();
    return false;
  }
  x.source = XRenderCreatePicture(display, x.pixmap, format, 0, nullptr);
  x.target = XRenderCreatePicture(display, window, format, 0, nullptr);
  XRenderSetPictureFilter(display, x.source, const_cast<char*>(FilterNearest), nullptr, 0);
  XSync(display, False);
  return true;
}

}  // namespace

namespace {

bool startVideo(char* reason, std::size_t reasonSize) {
  if (windowState.videoStarted) return true;
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");  // break requests are ours
  // The player's keys are plain characters: Xlib's compose table, which it
  // parses afresh at every start (some 15 ms), is left empty unless the user
  // names one. Nothing else runs yet that could read the environment.
  const bool composeNamed = std::getenv("XCOMPOSEFILE") != nullptr;
  if (!composeNamed) setenv("XCOMPOSEFILE", "/dev/null", 1);
  const int started = SDL_InitSubSystem(SDL_INIT_VIDEO);
  if (!composeNamed) unsetenv("XCOMPOSEFILE");
  if (started != 0) {
    std::snprintf(reason, reasonSize, "%s", SDL_GetError());
    return false;
  }
  windowState.videoStarted = true;
  return true;
}

bool sessionDriver() {
  const char* driver = SDL_GetCurrentVideoDriver();
  return driver != nullptr &&
         (std::strcmp(driver, "x11") == 0 || std::strcmp(driver, "wayland") == 0);
}

// Xlib calls this when the connection fails; it returns, and so does the
// Xlib call (the exit handler below keeps the process), with the display
// marked dead. The main line ends the program at its next break check.
int onConnectionLost(Display* display) {
  if (!windowState.lost) {
    detail::reportOutputFailure("pc98play: X display '%s': connection lost",
                                DisplayString(display));
  }
  windowState.lost = true;
  return 0;
}
void keepRunning(Display*, void*) {}

}  // namespace

// SDL falls back to an invisible driver when no display answers: only the
// drivers of the session named in the environment count, tried in order.
bool windowAvailable(char* reason, std::size_t reasonSize) {
  if (windowState.videoStarted) return true;
  const char* candidates[2];
  int count = 0;
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (x11 != nullptr && *x11 != '\0') candidates[count++] = "x11";
  if (wayland != nullptr && *wayland != '\0') candidates[count++] = "wayland";
  char why[200] = "DISPLAY and WAYLAND_DISPLAY are unset";
  for (int i = 0; i < count; ++i) {
    SDL_SetHint(SDL_HINT_VIDEODRIVER, candidates[i]);  // SDL_VIDEODRIVER, when set, wins
    const bool started = startVideo(why, sizeof why);
    SDL_SetHint(SDL_HINT_VIDEODRIVER, nullptr);
    if (started && sessionDriver()) return true;
    if (started) {
      std::snprintf(why, sizeof why, "SDL chose its '%s' driver", SDL_GetCurrentVideoDriver());
      windowFinish();
    }
  }
  std::snprintf(reason, reasonSize, "no X11 or Wayland display answers (%s)", why);
  return false;
}

bool windowStart(char* reason, std::size_t reasonSize) {
  if (windowState.window != nullptr) return true;
  if (!startVideo(reason, reasonSize)) return false;
  // The surface goes to X directly (shared memory), not through a software GL.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  windowState.window = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                        kWidth * 2, kHeight * 2, SDL_WINDOW_RESIZABLE);
  if (windowState.window == nullptr) {
    std::snprintf(reason, reasonSize, "%s", SDL_GetError());
    windowFinish();
    return false;
  }
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(windowState.window, &info) == SDL_TRUE &&
      info.subsystem == SDL_SYSWM_X11) {
    windowState.fd = ConnectionNumber(info.info.x11.display);
    XSetIOErrorHandler(onConnectionLost);
    XSetIOErrorExitHandler(info.info.x11.display, keepRunning, nullptr);
    xStart(info.info.x11.display, info.info.x11.window);
  }
  if (!xpath.active && SDL_GetWindowSurface(windowState.window) == nullptr) {
    std::snprintf(reason, reasonSize, "%s", SDL_GetError());
    windowFinish();
    return false;
  }
  SDL_StartTextInput();
  windowState.needsFrame = true;
  return true;
}

void windowFinish() {
  if (windowState.lost) {
    // Every call would talk to the dead connection again: the process's end
    // takes the rest.
    if (xpath.segment.shmaddr != nullptr) shmdt(xpath.segment.shmaddr);
    xpath = XPath{};
  } else {
    xFinish();
    if (windowState.window != nullptr) SDL_DestroyWindow(windowState.window);
    if (windowState.videoStarted) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  windowState.window = nullptr;
  windowState.fd = -1;
  windowState.surfaceWidth = windowState.surfaceHeight = 0;
  windowState.videoStarted = false;
  windowState.noticeEndsNs = detail::kNoDeadline;
  windowState.keypadEcho = 0;
}

namespace {

// Fits the image into a new surface size, aspect kept; false when unchanged.
bool fitSize(int width, int height) {
  WindowState& w = windowState;
  if (width == w.surfaceWidth && height == w.surfaceHeight) return false;
  w.surfaceWidth = width;
  w.surfaceHeight = height;
  const int maxWidth = width < 8192 ? width : 8192;
  if (maxWidth * kHeight <= height * kWidth) {
    w.width = maxWidth;
    w.height = maxWidth * kHeight / kWidth;
  } else {
    w.height = height;
    w.width = height * kWidth / kHeight;
  }
  if (w.width < 1) w.width = 1;
  if (w.height < 1) w.height = 1;
  w.left = (width - w.width) / 2;
  w.top = (height - w.height) / 2;
  for (int x = 0; x < w.width; ++x) w.sourceColumn[x] = static_cast<uint16_t>(x * kWidth / w.width);
  return true;
}

// The first destination pixel whose source lies at or after `source`, of a
// span scaled from `from` to `to` pixels (each destination pixel shows the
// source pixel at destination x from / to, rounded down).
int scaledStart(int source, int from, int to) {
  return (source * to + from - 1) / from;
}

// A rectangle [left, right) x [top, bottom), in image or window pixels.
struct Rect {
  int left, top, right, bottom;
};

// The lines marked in any cell of a text row (bit 0: its top line).
uint32_t markedLines(const uint32_t marks[kTextColumns]) {
  uint32_t lines = 0;
  for (int column = 0; column < kTextColumns; ++column) lines |= marks[column];
  return lines;
}

// One rectangle a text row, from its first to its last marked cell, over its
// marked lines: a few large updates cost less than many small ones.
Rect markedRect(const uint32_t marks[kTextColumns], uint32_t lines, int row, int rowHeight) {
  int first = 0;
  while (marks[first] == 0) ++first;
  int last = kTextColumns - 1;
  while (marks[last] == 0) --last;
  return {first * 8, row * rowHeight + __builtin_ctz(lines), (last + 1) * 8,
          row * rowHeight + 32 - __builtin_clz(lines)};
}

// Where an image rectangle lands in the scaled image (window pixels from
// the image's top left corner).
Rect scaledRect(const Rect& image) {
  const WindowState& w = windowState;
  return {scaledStart(image.left, kWidth, w.width), scaledStart(image.top, kHeight, w.height),
          scaledStart(image.right, kWidth, w.width), scaledStart(image.bottom, kHeight, w.height)};
}

// Scales 8 pixels of image line `source` at cell column `column` into the
// surface.
void scaleSegment(SDL_Surface* surface, const uint32_t pixels[8], int source, int column) {
  WindowState& w = windowState;
  const int endRow = scaledStart(source + 1, kHeight, w.height);
  const int left = scaledStart(column * 8, kWidth, w.width);
  const int right = scaledStart(column * 8 + 8, kWidth, w.width);
  for (int row = scaledStart(source, kHeight, w.height); row < endRow; ++row) {
    auto* out = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(surface->pixels) +
                                            (w.top + row) * surface->pitch) +
                w.left;
    if (w.width == 2 * kWidth) {  // the usual size: each pixel twice
      for (int x = 0; x < 8; ++x) out[left + 2 * x] = out[left + 2 * x + 1] = pixels[x];
    } else {
      for (int x = left; x < right; ++x) out[x] = pixels[w.sourceColumn[x] - column * 8];
    }
  }
}

// The usual size, each pixel shown as 2x2: the runs of marked cells of
// line `y` of text row `row` are drawn and written as two whole surface rows.
void scaleDoubledRuns(SDL_Surface* surface, const ScreenView& view, const uint32_t colours[16],
                      const uint32_t marks[kTextColumns], int row, int y) {
  WindowState& w = windowState;
  const int line = row * (view.twentyLines ? 20 : 16) + y;
  auto* upper = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(surface->pixels) +
                                            (w.top + 2 * line) * surface->pitch) +
                w.left;
  auto* lower = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(upper) + surface->pitch);
  int column = 0;
  while (column < kTextColumns) {
    if ((marks[column] >> y & 1) == 0) {
      ++column;
      continue;
    }
    int end = column;
    uint32_t run[kWidth];
    for (; end < kTextColumns && (marks[end] >> y & 1) != 0; ++end) {
      renderSegment(view, colours, row, end, y, run + (end - column) * 8);
    }
    const int pixels = (end - column) * 8;
    uint32_t* top = upper + column * 16;
    uint32_t* bottom = lower + column * 16;
    for (int x = 0; x < pixels; ++x) {
      top[2 * x] = top[2 * x + 1] = run[x];
      bottom[2 * x] = bottom[2 * x + 1] = run[x];
    }
    column = end;
  }
}

// Scales image lines [top, bottom) into the surface.
void scaleLines(SDL_Surface* surface, int top, int bottom) {
  WindowState& w = windowState;
  const int endRow = scaledStart(bottom, kHeight, w.height);
  for (int row = scaledStart(top, kHeight, w.height); row < endRow; ++row) {
    const uint32_t* in = w.pixels + row * kHeight / w.height * kWidth;
    auto* out = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(surface->pixels) +
                                            (w.top + row) * surface->pitch) +
                w.left;
    if (w.width == 2 * kWidth) {
      for (int x = 0; x < kWidth; ++x) out[2 * x] = out[2 * x + 1] = in[x];
    } else {
      for (int x = 0; x < w.width; ++x) out[x] = in[w.sourceColumn[x]];
    }
  }
}

}  // namespace

// Sends image rectangle [left, right) x [top, bottom) to the pixmap and has
// the server scale it into the window (a pixel wider all round, so that the
// server's rounding never leaves a changed pixel out).
void xSendRect(const Rect& image) {
  const WindowState& w = windowState;
  XPath& x = xpath;
  XShmPutImage(x.display, x.pixmap, x.gc, x.image, image.left, image.top, image.left, image.top,
               static_cast<unsigned>(image.right - image.left),
               static_cast<unsigned>(image.bottom - image.top), False);
  Rect shown = scaledRect(image);
  shown.left = shown.left > 0 ? shown.left - 1 : 0;
  shown.top = shown.top > 0 ? shown.top - 1 : 0;
  shown.right = shown.right < w.width ? shown.right + 1 : w.width;
  shown.bottom = shown.bottom < w.height ? shown.bottom + 1 : w.height;
  XRenderComposite(x.display, PictOpSrc, x.source, None, x.target, shown.left, shown.top, 0, 0,
                   w.left + shown.left, w.top + shown.top,
                   static_cast<unsigned>(shown.right - shown.left),
                   static_cast<unsigned>(shown.bottom - shown.top));
}

void xPresent(const ScreenView& view, const DirtyCells& dirty) {
  WindowState& w = windowState;
  XPath& x = xpath;
  int width = 0, height = 0;
  SDL_GetWindowSize(w.window, &width, &height);
  const bool whole = fitSize(width, height) || w.needsFrame || dirty.all;
  w.needsFrame = false;
  w.pumpAfterPresent = true;
  if (x.scaledWidth != w.width || x.scaledHeight != w.height) {
    XTransform scale{};
    scale.matrix[0][0] = XDoubleToFixed(static_cast<double>(kWidth) / w.width);
    scale.matrix[1][1] = XDoubleToFixed(static_cast<double>(kHeight) / w.height);
    scale.matrix[2][2] = XDoubleToFixed(1.0);
    XRenderSetPictureTransform(x.display, x.source, &scale);
    x.scaledWidth = w.width;
    x.scaledHeight = w.height;
  }
  auto* pixels = reinterpret_cast<uint32_t*>(x.image->data);
  if (whole) {
    render(view, pixels);
    const XRenderColor black{0, 0, 0, 0xFFFF};
    XRenderFillRectangle(x.display, PictOpSrc, x.target, &black, 0, 0,
                         static_cast<unsigned>(w.surfaceWidth),
                         static_cast<unsigned>(w.surfaceHeight));
    xSendRect({0, 0, kWidth, kHeight});
    XFlush(x.display);
    return;
  }
  renderCells(view, dirty, pixels);
  const int rowHeight = view.twentyLines ? 20 : 16;
  // Neighbouring rows' rectangles are sent as one while that adds little
  // area: each rectangle is two requests, and the image keeps the pixels
  // around the marked cells as they were.
  Rect pending{};
  int pendingArea = 0;  // of the rows' own rectangles; 0: none pending
  for (int row = 0; row < kHeight / rowHeight; ++row) {
    const uint32_t lines = markedLines(dirty.cell[row]);
    if (lines == 0) {
      if (pendingArea > 0) xSendRect(pending);
      pendingArea = 0;
      continue;
    }
    const Rect rect = markedRect(dirty.cell[row], lines, row, rowHeight);
    const int area = (rect.right - rect.left) * (rect.bottom - rect.top);
    if (pendingArea > 0) {
      const Rect joined{pending.left < rect.left ? pending.left : rect.left, pending.top,
                        pending.right > rect.right ? pending.right : rect.right, rect.bottom};
      if ((joined.right - joined.left) * (joined.bottom - joined.top) * 2 <=
          (pendingArea + area) * 3) {
        pending = joined;
        pendingArea += area;
        continue;
      }
      xSendRect(pending);
    }
    pending = rect;
    pendingArea = area;
  }
  if (pendingArea > 0) xSendRect(pending);
  XFlush(x.display);
}

void windowPresent(const ScreenView& view, const DirtyCells& dirty) {
  WindowState& w = windowState;
  if (w.window == nullptr || w.lost) return;
  if (xpath.active) {
    xPresent(view, dirty);
    return;
  }
  SDL_Surface* surface = SDL_GetWindowSurface(w.window);
  if (surface == nullptr) return;
  const bool direct = surface->format->BytesPerPixel == 4 && surface->format->Rmask == 0xFF0000 &&
                      surface->format->Gmask == 0x00FF00 && surface->format->Bmask == 0x0000FF;
  const bool whole = fitSize(surface->w, surface->h) || w.needsFrame || !direct || dirty.all;
  w.needsFrame = false;
  w.pumpAfterPresent = true;
  if (!direct) {  // another pixel format: SDL converts the whole image
    render(view, w.pixels);
    SDL_Surface* image = SDL_CreateRGBSurfaceWithFormatFrom(w.pixels, kWidth, kHeight, 32,
                                                            kWidth * 4, SDL_PIXELFORMAT_RGB888);
    SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 0, 0, 0));  // letterbox
    SDL_Rect target{w.left, w.top, w.width, w.height};
    if (image != nullptr) SDL_BlitScaled(image, nullptr, surface, &target);
    if (image != nullptr) SDL_FreeSurface(image);
    SDL_UpdateWindowSurface(w.window);
    return;
  }
  if (SDL_MUSTLOCK(surface)) SDL_LockSurface(surface);
  if (whole) {
    render(view, w.pixels);
    SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 0, 0, 0));  // letterbox
    scaleLines(surface, 0, kHeight);
    if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    SDL_UpdateWindowSurface(w.window);
    return;
  }
  // The marked lines of the marked cells go straight into the surface, a
  // line at a time (surface rows lie a page or more apart: each is touched
  // once); each run of marked cells in a text row is sent as one rectangle.
  // The image in `pixels` is left behind; whole frames draw it afresh.
  uint32_t colours[16];
  paletteColours(view, colours);
  const int rowHeight = view.twentyLines ? 20 : 16;
  const bool doubled = w.width == 2 * kWidth && w.height == 2 * kHeight;
  int rectCount = 0;
  for (int row = 0; row < kHeight / rowHeight; ++row) {
    const uint32_t* marks = dirty.cell[row];
    const uint32_t rowLines = markedLines(marks);
    if (rowLines == 0) continue;
    for (int y = 0; rowLines >> y != 0; ++y) {
      if ((rowLines >> y & 1) == 0) continue;
      if (doubled) {
        scaleDoubledRuns(surface, view, colours, marks, row, y);
        continue;
      }
      for (int column = 0; column < kTextColumns; ++column) {
        if ((marks[column] >> y & 1) == 0) continue;
        uint32_t segment[8];
        renderSegment(view, colours, row, column, y, segment);
        scaleSegment(surface, segment, row * rowHeight + y, column);
      }
    }
    const Rect shown = scaledRect(markedRect(marks, rowLines, row, rowHeight));
    if (shown.right > shown.left && shown.bottom > shown.top) {
      w.rects[rectCount++] = SDL_Rect{w.left + shown.left, w.top + shown.top,
                                      shown.right - shown.left, shown.bottom - shown.top};
    }
  }
  if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
  if (rectCount > 0) SDL_UpdateWindowSurfaceRects(w.window, w.rects, rectCount);
}

void* windowSurfaceForTest() {
  return windowState.window != nullptr && !xpath.active ? SDL_GetWindowSurface(windowState.window)
                                                        : nullptr;
}

bool windowImageForTest(uint32_t* pixels, int width, int height) {
  if (!xpath.active) return false;
  XSync(xpath.display, False);
  XImage* shown = XGetImage(xpath.display, xpath.window, 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (shown == nullptr) return false;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      pixels[y * width + x] = static_cast<uint32_t>(XGetPixel(shown, x, y) & 0xFFFFFF);
    }
  }
  XDestroyImage(shown);
  return true;
}

bool windowNeedsFrame() {
  return windowState.needsFrame;
}

uint64_t windowNoticeEndsNs() {
  return windowState.noticeEndsNs;
}

int windowPollFd() {
  if (windowState.lost) return -1;
  windowState.sleepOnFd = true;  // asked by a sleep that wakes when events come
  return windowState.fd;
}

void windowSeenQuiet(uint64_t now) {
  windowState.sleepOnFd = false;
  windowState.lastLookNs = now;
}

// Whether the connection may hold events: looked at after a present (Xlib
// may have queued events while it waited for a reply, and the connection is
// not readable then), after a sleep on it, and at least every 2 ms between
// (each look is a system call, and the wait loop's passes ask very often).
bool eventsMayWait() {
  WindowState& w = windowState;
  if (w.fd < 0) return true;
  const uint64_t now = nowNs();
  if (w.pumpAfterPresent && xpath.active) {
    // Our own presents end in XFlush, which reads what came meanwhile into
    // Xlib's queue: asking the queue needs no read of its own, nor a pump.
    w.pumpAfterPresent = false;
    w.lastLookNs = now;
    return XEventsQueued(xpath.display, QueuedAlready) > 0;
  }
  if (w.pumpAfterPresent) return true;
  if (!w.sleepOnFd && now - w.lastLookNs < kLookNs) return false;
  w.sleepOnFd = false;
  w.lastLookNs = now;
  pollfd entry{w.fd, POLLIN, 0};
  const timespec zero{};
  return ppoll(&entry, 1, &zero, nullptr) > 0;
}

void windowPump() {
  if (windowState.window == nullptr || windowState.lost) return;
  endNoticeIfDue();
  if (!eventsMayWait()) return;
  windowState.pumpAfterPresent = false;
  SDL_Event event;
  while (!windowState.lost && SDL_PollEvent(&event) != 0) {
    const uint8_t echo = windowState.keypadEcho;
    windowState.keypadEcho = 0;
    switch (event.type) {
      case SDL_QUIT:
        detail::requestBreak();
        break;
      case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_CLOSE) detail::requestBreak();
        if (event.window.event == SDL_WINDOWEVENT_EXPOSED ||
            event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
            event.window.event == SDL_WINDOWEVENT_SHOWN) {
          windowState.needsFrame = true;
        }
        break;
      case SDL_KEYDOWN:
        keyDown(event.key);
        break;
      case SDL_TEXTINPUT:
        if (echo == 0 || event.text.text[0] != echo || event.text.text[1] != '\0') {
          pushText(event.text.text);
        }
        break;
      default:
        break;
    }
  }
}

namespace {

void windowSetTitle(const char* text) {
  if (text != title) std::snprintf(title, sizeof title, "%s", text);
  // A notice keeps the title until it ends; the new title follows it then.
  if (windowState.window != nullptr && !windowState.lost &&
      windowState.noticeEndsNs == detail::kNoDeadline) {
    SDL_SetWindowTitle(windowState.window, title);
  }
}

constexpr DisplayOps kWindowOps{
    .showsMessages = true,
    .showsPlanes = true,
    .takesKeys = true,
    .blinks = true,
    .available = windowAvailable,
    .start = windowStart,
    .finish = windowFinish,
    .present = windowPresent,
    .wantsFrame = windowNeedsFrame,
    .mustRedraw = windowNeedsFrame,
    .busy = nullptr,
    .presentTitle = nullptr,
    .pollFd = windowPollFd,
    .seenQuiet = windowSeenQuiet,
    .pump = windowPump,
    .setTitle = windowSetTitle,
    .wakeNs = windowNoticeEndsNs,
};

}  // namespace
}  // namespace display
}  // namespace machine

extern "C" __attribute__((visibility("default"))) const machine::display::DisplayOps*
pc98playWindowDisplay() {
  return &machine::display::kWindowOps;
}
