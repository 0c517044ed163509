// The entry, the file loop, the argument list and the traps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace driver {

inline constexpr int kMaxOptions = 9;
inline constexpr const char* kBanner = "PC-9801 MIDI player v0.91";

// Where the name texts come from: malloc unless told (a caller that must see
// memory run out gives its own).
using TextAllocator = void* (*)(std::size_t);

enum class RepeatMode : uint8_t { Off, One, All };

// Turns the command line into the list of files: argv[0] becomes the bare
// program name, options (arguments beginning with "-") go to `options`, the
// first 9 of them; after an argument "--" (itself set aside) every argument
// is a name. A pattern ("*" and "?" in its base name) gives its regular,
// non-hidden files in byte order of their names; a directory gives the MIDI
// files under it, recursively, in byte order of their paths; any other
// argument, or one that stands for nothing, is passed on as typed. Every name
// is a heap text kept for the run, and the vector holds as many as memory
// does. False, with its line on standard error, when memory runs out (the
// program then ends with status 1).
bool exargs(int& argc, char**& argv, char**& options, TextAllocator allocate = std::malloc);
// A heap copy of a name for the whole run, taken as exargs takes its names;
// null, with the same line, when memory runs out.
char* copyNameText(const char* text, TextAllocator allocate = std::malloc);

// From now on a break request restores the machine and ends the program.
void installTraps();
// Stops the tick timer, sends the reset messages, restores the screen and
// ends the play as broken off (status 130).
[[noreturn]] void breakTrap();

// Plays the files argv[1..argc-1] in the order the outcomes choose.
// `typed` holds the names as typed (opened), `argv` is upper-cased in place.
// With `repeat` One a song that played to its end plays again; with All the
// list goes on from its first file whenever the next position would pass
// its end. Each pass of a repeat lasts at least a second of the clock.
void runFileLoop(int argc, char** argv, char** typed, RepeatMode repeat = RepeatMode::Off);

// The executable's full path into common::programPath; entry 0 of the
// arguments as typed when the system cannot tell it (copied: the expansion
// shortens that entry). False, with its line, when memory runs out.
bool copyProgramPath(const char* argv0);

}  // namespace driver
