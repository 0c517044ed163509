#include "visual/visualizer.h"

namespace visual {

namespace {
int16_t trail = 0;
}

// Drawing comes with the kaleidoscope; the trail length is already kept.
bool visualStep(int16_t) {
  return false;
}
void setTrailLength(int16_t length) {
  trail = length;
}
int16_t trailLength() {
  return trail;
}
void eraseTrail() {}

}  // namespace visual
