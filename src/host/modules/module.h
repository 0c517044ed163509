// The backends kept in modules of their own (the synthesizer, the window),
// so that their libraries are mapped only into a process that uses them.
#pragma once

#include <cstddef>

namespace machine::detail {

// One backend in a module: the module's file (such as "pc98play-synth.so"),
// the name of its entry function, which returns the backend's interface, and
// that function when the backend is linked into the program (a weak symbol:
// null otherwise).
template <typename Interface>
struct ModuleRow {
  const char* file;
  const char* entry;
  const Interface* (*linked)();
};

// The address of function `entry` in module `file`, looked for in the folder
// the modules were installed to (fixed at build time) and, for a build tree,
// beside the program, there only when the file and its folder belong to the
// user or root and nobody else can write them. A module that cannot be loaded
// in one place (not safe, not a module, a library missing, no entry) does not
// stop the search. Null with every place's reason in `error` when none loads.
// A module stays loaded once loaded.
void* loadModule(const char* file, const char* entry, char* error, std::size_t errorSize);

// The interface of the row's backend: linked in, or from its module.
template <typename Interface>
const Interface* moduleInterface(const ModuleRow<Interface>& row, char* error,
                                 std::size_t errorSize) {
  if (row.linked != nullptr) return row.linked();
  void* function = loadModule(row.file, row.entry, error, errorSize);
  using Entry = const Interface* (*)();
  return function != nullptr ? reinterpret_cast<Entry>(function)() : nullptr;
}

}  // namespace machine::detail
