#include "visual/note_list.h"

namespace visual {

// The note records come with the kaleidoscope; until then no note is kept.
void initNotePool() {}
void noteOn(int, uint8_t, uint8_t) {}
void noteOff(int, uint8_t) {}
void decayPass() {}
int16_t activeNoteCount() {
  return 0;
}

}  // namespace visual
