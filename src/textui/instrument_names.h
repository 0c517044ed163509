// General MIDI program names and GS drum-set names, by program number.
#pragma once

namespace textui {

extern const char* const gmProgramNames[128];
// Null where the drum set has no name.
extern const char* const drumSetNames[128];

}  // namespace textui
