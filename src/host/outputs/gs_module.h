// The GS sound module's messages that FluidSynth does not act on itself:
// master volume (GS and GM), master tune and key shift, the parts' level,
// pan and key shift, and the GS NRPNs (vibrato, filter, envelope, and the
// drum instruments' pitch, level, pan and sends), applied through
// FluidSynth's own controls and undone by a GS, GM or system reset.
// Everything here runs where the synthesizer's events are applied.
#pragma once

#include <fluidsynth.h>

namespace machine::detail::gs {

// The module at power-on: every parameter at its default, `gain` the
// synthesizer's gain at full master volume.
void start(fluid_synth_t* synth, float gain);

// A whole system exclusive (F0 and F7 left out, 7-bit bytes), after
// FluidSynth has taken it. True when it resets the module.
bool sysex(fluid_synth_t* synth, const char* data, int length);

// A system reset (FFh): the module's defaults again.
void reset(fluid_synth_t* synth);

// A control change, after FluidSynth has taken it: the NRPNs are followed
// here.
void control(fluid_synth_t* synth, int channel, int number, int value);

// A note on, played here: a drum instrument's own settings go to the voices
// it starts.
void noteOn(fluid_synth_t* synth, int channel, int key, int velocity);

// The sysex a reset is: GS reset or mode set, GM or GM2 System On, XG System On.
bool isModuleReset(const char* data, int length);

}  // namespace machine::detail::gs
