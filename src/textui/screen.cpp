#include "textui/screen.h"

#include "common/common.h"
#include "interaction/wait_loop.h"
#include "machine/machine.h"
#include "textui/text_panels.h"
#include "visual/graphics.h"

namespace textui {

namespace {
SavedConsoleState saved = {};
constexpr int kFunctionKeyCell = 0x0F08 / 2;  // row 24, column 4
}  // namespace

SavedConsoleState readConsoleState() {
  return {machine::readCrtMode(),
          static_cast<uint8_t>(machine::text().attrs[kFunctionKeyCell] & 0xFF)};
}

void showTextLayer() {
  machine::showTextLayer();
}
void hideTextLayer() {
  machine::hideTextLayer();
}
void startGraphics() {
  machine::startGraphics();
}

void setupScreen() {
  saved = readConsoleState();
  machine::consoleWrite("\x1b[2J\x1b[>1h\x1b[>3h\x1b[>5h");
  forgetFileRows();
  hideTextLayer();
  startGraphics();
  visual::clearPlanes();
}

void restoreScreen() {
  visual::setPaletteEntry(0, 0x0000);
  visual::clearPlanes();
  machine::consoleWrite("\x1b[>5l");
  // SIGTERM or SIGHUP asked for the end: nobody is to be waited for.
  if ((common::playerFlags & common::kFlagMessageOnScreen) != 0 && !machine::endRequested()) {
    showTextLayer();
    machine::consoleWrite("\x1b[20;1Hhit [return]");
    // Only Return ends the wait; when no key can ever come it is not waited for.
    // A break request runs the break trap from inside waitForInput.
    if (interaction::pollKey() != 0x0D && machine::keysCanCome()) {
      machine::announceMessage("hit [return]");
      while (interaction::pollKey() != 0x0D && machine::keysCanCome()) machine::waitForInput();
    }
  }
  if ((saved.functionKeyAttribute & 0x04) != 0) machine::consoleWrite("\x1b[>1l");
  if ((saved.crtMode & 0x01) == 0) machine::consoleWrite("\x1b[>3l");
  machine::consoleWrite("\x1b[2J");
  showTextLayer();
}

}  // namespace textui
