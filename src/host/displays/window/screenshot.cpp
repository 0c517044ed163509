// F12: the emulated screen as a PNG file, named in the window's title.
#include <unistd.h>

#include <cstdio>

#include "host/displays/window/window.h"

namespace machine::display::windowing {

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

}  // namespace machine::display::windowing
