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
// The steps from the cursor on that would not draw, erase or change the
// trail, up to the pool's end, at once: takes their idle visits, moves the
// cursor past them (to 0 at the end: the sweep wrapped) and returns how many
// were taken, 0 when the step at the cursor would change something.
int quietRun(int16_t entryCount);
int16_t visualCursor();

// The note pool, the trail ring, its length and the cursor as at program
// start, so that a play that follows another in the process starts as the
// first one did.
void resetVisualState();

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

}  // namespace visual
