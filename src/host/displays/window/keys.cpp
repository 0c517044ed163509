// The window's events: its keys into the key queue, break requests, and
// the frames that a resize or an uncovering needs.
#include <poll.h>

#include "host/displays/window/window.h"

namespace machine::display::windowing {

namespace {
constexpr uint64_t kLookNs = 2'000'000;  // how often the connection is looked at between sleeps
}  // namespace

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

}  // namespace machine::display::windowing

namespace machine::display {

using namespace windowing;

int windowPollFd() {
  if (windowState.lost) return -1;
  windowState.sleepOnFd = true;  // asked by a sleep that wakes when events come
  return windowState.fd;
}

void windowSeenQuiet(uint64_t now) {
  windowState.sleepOnFd = false;
  windowState.lastLookNs = now;
}

namespace {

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

}  // namespace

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
}  // namespace machine::display
