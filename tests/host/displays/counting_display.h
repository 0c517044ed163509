// A display that only counts its frames: every other operation is left out.
#pragma once

#include <cstdint>

#include "host/displays/devices.h"

namespace counting_display {

// Counts presented frames, so a test can compare the counter before and after moving its clock.
// The millisecond constant turns case values into clock nanoseconds.
inline constexpr uint64_t kMs = 1'000'000;
// Inline, so the sources of one program that include this header share one counter; tests compare
// differences or reset it.
inline int presents = 0;
inline void present(const machine::display::ScreenView&, const machine::display::DirtyCells&) {
  ++presents;
}

inline constexpr machine::display::DisplayOps kFake{.showsMessages = true,
                                                    .showsPlanes = true,
                                                    .takesKeys = false,
                                                    .blinks = false,
                                                    .available = nullptr,
                                                    .start = nullptr,
                                                    .finish = nullptr,
                                                    .present = present};

}  // namespace counting_display
