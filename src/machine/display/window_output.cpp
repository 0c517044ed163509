// The row `window`: the window is linked in, or loaded from its module the
// first time it is chosen, and only in a graphical session.
#include "machine/display/devices.h"
#include "machine/machine_internal.h"
#include "machine/module.h"

// Defined only when the window is linked into the program.
extern "C" const machine::display::DisplayOps* pc98playWindowDisplay() __attribute__((weak));

namespace machine::display {
namespace {

const DisplayOps* windowModule(char* reason, std::size_t reasonSize) {
  static const DisplayOps* module = nullptr;
  if (module != nullptr) return module;
  if (pc98playWindowDisplay != nullptr) {
    module = pc98playWindowDisplay();
    return module;
  }
  using Entry = const DisplayOps* (*)();
  void* entry =
      detail::loadModule("pc98play-window.so", "pc98playWindowDisplay", reason, reasonSize);
  if (entry != nullptr) module = reinterpret_cast<Entry>(entry)();
  return module;
}

}  // namespace

bool chooseWindow(const DisplayOps*& ops, char* error, std::size_t errorSize) {
  if (!graphicalSession()) {
    detail::formatError(error, errorSize,
                        "pc98play: PC98PLAY_DISPLAY=window: no graphical session (DISPLAY and "
                        "WAYLAND_DISPLAY are unset)");
    return false;
  }
  char reason[512] = "";
  if (!xServerAnswers(reason, sizeof reason)) {
    detail::formatError(error, errorSize, "pc98play: PC98PLAY_DISPLAY=window: %s", reason);
    return false;
  }
  // SDL's connection cannot be broken off: a break signal ends the process
  // from its handler meanwhile (nothing else is open yet).
  detail::endAtOnceOnBreak(true);
  const DisplayOps* window = windowModule(reason, sizeof reason);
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

}  // namespace machine::display
