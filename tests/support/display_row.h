// A display of the test's own: a row of the display table that gives the
// test's operations when prepare() chooses it, as a window or a terminal
// gives its own.
#pragma once

#include <cstddef>

#include "host/displays/devices.h"

namespace testsupport {

// A display that draws nothing and shows the planes: the kaleidoscope is
// worked out as for a window, for tests that read the pixels.
inline constexpr machine::display::DisplayOps kPlanesOnly{.showsPlanes = true};

inline const machine::display::DisplayOps* givenDisplayOps = nullptr;
inline bool chooseGivenDisplay(const machine::display::DisplayOps*& ops, char*, std::size_t) {
  ops = givenDisplayOps;
  return true;
}

// The row that gives `ops` when chosen; null: the row of display `none`.
// One row at a time: the last one asked for is the one prepare() chooses.
inline const machine::display::DisplayDevice* displayRow(const machine::display::DisplayOps* ops) {
  static constexpr machine::display::DisplayDevice row{"given", chooseGivenDisplay,
                                                       "the test's own display"};
  if (ops == nullptr) return nullptr;
  givenDisplayOps = ops;
  return &row;
}

}  // namespace testsupport
