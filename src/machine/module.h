// The backends kept in modules of their own (the synthesizer, the window),
// so that their libraries are mapped only into a process that uses them.
#pragma once

#include <cstddef>

namespace machine::detail {

// The function `entry` of module `file` (such as "pc98play-synth.so"), looked
// for beside the program, then in the program's library folder
// (<program dir>/../lib/pc98play). Null with the loader's reason in `error`
// (it names the library that is missing) when the module cannot be loaded.
// A module stays loaded once loaded.
void* loadModule(const char* file, const char* entry, char* error, std::size_t errorSize);

}  // namespace machine::detail
