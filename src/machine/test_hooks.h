// The machine's test hooks: calls only the tests (and the busy-loop
// reference of the benchmarks) make, defined beside what they reach into.
#pragma once

#include <cstdint>

namespace machine {

namespace display {
struct DisplayOps;
}

// Puts the whole machine back to its state before prepare() (closes what
// was opened, clears memories and counters).
void resetForTest();
// Tests that read the planes: planesShown() holds with display `none` too.
// Kept through resetForTest().
void showPlanesForTest(bool shown);
// A key that arrives once the clock reaches `atNs`, as if typed then; sleeps
// end for it (the virtual clock jumps to it). Up to 64, in time order.
void scheduleKeyForTest(uint64_t atNs, int16_t code);
// With idle sleeping off, an idle wait loop moves on one tick at a time
// instead of sleeping to its next wake-up, as a loop that makes every pass
// would.
void setIdleSleepForTest(bool allowed);
// The virtual clock, too, sleeps through decay passes to shortly before the
// event and runs them afterwards, as the real clock does. Cleared by
// prepare().
void holdPassesForTest(bool held);

namespace display {

// `ops` stand for a display, shown at once (null: none); reset() ends it.
void useDisplayForTest(const DisplayOps* ops);
// The window's surface (an SDL_Surface), for tests that read what was drawn.
void* windowSurfaceForTest();
// What the X server shows in the window's top left width x height pixels
// (0x00RRGGBB); false without the server's scaling or on failure.
bool windowImageForTest(uint32_t* pixels, int width, int height);

}  // namespace display
}  // namespace machine
