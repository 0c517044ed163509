// The window's partial frames, drawn by SDL (its offscreen video driver) and
// by the X server (under Xvfb): after every change, the window shows exactly
// the whole image scaled 2x.
#include <SDL.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/displays/devices.h"
#include "host/displays/display.h"
#include "host/host.h"
#include "support/wait.h"
#include "support/xvfb.h"

// Xlib after the rest: its macros (None, Bool, Status) would clash with them.
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace display = machine::display;

struct OffscreenWindow {
  bool started = false;
  OffscreenWindow() {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    char reason[256] = "";
    started = display::windowStart(reason, sizeof reason);
  }
  ~OffscreenWindow() {
    display::windowFinish();
    unsetenv("SDL_VIDEODRIVER");
  }
};

// The window SDL has open in this process: the display's only one.
SDL_Window* openWindow() {
  for (Uint32 id = 1; id < 1000; ++id) {
    if (SDL_Window* window = SDL_GetWindowFromID(id)) return window;
  }
  return nullptr;
}

// True when every pixel of the window's surface is the image's pixel at
// half its coordinates.
bool surfaceShowsDoubled(const std::vector<uint32_t>& image) {
  SDL_Window* window = openWindow();
  SDL_Surface* surface = window != nullptr ? SDL_GetWindowSurface(window) : nullptr;
  if (surface == nullptr || surface->w != 2 * display::kWidth || surface->h != 2 * display::kHeight)
    return false;
  for (int y = 0; y < surface->h; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(
        static_cast<const uint8_t*>(surface->pixels) + y * surface->pitch);
    for (int x = 0; x < surface->w; ++x) {
      if ((row[x] & 0xFFFFFF) != (image[(y / 2) * display::kWidth + x / 2] & 0xFFFFFF))
        return false;
    }
  }
  return true;
}

// Draws a sequence of changes frame by frame; `shows` tells whether the
// window now holds the whole image scaled 2x.
void checkFrames(const std::function<bool(const std::vector<uint32_t>&)>& shows) {
  auto text = std::make_unique<machine::TextMemory>();
  auto planes = std::make_unique<machine::GraphicsPlanes>();
  for (int cell = 0; cell < machine::kTextCells; ++cell) {
    text->chars[cell] = ' ';
    text->attrs[cell] = 0xE1;
  }
  display::ScreenView view{text.get(), planes.get(), {}, true, true, false, false};
  for (int entry = 0; entry < 16; ++entry) {
    view.palette[entry][0] = static_cast<uint8_t>(entry);
    view.palette[entry][1] = static_cast<uint8_t>(15 - entry);
    view.palette[entry][2] = static_cast<uint8_t>(entry * 7 % 16);
  }
  const auto sprite = [&](int plane, int x, int y) {
    for (int line = y; line < y + 7; ++line) {
      planes->plane[plane][line * 80 + x / 8] ^= static_cast<uint8_t>(0xFF >> (x % 8));
      if (x % 8 != 0)
        planes->plane[plane][line * 80 + x / 8 + 1] ^= static_cast<uint8_t>(0xFF << (8 - x % 8));
    }
  };
  const struct {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"the first, whole frame", [] {}},
      {"one sprite", [&] { sprite(0, 13, 12); }},
      {"a run of cells across a line",
       [&] { std::memset(&planes->plane[2][100 * 80 + 3], 0x5A, 40); }},
      {"sprites at the edges", [&] { sprite(1, 0, 0), sprite(3, 632, 393), sprite(2, 636, 200); }},
      {"text over the graphics",
       [&] { text->chars[5 * 80 + 7] = 'A', text->attrs[5 * 80 + 7] = 0x45; }},
      {"reverse text beside a changed plane byte",
       [&] {
         text->chars[5 * 80 + 8] = 'B', text->attrs[5 * 80 + 8] = 0xA5;
         planes->plane[0][80 * 81 + 8] = 0xF0;
       }},
      {"20-line rows", [&] { view.twentyLines = true; }},
      {"a sprite across two 20-line rows", [&] { sprite(3, 300, 36); }},
      {"a sprite erased", [&] { sprite(0, 13, 12); }},
  };
  auto shadow = std::make_unique<display::Shadow>();
  display::DirtyCells dirty{};
  std::vector<uint32_t> image(display::kWidth * display::kHeight);
  for (const auto& step : steps) {
    step.change();
    display::findChanges(view, *shadow, dirty);
    display::windowPresent(view, dirty);
    display::render(view, image.data());
    EXPECT_TRUE(shows(image)) << step.what;
  }
}

TEST(WindowFrames, SdlSurfaceEqualsAWholeFrameAfterEachChange) {
  ASSERT_TRUE(display::loadGlyphs());
  OffscreenWindow window;
  if (!window.started) GTEST_SKIP() << "SDL's offscreen video driver is not available";
  checkFrames(surfaceShowsDoubled);
}

// An Xvfb server of its own, stopped by the destructor.
struct Xvfb {
  pid_t pid = -1;
  std::string name;
  Xvfb() {
    if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) return;
    for (const int number : testsupport::testDisplayNumbers()) {
      if (!name.empty()) break;
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
      struct stat info;
      if (stat(socket.c_str(), &info) == 0) continue;
      const std::string display = ":" + std::to_string(number);
      pid = fork();
      if (pid == 0) {
        execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "1400x900x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
      }
      if (testsupport::waitUntil([&] { return stat(socket.c_str(), &info) == 0; }, 5)) {
        name = display;
      }
    }
  }
  ~Xvfb() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The sizes of the System V shared memory segments this process has attached.
std::vector<long> sharedSegmentSizes() {
  std::vector<long> sizes;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long from = 0, to = 0;
    if (line.find("/SYSV") == std::string::npos) continue;
    if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2) {
      sizes.push_back(static_cast<long>(to - from));
    }
  }
  return sizes;
}

// What the X server shows in the window's top left width x height pixels
// (0x00RRGGBB), once it has taken every request sent; false on failure.
bool serverImage(SDL_Window* window, uint32_t* pixels, int width, int height) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window == nullptr || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE ||
      info.subsystem != SDL_SYSWM_X11)
    return false;
  Display* server = info.info.x11.display;
  XSync(server, False);
  XImage* shown = XGetImage(server, info.info.x11.window, 0, 0, static_cast<unsigned>(width),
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

TEST(LiveWindowFrames, XServerScaledWindowEqualsAWholeFrameAfterEachChange) {
  ASSERT_TRUE(display::loadGlyphs());
  Xvfb server;
  if (server.name.empty()) GTEST_SKIP() << "Xvfb is missing";
  setenv("DISPLAY", server.name.c_str(), 1);
  char reason[256] = "";
  ASSERT_TRUE(display::windowStart(reason, sizeof reason)) << reason;
  // The server scales: the image is shared with it at 640x400, and SDL has
  // no surface of the window's 1280x800 of its own.
  const std::vector<long> segments = sharedSegmentSizes();
  const long imageBytes = 4L * display::kWidth * display::kHeight;
  ASSERT_EQ(std::count(segments.begin(), segments.end(), imageBytes), 1)
      << "the server's scaling is not in use";
  ASSERT_EQ(std::count(segments.begin(), segments.end(), 4 * imageBytes), 0)
      << "the server's scaling is not in use";
  SDL_Window* window = openWindow();
  std::vector<uint32_t> shown(4 * display::kWidth * display::kHeight);
  checkFrames([&](const std::vector<uint32_t>& image) {
    if (!serverImage(window, shown.data(), 2 * display::kWidth, 2 * display::kHeight)) return false;
    for (int y = 0; y < 2 * display::kHeight; ++y) {
      for (int x = 0; x < 2 * display::kWidth; ++x) {
        if ((shown[y * 2 * display::kWidth + x] & 0xFFFFFF) !=
            (image[(y / 2) * display::kWidth + x / 2] & 0xFFFFFF))
          return false;
      }
    }
    return true;
  });
  display::windowFinish();
  unsetenv("DISPLAY");
}

// Keys as SDL delivers them: a key press, then its text when it has one
// (the keypad's digits have text only with NumLock on).
TEST(WindowKeys, KeypadDigitsAndPointAreThemselvesWithNumLockOnOrOff) {
  machine::finishProgram(0);
  {
    OffscreenWindow window;
    if (!window.started) GTEST_SKIP() << "SDL's offscreen video driver is not available";
    const struct {
      SDL_Keycode key;
      const char* text;  // null: no text input
    } presses[] = {
        {SDLK_KP_7, nullptr},      {SDLK_KP_7, "7"}, {SDLK_KP_0, nullptr},
        {SDLK_KP_PERIOD, nullptr}, {SDLK_KP_9, "9"}, {SDLK_KP_PERIOD, "."},
        {SDLK_KP_1, nullptr},      {SDLK_a, "a"},    {SDLK_KP_4, nullptr},
        {SDLK_KP_6, "6"},
    };
    for (const auto& press : presses) {
      SDL_Event down{};
      down.type = SDL_KEYDOWN;
      down.key.state = SDL_PRESSED;
      down.key.keysym.sym = press.key;
      down.key.keysym.mod = press.text != nullptr ? KMOD_NUM : KMOD_NONE;
      ASSERT_EQ(SDL_PushEvent(&down), 1);
      if (press.text == nullptr) continue;
      SDL_Event text{};
      text.type = SDL_TEXTINPUT;
      std::strcpy(text.text.text, press.text);
      ASSERT_EQ(SDL_PushEvent(&text), 1);
    }
    display::windowPump();
    std::string keys;
    for (int16_t key; (key = machine::readKey()) != -1;) keys += static_cast<char>(key);
    EXPECT_EQ(keys, "770.9.1a46");
  }
  machine::finishProgram(0);
}

}  // namespace
