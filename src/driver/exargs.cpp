// Argument expansion: options set aside, wildcard patterns looked up in their
// directory, every file name a heap text of its own kept for the whole run.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "driver/driver.h"

namespace driver {

namespace {

char* newArgv[kMaxNames + 2];
char* optionList[kMaxOptions + 1];
void* (*allocateText)(std::size_t) = std::malloc;

[[noreturn]] void fail(const char* message) {
  std::fputs(message, stderr);
  std::exit(1);
}

[[noreturn]] void outOfMemory() {
  fail("exargs(): Not enough memory\n");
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

// Adds prefix + candidate as the next name of the new vector.
void addName(int& count, const char* prefix, std::size_t prefixLength, const char* candidate) {
  const std::size_t candidateLength = std::strlen(candidate);
  auto* text = static_cast<char*>(allocateText(prefixLength + candidateLength + 1));
  if (text == nullptr) outOfMemory();
  if (++count >= kMaxNames + 1) fail("exargs(): Too many arguments\n");
  std::memcpy(text, prefix, prefixLength);
  std::memcpy(text + prefixLength, candidate, candidateLength + 1);
  newArgv[count] = text;
}

bool isRegularFile(DIR* directory, const dirent* entry) {
  if (entry->d_type == DT_REG) return true;
  if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) return false;
  struct stat status {};
  return fstatat(dirfd(directory), entry->d_name, &status, 0) == 0 && S_ISREG(status.st_mode);
}

int byteOrder(const void* left, const void* right) {
  return std::strcmp(*static_cast<char* const*>(left), *static_cast<char* const*>(right));
}

// The matches of one argument, sorted, as the directory holds their names.
// The directory is the part of the argument up to its last "/"; what lies
// between it and the base name (an "A:" or "\" part) must stand at the start
// of the entry's name exactly as typed.
struct MatchList {
  char** names = nullptr;
  std::size_t count = 0;
  std::size_t capacity = 0;
};

void collectMatches(const char* argument, const char* base, MatchList& list) {
  const char* slash = std::strrchr(argument, '/');
  const std::size_t directoryLength =
      slash != nullptr ? static_cast<std::size_t>(slash - argument) + 1 : 0;
  const char* literal = argument + directoryLength;
  const std::size_t literalLength = static_cast<std::size_t>(base - literal);
  char* directoryName = static_cast<char*>(std::malloc(directoryLength + 2));
  if (directoryName == nullptr) outOfMemory();
  if (directoryLength == 0) {
    std::memcpy(directoryName, ".", 2);
  } else {
    std::memcpy(directoryName, argument, directoryLength);
    directoryName[directoryLength] = '\0';
  }
  DIR* directory = opendir(directoryName);
  std::free(directoryName);
  if (directory == nullptr) return;
  while (const dirent* entry = readdir(directory)) {
    const char* name = entry->d_name;
    if (name[0] == '.') continue;  // hidden, and "." and ".."
    if (std::strncmp(name, literal, literalLength) != 0) continue;
    if (!matches(base, name + literalLength) || !isRegularFile(directory, entry)) continue;
    if (list.count == list.capacity) {
      const std::size_t capacity = list.capacity == 0 ? 16 : list.capacity * 2;
      auto* grown = static_cast<char**>(std::realloc(list.names, capacity * sizeof(char*)));
      if (grown == nullptr) outOfMemory();
      list.names = grown;
      list.capacity = capacity;
    }
    char* copy = strdup(name + literalLength);
    if (copy == nullptr) outOfMemory();
    list.names[list.count++] = copy;
  }
  closedir(directory);
  if (list.count > 1) std::qsort(list.names, list.count, sizeof(char*), byteOrder);
}

void freeMatches(MatchList& list) {
  for (std::size_t i = 0; i < list.count; ++i) std::free(list.names[i]);
  std::free(list.names);
  list = MatchList{};
}

}  // namespace

void exargs(int& argc, char**& argv, char**& options) {
  // Program name: the base name with its extension cut off, in entry 0 itself.
  char* program = argv[0];
  char* name = program != nullptr ? common::baseName(program) : nullptr;
  if (name != nullptr) {
    if (char* dot = std::strrchr(name, '.'); dot != nullptr) *dot = '\0';
  }
  static char noName[] = "";
  newArgv[0] = name != nullptr ? name : noName;
  int names = 0;
  int optionCount = 0;
  for (int i = 1; program != nullptr && argv[i] != nullptr; ++i) {
    char* argument = argv[i];
    if (argument[0] == '-') {
      if (optionCount < kMaxOptions) optionList[optionCount++] = argument;
      continue;
    }
    const char* base = common::baseName(argument);
    const auto prefixLength = static_cast<std::size_t>(base - argument);
    MatchList list;
    collectMatches(argument, base, list);
    if (list.count == 0) addName(names, argument, prefixLength, base);
    for (std::size_t m = 0; m < list.count; ++m) {
      addName(names, argument, prefixLength, list.names[m]);
    }
    freeMatches(list);
  }
  newArgv[names + 1] = nullptr;
  optionList[optionCount] = nullptr;
  argc = names + 1;
  argv = newArgv;
  options = optionList;
}

char* copyNameText(const char* text) {
  const std::size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(allocateText(length + 1));
  if (copy == nullptr) outOfMemory();
  std::memcpy(copy, text, length + 1);
  return copy;
}

void setTextAllocatorForTest(void* (*allocate)(std::size_t)) {
  allocateText = allocate != nullptr ? allocate : std::malloc;
}

}  // namespace driver
