// Argument expansion: options set aside, wildcard patterns looked up in their
// directory, directories standing for the MIDI files under them, every file
// name a heap text of its own kept for the whole run.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/common.h"
#include "driver/driver.h"
#include "machine/machine.h"

namespace driver {

namespace {

// The new vector: entry 0, the names, a null entry; grown as names come.
char** newArgv = nullptr;
std::size_t newArgvCapacity = 0;
char* optionList[kMaxOptions + 1];

// Memory ran out: unwinds the walk to exargs(), which returns it as failure.
struct NoMemory {};

[[noreturn]] void outOfMemory() {
  throw NoMemory{};
}

void reportNoMemory() {
  std::fputs("exargs(): Not enough memory\n", stderr);
}

char foldAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// "*" matches any run of bytes, "?" exactly one; other bytes match without
// regard to ASCII case.
bool matches(const char* pattern, const char* name) {
  const char* starPattern = nullptr;  // just after the last "*" seen
  const char* starName = nullptr;     // where that "*" started matching
  while (*name != '\0') {
    if (*pattern == '*') {
      starPattern = ++pattern;
      starName = name;
    } else if (*pattern != '\0' && (*pattern == '?' || foldAscii(*pattern) == foldAscii(*name))) {
      ++pattern;
      ++name;
    } else if (starPattern != nullptr) {
      pattern = starPattern;  // let the last "*" take one byte more
      name = ++starName;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

// Makes room for entry `index` of the new vector and a null entry after it.
void reserveEntry(std::size_t index) {
  if (index + 1 < newArgvCapacity) return;
  std::size_t grown = newArgvCapacity < 64 ? 64 : newArgvCapacity;
  while (grown <= index + 1) {
    if (grown > SIZE_MAX / (2 * sizeof(char*))) outOfMemory();
    grown *= 2;
  }
  auto* larger = static_cast<char**>(std::realloc(newArgv, grown * sizeof(char*)));
  if (larger == nullptr) outOfMemory();
  newArgv = larger;
  newArgvCapacity = grown;
}

// The names taken so far, and where their texts come from.
struct Names {
  int count;
  TextAllocator allocate;
};

// Adds prefix + candidate as the next name of the new vector.
void addName(Names& names, const char* prefix, std::size_t prefixLength, const char* candidate) {
  const std::size_t candidateLength = std::strlen(candidate);
  auto* text = static_cast<char*>(names.allocate(prefixLength + candidateLength + 1));
  if (text == nullptr) outOfMemory();
  int& count = names.count;
  if (count == INT_MAX - 1) outOfMemory();  // the count and its vector's end must fit an int
  reserveEntry(static_cast<std::size_t>(++count));
  std::memcpy(text, prefix, prefixLength);
  std::memcpy(text + prefixLength, candidate, candidateLength + 1);
  newArgv[count] = text;
}

bool endsWithFolded(const char* name, std::size_t length, const char* suffix) {
  const std::size_t suffixLength = std::strlen(suffix);
  if (length < suffixLength) return false;
  for (std::size_t i = 0; i < suffixLength; ++i) {
    if (foldAscii(name[length - suffixLength + i]) != foldAscii(suffix[i])) return false;
  }
  return true;
}

bool isMidiFileName(const char* name) {
  const std::size_t length = std::strlen(name);
  for (const char* suffix : {".mid", ".midi", ".kar", ".rmi", ".smf"}) {
    if (endsWithFolded(name, length, suffix)) return true;
  }
  return false;
}

// One level of a directory walk: the directory's path with its "/".
struct Walk {
  Names* names;
  const char* prefix;
  std::size_t prefixLength;
};

bool addMidiFilesUnder(Names& names, const char* directory);

// One line on standard error for a folder of a walk that cannot be read,
// its control bytes made harmless; the walk goes on without it.
void reportUnreadable(const char* path, int error) {
  std::fputs("pc98play: ", stderr);
  for (const char* p = path; *p != '\0'; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    std::fputc(byte < 0x20 || byte == 0x7F ? '?' : byte, stderr);
  }
  std::fprintf(stderr, ": Can't read directory: %s\n", std::strerror(error));
}

void visitWalkEntry(void* context, const char* name, machine::EntryKind kind) {
  const auto& walk = *static_cast<const Walk*>(context);
  if (kind == machine::EntryKind::File) {
    if (isMidiFileName(name)) addName(*walk.names, walk.prefix, walk.prefixLength, name);
    return;
  }
  if (kind != machine::EntryKind::Directory) return;
  const std::size_t nameLength = std::strlen(name);
  auto* path = static_cast<char*>(std::malloc(walk.prefixLength + nameLength + 1));
  if (path == nullptr) outOfMemory();
  std::memcpy(path, walk.prefix, walk.prefixLength);
  std::memcpy(path + walk.prefixLength, name, nameLength + 1);
  if (!addMidiFilesUnder(*walk.names, path)) reportUnreadable(path, errno);
  std::free(path);
}

// Every MIDI file under `directory`, recursively, in byte order of the paths.
// False, with errno telling why, when `directory` itself cannot be read.
bool addMidiFilesUnder(Names& names, const char* directory) {
  const std::size_t length = std::strlen(directory);
  const bool slash = length > 0 && directory[length - 1] == '/';
  auto* prefix = static_cast<char*>(std::malloc(length + 2));
  if (prefix == nullptr) outOfMemory();
  std::memcpy(prefix, directory, length);
  if (!slash) prefix[length] = '/';
  prefix[slash ? length : length + 1] = '\0';
  Walk walk{&names, prefix, slash ? length : length + 1};
  const bool read = machine::listDirectory(directory, visitWalkEntry, &walk);
  const int error = errno;
  std::free(prefix);
  errno = error;
  return read;
}

// The matches of one pattern: the directory is the part of the argument up
// to its last "/"; what lies between it and the base name (an "A:" or "\"
// part) must stand at the start of the entry's name exactly as typed.
struct PatternWalk {
  Names* names;
  const char* argument;
  std::size_t prefixLength;  // the argument up to its base name
  const char* literal;
  std::size_t literalLength;
  const char* base;
};

void visitPatternEntry(void* context, const char* name, machine::EntryKind kind) {
  const auto& walk = *static_cast<const PatternWalk*>(context);
  if (kind != machine::EntryKind::File) return;
  if (std::strncmp(name, walk.literal, walk.literalLength) != 0) return;
  if (!matches(walk.base, name + walk.literalLength)) return;
  addName(*walk.names, walk.argument, walk.prefixLength, name + walk.literalLength);
}

void addPatternMatches(Names& names, const char* argument, const char* base) {
  const char* slash = std::strrchr(argument, '/');
  const std::size_t directoryLength =
      slash != nullptr ? static_cast<std::size_t>(slash - argument) + 1 : 0;
  char* directoryName = static_cast<char*>(std::malloc(directoryLength + 2));
  if (directoryName == nullptr) outOfMemory();
  std::memcpy(directoryName, argument, directoryLength);
  directoryName[directoryLength] = '\0';
  const char* literal = argument + directoryLength;
  PatternWalk walk{&names,
                   argument,
                   static_cast<std::size_t>(base - argument),
                   literal,
                   static_cast<std::size_t>(base - literal),
                   base};
  machine::listDirectory(directoryName, visitPatternEntry, &walk);
  std::free(directoryName);
}

void expandArguments(int& argc, char**& argv, char**& options, TextAllocator allocate) {
  // Program name: the base name with its extension cut off, in entry 0 itself.
  char* program = argv[0];
  char* name = program != nullptr ? common::baseName(program) : nullptr;
  if (name != nullptr) {
    if (char* dot = std::strrchr(name, '.'); dot != nullptr) *dot = '\0';
  }
  static char noName[] = "";
  reserveEntry(0);
  newArgv[0] = name != nullptr ? name : noName;
  Names names{0, allocate};
  int optionCount = 0;
  bool namesOnly = false;  // after "--"
  for (int i = 1; program != nullptr && argv[i] != nullptr; ++i) {
    char* argument = argv[i];
    if (argument[0] == '-' && !namesOnly) {
      namesOnly = std::strcmp(argument, "--") == 0;
      if (optionCount < kMaxOptions) optionList[optionCount++] = argument;
      continue;
    }
    const int before = names.count;
    const char* base = common::baseName(argument);
    if (machine::isDirectory(argument)) {
      // One that cannot be read is passed on, and its open says why.
      addMidiFilesUnder(names, argument);
    } else if (std::strpbrk(base, "*?") != nullptr) {
      addPatternMatches(names, argument, base);
    }
    // A plain name, or one that stands for nothing, is passed on as typed.
    if (names.count == before) addName(names, argument, std::strlen(argument), "");
  }
  newArgv[names.count + 1] = nullptr;
  optionList[optionCount] = nullptr;
  argc = names.count + 1;
  argv = newArgv;
  options = optionList;
}

}  // namespace

bool exargs(int& argc, char**& argv, char**& options, TextAllocator allocate) {
  try {
    expandArguments(argc, argv, options, allocate);
  } catch (const NoMemory&) {
    reportNoMemory();
    return false;
  }
  return true;
}

char* copyNameText(const char* text, TextAllocator allocate) {
  const std::size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(allocate(length + 1));
  if (copy == nullptr) {
    reportNoMemory();
    return nullptr;
  }
  std::memcpy(copy, text, length + 1);
  return copy;
}

}  // namespace driver
