// The kaleidoscope drawn while a song plays.
#pragma once

#include <cstdint>

namespace visual {

// One visit of the note pool; true when the visual cursor wrapped to 0.
bool visualStep(int16_t entryCount);
void setTrailLength(int16_t length);
int16_t trailLength();
// Erases every point of the current trail.
void eraseTrail();

}  // namespace visual
