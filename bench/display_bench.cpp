// Time of one display frame: the renderer, the window's present (needs
// DISPLAY), and the terminal's cells, differ and write.
// Built and run by bench/display.py; prints one "name microseconds" per line.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/displays/display.h"
#include "host/displays/devices.h"

namespace {

double secondsNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A busy screen: every cell a character, sprites scattered over the planes.
void fillScreen(machine::TextMemory& text, machine::GraphicsPlanes& planes, unsigned seed) {
  for (int cell = 0; cell < machine::kTextCells; ++cell) {
    text.chars[cell] = static_cast<uint16_t>(0x21 + (cell + seed) % 90);
    text.attrs[cell] = (cell % 3 == 0) ? 0xE1 : 0x81;
  }
  for (int p = 0; p < 4; ++p) {
    for (int offset = 0; offset < machine::kPlaneBytes; ++offset) {
      seed = seed * 1103515245u + 12345u;
      planes.plane[p][offset] = (seed >> 16) % 5 == 0 ? static_cast<uint8_t>(seed >> 8) : 0;
    }
  }
}

double cpuSecondsNow() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Prints the wall time of one frame, and its CPU time as "NAME_cpu".
template <typename Frame>
void measure(const char* name, int frames, Frame frame) {
  frame(0);  // warm
  const double start = secondsNow();
  const double cpuStart = cpuSecondsNow();
  for (int i = 0; i < frames; ++i) frame(i);
  std::printf("%s %.1f\n", name, (secondsNow() - start) / frames * 1e6);
  std::printf("%s_cpu %.1f\n", name, (cpuSecondsNow() - cpuStart) / frames * 1e6);
}

}  // namespace

int main() {
  using namespace machine::display;
  static machine::TextMemory text;
  static machine::GraphicsPlanes planes;
  fillScreen(text, planes, 1);
  ScreenView view{&text, &planes, {}, true, true, true, false};
  for (int i = 0; i < 16; ++i) {
    view.palette[i][0] = static_cast<uint8_t>(i);
    view.palette[i][1] = static_cast<uint8_t>(15 - i);
    view.palette[i][2] = static_cast<uint8_t>(i / 2);
  }
  loadGlyphs();
  static std::vector<uint32_t> pixels(kWidth * kHeight);
  measure("render", 300, [&](int) { render(view, pixels.data()); });

  // The terminal: a full frame, and a typical one where a few cells change.
  static TermCell before[80 * kMaxRows], after[80 * kMaxRows];
  static char out[400000];
  const int devNull = open("/dev/null", O_WRONLY);
  measure("terminal_full", 300, [&](int) {
    buildCells(view, after);
    TermPen pen;
    const std::size_t n = diffCells(before, after, 80, 20, true, true, pen, out, sizeof out);
    if (write(devNull, out, n) < 0) std::exit(1);
  });
  measure("terminal_changed", 300, [&](int i) {
    // Two cells change, as the numbers do; only they are built again.
    static DirtyCells dirty;
    std::memset(&dirty, 0, sizeof dirty);
    for (int cell : {(i * 7) % 1600, (i * 13) % 1600}) {
      text.chars[cell] ^= 1;
      dirty.cell[cell / 80][cell % 80] = 1;
      ++dirty.count;
    }
    buildCells(view, after, &dirty);
    TermPen pen;
    const std::size_t n = diffCells(before, after, 80, 20, true, false, pen, out, sizeof out);
    std::memcpy(before, after, sizeof before);
    if (write(devNull, out, n) < 0) std::exit(1);
  });

  // A kaleidoscope frame: 40 sprites of 8x7 pixels move, then the comparison
  // finds the cells under them.
  static Shadow shadow;
  static DirtyCells dirty;
  findChanges(view, shadow, dirty);
  const auto place = [&](int step) {  // drawn by XOR: placed twice is erased
    for (int sprite = 0; sprite < 40; ++sprite) {
      const int x = (sprite * 97 + step * 3) % 632;
      const int y = (sprite * 53 + step * 5) % 393;
      for (int line = 0; line < 7; ++line) {
        const int offset = (y + line) * 80 + x / 8;
        planes.plane[sprite % 4][offset] ^= static_cast<uint8_t>(0x7E >> (x % 8));
        planes.plane[sprite % 4][offset + 1] ^= static_cast<uint8_t>(0x7E << (8 - x % 8));
      }
    }
  };
  static int step = 0;
  place(step);
  const auto moveSprites = [&](int) {
    place(step);
    place(++step);
  };
  measure("find_changes", 300, [&](int i) {
    moveSprites(i);
    findChanges(view, shadow, dirty);
  });
  std::printf("sprite_cells %d\n", dirty.count);

  char reason[256] = "";
  if (std::getenv("DISPLAY") != nullptr && windowStart(reason, sizeof reason)) {
    static DirtyCells all;
    all.all = true;
    measure("window_present", 200, [&](int i) {
      text.chars[i % 1600] ^= 1;
      windowPresent(view, all);
      windowPump();
    });
    measure("window_sprites", 300, [&](int i) {
      moveSprites(i);
      findChanges(view, shadow, dirty);
      windowPresent(view, dirty);
      windowPump();
    });
    windowFinish();
  } else {
    std::printf("window_present -1\nwindow_sprites -1\n");
  }
  return 0;
}
