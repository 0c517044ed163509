// The kaleidoscope drawn while a song plays.
#pragma once

#include <cstdint>

namespace visual {

inline constexpr int kTrailCapacity = 1500;

struct TrailPoint {
  int16_t x;  // offsets from the centre, before mirroring
  int16_t y;
};

// One visit of the note pool; true when the visual cursor wrapped to 0.
// `entryCount` is the active-note count when the current wait began.
bool visualStep(int16_t entryCount);
// True when the last visualStep drew, erased or changed the trail length.
bool visualStepChanged();
// A whole sweep from cursor 0 at once, when none of its steps would draw,
// erase or change the trail: takes its idle visits and returns its length
// in steps (the cursor is back at 0). Otherwise does nothing and returns 0.
int quietSweep(int16_t entryCount);
int16_t visualCursor();

void setTrailLength(int16_t length);
int16_t trailLength();
// Draws the point at its eight mirror positions and appends it to the trail.
void plotTrailPoint(int16_t u, int16_t v, int colour);
// Erases the point trail-length places before the write position.
void eraseOldestTrailPoint();
// Erases every point of the current trail.
void eraseTrail();

// Read-only views for tests and benchmarks.
const TrailPoint* trailRing();
int16_t trailWritePosition();
// Trail, cursor and ring back to program start (tests).
void resetVisualizerForTest();

}  // namespace visual
