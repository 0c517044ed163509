// The options of the command line: read with getopt_long, in order, each
// setting its environment variable for this run.
#include "driver/options.h"

#include <getopt.h>

#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "driver/driver.h"

namespace driver {

namespace {

constexpr int kFirstLongOnly = 0x100;  // getopt's codes of the options without a short name

// The rows whose variable an option of this run has set.
bool givenRows[kMaxOptionRows];

int codeOf(int row) {
  return kOptionRows[row].shortName != 0 ? kOptionRows[row].shortName : kFirstLongOnly + row;
}

int rowOf(int code) {
  for (int row = 0; row < kOptionRowCount; ++row) {
    if (codeOf(row) == code) return row;
  }
  return -1;
}

// The usage line's program name: the base name, lower case, without extension.
void programName(const char* argv0, char* name, std::size_t size) {
  std::snprintf(name, size, "%s", argv0 != nullptr ? common::baseName(argv0) : "pc98play");
  if (char* dot = std::strrchr(name, '.'); dot != nullptr) *dot = '\0';
  common::toLowerAscii(name);
}

// True when the short options of `argument` ("-xo") hold a letter that is no
// option before any letter whose value would be the rest: the whole argument
// is then one unknown option, and nothing of it, or after it, is taken as a value.
bool holdsUnknownLetter(const char* argument) {
  if (argument[0] != '-' || argument[1] == '-' || argument[1] == '\0') return false;
  for (const char* letter = argument + 1; *letter != '\0'; ++letter) {
    const int row = rowOf(*letter);
    if (row < 0) return true;
    if (kOptionRows[row].valueName != nullptr) return false;
  }
  return false;
}

}  // namespace

OptionOutcome readOptions(int argc, char** argv, char** rest, std::FILE* out, std::FILE* err) {
  std::memset(givenRows, 0, sizeof givenRows);
  // "-": every argument comes back in order, the names too; ":": a missing
  // value is told apart from an unknown option.
  char shortOptions[2 * kMaxOptionRows + 3] = "-:";
  option longOptions[kMaxOptionRows + 1] = {};
  int shortAt = 2;
  for (int row = 0; row < kOptionRowCount; ++row) {
    const OptionRow& entry = kOptionRows[row];
    const int hasValue = entry.valueName != nullptr ? required_argument : no_argument;
    if (entry.shortName != 0) {
      shortOptions[shortAt++] = entry.shortName;
      if (hasValue == required_argument) shortOptions[shortAt++] = ':';
    }
    longOptions[row] = option{entry.longName, hasValue, nullptr, codeOf(row)};
  }
  shortOptions[shortAt] = '\0';

  int restCount = 0;
  rest[restCount++] = argv[0];
  int lastUnknown = -1;  // an argument of unknown letters is named once
  opterr = 0;
  optind = 0;               // a fresh scan, also when a test reads options twice
  bool inArgument = false;  // getopt is within the letters of one argument
  for (;;) {
    const int at = optind > 0 ? optind : 1;  // the argument getopt looks at now
    if (!inArgument && at < argc && holdsUnknownLetter(argv[at])) {
      std::fprintf(err, "pc98play: %s: unknown option, ignored\n", argv[at]);
      rest[restCount++] = argv[at];
      optind = at + 1;
      continue;
    }
    const int code = getopt_long(argc, argv, shortOptions, longOptions, nullptr);
    inArgument = optind == at;
    if (code == -1) break;
    if (code == 1 && std::strcmp(optarg, "-") != 0) {
      rest[restCount++] = optarg;
      continue;
    }
    if (code == '?' || code == 1) {
      if (at != lastUnknown) {
        std::fprintf(err, "pc98play: %s: unknown option, ignored\n", argv[at]);
        rest[restCount++] = argv[at];  // set aside by the expansion, as any "-" argument
      }
      lastUnknown = at;
      continue;
    }
    if (code == ':') {
      std::fprintf(err, "pc98play: %s: needs a value\n", argv[at]);
      return OptionOutcome::Failed;
    }
    const int row = rowOf(code);
    const OptionRow& entry = kOptionRows[row];
    if (std::strcmp(entry.longName, "help") == 0 || std::strcmp(entry.longName, "version") == 0) {
      if (entry.longName[0] == 'h') {
        char name[64];
        programName(argv[0], name, sizeof name);
        printHelp(name, out);
      } else {
        std::fprintf(out, "%s\n", kBanner);
      }
      return OptionOutcome::Answered;
    }
    setenv(entry.variable, optarg, 1);
    givenRows[row] = true;
  }
  // What follows "--" are names, even those beginning with "-".
  if (optind > 1 && optind <= argc && std::strcmp(argv[optind - 1], "--") == 0) {
    rest[restCount++] = argv[optind - 1];
  }
  for (int i = optind; i < argc; ++i) rest[restCount++] = argv[i];
  rest[restCount] = nullptr;
  return OptionOutcome::Play;
}

void reportError(const char* error, std::FILE* err) {
  constexpr char kPrefix[] = "pc98play: ";
  constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
  if (std::strncmp(error, kPrefix, kPrefixLength) == 0) {
    const char* named = error + kPrefixLength;
    for (int row = 0; row < kOptionRowCount; ++row) {
      const char* variable = kOptionRows[row].variable;
      if (!givenRows[row] || variable == nullptr) continue;
      const std::size_t length = std::strlen(variable);
      if (std::strncmp(named, variable, length) != 0) continue;
      if (named[length] != ':' && named[length] != '=') continue;
      std::fprintf(err, "%s--%s%s\n", kPrefix, kOptionRows[row].longName, named + length);
      return;
    }
  }
  std::fprintf(err, "%s\n", error);
}

}  // namespace driver
