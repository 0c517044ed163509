// The window display: the emulated screen in an SDL2 window at 2x, scaled
// with its aspect kept; its keys join the terminal's key queue.
#include <SDL.h>
#include <SDL_image.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "machine/display_devices.h"
#include "machine/machine_internal.h"

namespace machine {
namespace display {
namespace {

// Shows the emulated screen in an SDL window and turns the window's events into queued keys, break
// requests and redraw requests. Starting builds the window, renderer and texture in that order,
// each resting on the one before. Presenting renders into a pixel buffer, uploads it to the
// texture and lets SDL scale it. The pump handles events and merely flags that a frame is needed;
// it draws nothing to the window itself. All of this shares one static state, and the screenshot
// borrows its pixel buffer.
constexpr uint8_t kMessageAttribute = 0xE1;  // white, visible
// Counted from 0, so the row exists in both the 20-row and the 25-row text screen.
constexpr int kMessageRow = 18;

struct WindowState {
  bool videoStarted = false;
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  // The X11 connection's socket, or -1 where there is none to watch; the pump then asks SDL each
  // time.
  int fd = -1;
  bool needsFrame = false;
  bool pumpAfterPresent = true;
  // Scratch space: presenting and screenshots each render a full picture into it before reading
  // it.
  uint32_t pixels[kWidth * kHeight];
};
WindowState windowState;
char title[256] = "pc98play";

void requestBreak() {
  raise(SIGINT);  // the same path as Ctrl-C in a terminal
}

// Writes into the machine's own text memory, so the message is drawn like any other text and
// replaces what those cells held. Text past the last column is cut off.
void putMessage(const char* message) {
  TextMemory& memory = text();
  for (int i = 0; message[i] != '\0' && i < kTextColumns; ++i) {
    const int cell = kMessageRow * kTextColumns + i;
    memory.chars[cell] = static_cast<uint8_t>(message[i]);
    memory.attrs[cell] = kMessageAttribute;
  }
  screenChanged();
}

void saveScreenshot() {
  char name[32] = "";
  for (int number = 1; number <= 999; ++number) {
    std::snprintf(name, sizeof name, "pc98play-%03d.png", number);
    if (access(name, F_OK) != 0) break;
  }
  ScreenView view = currentView();
  // Blinking text is kept in the picture whichever half of the blink it is taken in.
  view.blinkHidden = false;
  render(view, windowState.pixels);
  // The surface wraps the pixel buffer without copying it, so freeing the surface leaves the
  // buffer alone.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
      windowState.pixels, kWidth, kHeight, 32, kWidth * 4, SDL_PIXELFORMAT_RGB888);
  const bool saved = surface != nullptr && IMG_SavePNG(surface, name) == 0;
  if (surface != nullptr) SDL_FreeSurface(surface);
  char message[64];
  std::snprintf(message, sizeof message, saved ? "screenshot %s" : "screenshot failed: %s", name);
  // Put up after the picture was rendered, so the message is not in its own screenshot.
  putMessage(message);
}

// Printable keys arrive as text: ASCII, the yen sign and halfwidth katakana.
void pushText(const char* utf8) {
  // Decodes UTF-8 by hand: the lead byte gives the length, and each further byte adds six bits. EF
  // BD B1 becomes 0xFF71, which is queued as 0xA1 + 0x10 = 0xB1.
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
      // A broken sequence drops the rest of the text. The closing zero fails this test too, so a
      // cut-off sequence is not read past its end.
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

// Handles just the keys that are not taken from text input; printable ones are left to pushText,
// or they would be queued twice.
void keyDown(const SDL_KeyboardEvent& key) {
  const SDL_Keycode code = key.keysym.sym;
  const bool control = (key.keysym.mod & KMOD_CTRL) != 0;
  if (control && code == SDLK_c) {
    requestBreak();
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
    case SDLK_F12:
      // Holding the key down takes one screenshot, not one for each repeat.
      if (key.repeat == 0) saveScreenshot();
      break;
    default:
      break;
  }
}

}  // namespace

bool windowAvailable(char* reason, std::size_t reasonSize) {
  if (windowState.videoStarted) return true;
  // Must come before the video starts, as SDL decides about its signal handlers while
  // initialising.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");  // break requests are ours
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    std::snprintf(reason, reasonSize, "%s", SDL_GetError());
    return false;
  }
  // Makes later calls return at once, and tells windowFinish that there is a subsystem to shut
  // down.
  windowState.videoStarted = true;
  return true;
}

bool windowStart(char* reason, std::size_t reasonSize) {
  if (windowState.window != nullptr) return true;
  if (!windowAvailable(reason, reasonSize)) return false;
  windowState.window = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                        kWidth * 2, kHeight * 2, SDL_WINDOW_RESIZABLE);
  if (windowState.window != nullptr) {
    windowState.renderer = SDL_CreateRenderer(windowState.window, -1, 0);
  }
  if (windowState.renderer != nullptr) {
    SDL_RenderSetLogicalSize(windowState.renderer, kWidth, kHeight);  // letterboxed
    windowState.texture = SDL_CreateTexture(windowState.renderer, SDL_PIXELFORMAT_RGB888,
                                            SDL_TEXTUREACCESS_STREAMING, kWidth, kHeight);
  }
  // One test covers all three steps, since a failed window or renderer leaves the texture null.
  // The reason is copied before the clean-up, whose SDL calls could replace it.
  if (windowState.texture == nullptr) {
    std::snprintf(reason, reasonSize, "%s", SDL_GetError());
    windowFinish();
    return false;
  }
  SDL_StartTextInput();
  SDL_SysWMinfo info;
  // SDL reads the caller's version from this structure, so it has to be filled in before the
  // query.
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(windowState.window, &info) == SDL_TRUE &&
      info.subsystem == SDL_SYSWM_X11) {
    windowState.fd = ConnectionNumber(info.info.x11.display);
  }
  windowState.needsFrame = true;
  return true;
}

// Also clears up a half-finished start: what was not made is skipped, and the cleared pointers let
// windowStart run again.
void windowFinish() {
  if (windowState.texture != nullptr) SDL_DestroyTexture(windowState.texture);
  if (windowState.renderer != nullptr) SDL_DestroyRenderer(windowState.renderer);
  if (windowState.window != nullptr) SDL_DestroyWindow(windowState.window);
  windowState.texture = nullptr;
  windowState.renderer = nullptr;
  windowState.window = nullptr;
  windowState.fd = -1;
  if (windowState.videoStarted) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  windowState.videoStarted = false;
}

void windowPresent(const ScreenView& view) {
  if (windowState.texture == nullptr) return;
  render(view, windowState.pixels);
  SDL_UpdateTexture(windowState.texture, nullptr, windowState.pixels, kWidth * 4);
  // The clear paints the bars around the letterboxed picture black.
  SDL_SetRenderDrawColor(windowState.renderer, 0, 0, 0, 255);
  SDL_RenderClear(windowState.renderer);
  SDL_RenderCopy(windowState.renderer, windowState.texture, nullptr, nullptr);
  SDL_RenderPresent(windowState.renderer);
  windowState.needsFrame = false;
  windowState.pumpAfterPresent = true;
}

bool windowNeedsFrame() {
  return windowState.needsFrame;
}

int windowPollFd() {
  return windowState.fd;
}

// Xlib may queue events while it waits for a reply during a present; the
// connection is not readable then, so the first pump after one always runs.
bool eventsMayWait() {
  // Without a socket there is nothing to test, so SDL has to be asked.
  if (windowState.fd < 0 || windowState.pumpAfterPresent) return true;
  pollfd entry{windowState.fd, POLLIN, 0};
  // A zero timeout makes this a check that returns at once rather than a wait.
  const timespec zero{};
  return ppoll(&entry, 1, &zero, nullptr) > 0;
}

void windowPump() {
  if (windowState.window == nullptr || !eventsMayWait()) return;
  windowState.pumpAfterPresent = false;
  SDL_Event event;
  // Empties the queue: events already read from the socket would not make it readable again.
  while (SDL_PollEvent(&event) != 0) {
    switch (event.type) {
      case SDL_QUIT:
        requestBreak();
        break;
      case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_CLOSE) requestBreak();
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
        pushText(event.text.text);
        break;
      default:
        break;
    }
  }
}

}  // namespace display

void setWindowTitle(const char* text) {
  // The copy is kept even with no window open, and windowStart gives it to the window it creates.
  std::snprintf(display::title, sizeof display::title, "%s", text);
  if (display::windowState.window != nullptr) SDL_SetWindowTitle(display::windowState.window, text);
}

}  // namespace machine
