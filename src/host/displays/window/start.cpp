// The window display: the emulated screen in an SDL2 window at 2x, scaled
// with its aspect kept (letterboxed), changed lines only: on X11 the server
// scales the image (x11.cpp), elsewhere it is drawn straight into SDL's
// window surface (scale.cpp). Its keys join the terminal's key queue
// (keys.cpp). This file starts and ends SDL's video and the window, and
// holds the display's row. Built as the module pc98play-window.so unless
// linked into the program.
#include <SDL_syswm.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/displays/window/window.h"

namespace machine::display::windowing {

WindowState windowState;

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

}  // namespace machine::display::windowing

namespace machine::display {

using namespace windowing;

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

bool windowNeedsFrame() {
  return windowState.needsFrame;
}

uint64_t windowNoticeEndsNs() {
  return windowState.noticeEndsNs;
}

namespace {

void windowSetTitle(const char* text) {
  windowing::setTitle(text);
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
}  // namespace machine::display

extern "C" __attribute__((visibility("default"))) const machine::display::DisplayOps*
pc98playWindowDisplay() {
  return &machine::display::kWindowOps;
}
