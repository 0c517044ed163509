// The record of sounding notes that feeds the kaleidoscope.
#pragma once

#include <cstdint>

namespace visual {

void initNotePool();
void noteOn(int channel, uint8_t note, uint8_t velocity);
void noteOff(int channel, uint8_t note);
// Run by the tick timer every decay period.
void decayPass();
int16_t activeNoteCount();

}  // namespace visual
