// The row `window`: the window is linked in, or loaded from its module the
// first time it is chosen, and only in a graphical session.
#include <cstdio>

#include "host/displays/devices.h"
#include "machine/machine_internal.h"
#include "host/modules/module.h"

// Defined only when the window is linked into the program.
extern "C" const machine::display::DisplayOps* pc98playWindowDisplay() __attribute__((weak));

namespace machine::display {
namespace {

const detail::ModuleRow<DisplayOps> kWindowRow{"pc98play-window.so", "pc98playWindowDisplay",
                                               pc98playWindowDisplay};
char moduleFailure[1024] = "";  // why the last choice found no module to load

}  // namespace

bool chooseWindow(const DisplayOps*& ops, char* error, std::size_t errorSize) {
  if (!graphicalSession()) {
    detail::formatError(error, errorSize,
                        "pc98play: PC98PLAY_DISPLAY=window: no graphical session (DISPLAY and "
                        "WAYLAND_DISPLAY are unset)");
    return false;
  }
  char reason[1024] = "";
  moduleFailure[0] = '\0';
  if (!xServerAnswers(reason, sizeof reason)) {
    detail::formatError(error, errorSize, "pc98play: PC98PLAY_DISPLAY=window: %s", reason);
    return false;
  }
  // SDL's connection cannot be broken off: a break signal ends the process
  // from its handler meanwhile (nothing else is open yet).
  detail::endAtOnceOnBreak(true);
  const DisplayOps* window = detail::moduleInterface(kWindowRow, reason, sizeof reason);
  std::snprintf(moduleFailure, sizeof moduleFailure, "%s", window == nullptr ? reason : "");
  const bool available = window != nullptr && window->available(reason, sizeof reason);
  detail::endAtOnceOnBreak(false);
  if (!available) {
    detail::formatError(error, errorSize, "pc98play: PC98PLAY_DISPLAY=window: %s", reason);
    return false;
  }
  loadGlyphs();
  ops = window;
  return true;
}

const char* windowModuleFailure() {
  return moduleFailure[0] != '\0' ? moduleFailure : nullptr;
}

}  // namespace machine::display
