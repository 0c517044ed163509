// Taking over the screen at start and giving it back at the end.
#pragma once

#include <cstdint>

namespace textui {

struct SavedConsoleState {
  uint8_t crtMode;               // bit 0: the console was in 20-line mode
  uint8_t functionKeyAttribute;  // bit 2: the function-key row was on
};

SavedConsoleState readConsoleState();
void setupScreen();
// Waits for Return first when an error message is on screen, unless the
// program was asked to end (SIGTERM, SIGHUP).
void restoreScreen();
void showTextLayer();
void hideTextLayer();
void startGraphics();

}  // namespace textui
