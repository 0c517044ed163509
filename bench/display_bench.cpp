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

#include "machine/display.h"
#include "machine/display_devices.h"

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

template <typename Frame>
void measure(const char* name, int frames, Frame frame) {
  frame(0);  // warm
  const double start = secondsNow();
  for (int i = 0; i < frames; ++i) frame(i);
  std::printf("%s %.1f\n", name, (secondsNow() - start) / frames * 1e6);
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
    // Two cells change, as the numbers do; only their rows are built again.
    static bool changed[kHeight];
    std::memset(changed, 0, sizeof changed);
    for (int cell : {(i * 7) % 1600, (i * 13) % 1600}) {
      text.chars[cell] ^= 1;
      for (int line = cell / 80 * 20; line < cell / 80 * 20 + 20; ++line) changed[line] = true;
    }
    buildCells(view, after, changed);
    TermPen pen;
    const std::size_t n = diffCells(before, after, 80, 20, true, false, pen, out, sizeof out);
    std::memcpy(before, after, sizeof before);
    if (write(devNull, out, n) < 0) std::exit(1);
  });

  char reason[256] = "";
  if (std::getenv("DISPLAY") != nullptr && windowStart(reason, sizeof reason)) {
    measure("window_present", 200, [&](int i) {
      text.chars[i % 1600] ^= 1;
      static bool all[kHeight];
      for (bool& line : all) line = true;
      windowPresent(view, all);
      windowPump();
    });
    windowFinish();
  } else {
    std::printf("window_present -1\n");
  }
  return 0;
}
