// An in-process player on the virtual clock with the note pool and the
// kaleidoscope at their program-start state, and helpers that read the planes.
#pragma once

#include "machine/machine.h"
#include "support/capture_fixture.h"
#include "support/display_row.h"
#include "visual/graphics.h"
#include "visual/note_list.h"
#include "visual/visualizer.h"

namespace visual_test {

class VisualFixture : public testsupport::CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    visual::installDecayPass();
    for (common::ChannelState& channel : common::channels) {
      channel.volume = 100;
      channel.expression = 127;
      channel.program = 0;
    }
  }

  // These tests read the pixels.
  void adjust(machine::Config& config) override {
    config.displayDevice = testsupport::displayRow(&testsupport::kPlanesOnly);
  }

  // Tick timer with a decay pass every tick; the first pass after a reset
  // comes at tick 3.
  void startTicks() {
    machine::computeDecayPeriod(16);
    machine::startTickTimer();
    tick_ = 2;
  }
  // Moves the virtual clock on by `count` decay passes.
  void runPasses(int count) {
    tick_ += static_cast<uint32_t>(count);
    machine::waitForTickOrInput(tick_);
  }

  uint32_t tick_ = 0;
};

// Colour number of the pixel at (x, y), from the four planes.
inline int colourAt(int x, int y) {
  const int offset = y * 80 + x / 8;
  const int bit = 7 - x % 8;
  int colour = 0;
  for (int plane = 0; plane < 4; ++plane) {
    colour |= ((machine::planes().plane[plane][offset] >> bit) & 1) << plane;
  }
  return colour;
}

// Number of pixels whose colour is not 0.
inline int paintedPixels() {
  int count = 0;
  for (int y = 0; y < 400; ++y) {
    for (int x = 0; x < 640; ++x) count += colourAt(x, y) != 0;
  }
  return count;
}

// With the default sprite (a 3 x 3 block at +2..+4): true when the whole block
// of the sprite at (x, y) has colour `colour`.
inline bool blockHasColour(int x, int y, int colour) {
  for (int dy = 2; dy <= 4; ++dy) {
    for (int dx = 2; dx <= 4; ++dx) {
      if (colourAt(x + dx, y + dy) != colour) return false;
    }
  }
  return true;
}

}  // namespace visual_test
