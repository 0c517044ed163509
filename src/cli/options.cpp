// The settings: each row's variable read once, then the options of the
// command line with getopt_long, in order; then every value read into the
// Config by its row.
#include "cli/options.h"

#include <getopt.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "driver/driver.h"

namespace cli {

namespace {

constexpr int kFirstLongOnly = 0x100;  // getopt's codes of the options without a short name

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

namespace {

// The edit distance of `typed` to `known` (insertions, deletions, changes and
// swaps of two neighbours), for the nearest option to a mistyped one.
int editDistance(const char* typed, std::size_t typedLength, const char* known) {
  constexpr std::size_t kLongest = 64;  // more of a typed name changes nothing
  if (typedLength > kLongest) typedLength = kLongest;
  const std::size_t knownLength = std::strlen(known);
  if (knownLength > kLongest) return INT_MAX;
  int rows[3][kLongest + 1];  // the row before the last, the last, this one
  for (std::size_t j = 0; j <= knownLength; ++j) rows[1][j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= typedLength; ++i) {
    int* row = rows[(i + 1) % 3];
    const int* last = rows[i % 3];
    const int* beforeLast = rows[(i + 2) % 3];
    row[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= knownLength; ++j) {
      const int change = typed[i - 1] == known[j - 1] ? 0 : 1;
      int best = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + change});
      if (i > 1 && j > 1 && typed[i - 1] == known[j - 2] && typed[i - 2] == known[j - 1]) {
        best = std::min(best, beforeLast[j - 2] + 1);
      }
      row[j] = best;
    }
  }
  return rows[(typedLength + 1) % 3][knownLength];
}

// Why the long option `argument` ("--name" or "--name=value") was not taken,
// written to `err`: a name that is no option's (with the nearest one), that
// begins several, or a value given to an option that takes none.
void reportLongOption(const char* argument, std::FILE* err) {
  const char* name = argument + 2;
  const std::size_t length = std::strcspn(name, "=");
  char line[1024];
  int matches = 0;
  int nearest = 0;
  int nearestDistance = INT_MAX;
  const char* matching[kMaxOptionRows];
  for (int row = 0; row < kOptionRowCount; ++row) {
    const char* known = kOptionRows[row].longName;
    if (std::strncmp(known, name, length) == 0) {
      if (known[length] == '\0') {  // the whole name: it takes no value
        common::formatMessage(line, sizeof line, "pc98play: %s: --%s takes no value", argument,
                              known);
        std::fprintf(err, "%s\n", line);
        return;
      }
      matching[matches++] = known;
    }
    // A name that is part of an option's ("--scale") is nearest to it.
    const bool part = length > 0 && std::strlen(known) > length &&
                      std::search(known, known + std::strlen(known), name, name + length) !=
                          known + std::strlen(known);
    const int distance = part ? 0 : editDistance(name, length, known);
    if (distance < nearestDistance) {
      nearestDistance = distance;
      nearest = row;
    }
  }
  if (matches > 1) {
    char names[256] = "";
    for (int i = 0; i < matches; ++i) {
      const std::size_t used = std::strlen(names);
      const char* separator = i == 0 ? "" : (i == matches - 1 ? " or " : ", ");
      std::snprintf(names + used, sizeof names - used, "%s--%s", separator, matching[i]);
    }
    common::formatMessage(line, sizeof line, "pc98play: --%.*s: ambiguous option (%s?)",
                          static_cast<int>(length), name, names);
  } else {
    common::formatMessage(line, sizeof line,
                          "pc98play: --%.*s: unknown option (did you mean --%s?)",
                          static_cast<int>(length), name, kOptionRows[nearest].longName);
  }
  std::fprintf(err, "%s\n", line);
}

// One line about `argument` to `err`: "pc98play: ARGUMENT: what".
void reportArgument(const char* argument, const char* what, std::FILE* err) {
  char line[1024];
  common::formatMessage(line, sizeof line, "pc98play: %s: %s", argument, what);
  std::fprintf(err, "%s\n", line);
}

// One scan of the options with getopt. The first (`act` false) only looks
// for what ends the run (a long option not known, a value missing or empty)
// up to a --help or --version, so that nothing is set or warned about before
// such a line; the second sets the variables, warns about the unknown short
// options and answers --help.
OptionOutcome scanOptions(int argc, char** argv, char** rest, OptionValues& values, std::FILE* out,
                          std::FILE* err, bool act) {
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
      if (act) reportArgument(argv[at], "unknown option, ignored", err);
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
    if (code == '?' && std::strncmp(argv[at], "--", 2) == 0) {
      reportLongOption(argv[at], err);  // a mistyped long option plays nothing
      return OptionOutcome::Misused;
    }
    if (code == '?' || code == 1) {
      if (at != lastUnknown) {
        if (act) reportArgument(argv[at], "unknown option, ignored", err);
        rest[restCount++] = argv[at];  // set aside by the expansion, as any "-" argument
      }
      lastUnknown = at;
      continue;
    }
    if (code == ':') {
      reportArgument(argv[at], "needs a value", err);
      return OptionOutcome::Failed;
    }
    const int row = rowOf(code);
    const OptionRow& entry = kOptionRows[row];
    if (entry.valueName != nullptr && optarg[0] == '\0') {
      char option[48];
      std::snprintf(option, sizeof option, "--%s", entry.longName);
      reportArgument(option, "the value is empty", err);
      return OptionOutcome::Failed;
    }
    if (entry.variable == nullptr) {  // answered at once: what follows is not looked at
      if (!act) return OptionOutcome::Answered;
      if (entry.longName[0] == 'h') {
        char name[64];
        programName(argv[0], name, sizeof name);
        printHelp(name, out);
      } else {
        std::fprintf(out, "%s\n", driver::kBanner);
      }
      return OptionOutcome::Answered;
    }
    if (act) {
      values.text[row] = optarg;
      values.byOption[row] = true;
    }
  }
  if (!act) return OptionOutcome::Play;
  // What follows "--" are names, even those beginning with "-".
  if (optind > 1 && optind <= argc && std::strcmp(argv[optind - 1], "--") == 0) {
    rest[restCount++] = argv[optind - 1];
  }
  for (int i = optind; i < argc; ++i) rest[restCount++] = argv[i];
  rest[restCount] = nullptr;
  return OptionOutcome::Play;
}

}  // namespace

OptionOutcome readOptions(int argc, char** argv, char** rest, OptionValues& values, std::FILE* out,
                          std::FILE* err) {
  values = OptionValues{};
  const OptionOutcome checked = scanOptions(argc, argv, rest, values, out, err, false);
  if (checked == OptionOutcome::Failed || checked == OptionOutcome::Misused) return checked;
  // The one place the variables are read: the options then win over them.
  for (int row = 0; row < kOptionRowCount; ++row) {
    if (kOptionRows[row].variable == nullptr) continue;
    const char* text = std::getenv(kOptionRows[row].variable);
    values.text[row] = text != nullptr && *text != '\0' ? text : nullptr;
  }
  return scanOptions(argc, argv, rest, values, out, err, true);
}

const char* optionValue(const OptionValues& values, const char* longName) {
  for (int row = 0; row < kOptionRowCount; ++row) {
    if (std::strcmp(kOptionRows[row].longName, longName) == 0) return values.text[row];
  }
  return nullptr;
}

bool makeConfig(const OptionValues& values, Config& config, char* error, std::size_t errorSize) {
  if (errorSize > 0) error[0] = '\0';
  config.reportError = reportError;
  for (int row = 0; row < kOptionRowCount; ++row) {
    config.byOption[row] = values.byOption[row];
    const OptionRow& entry = kOptionRows[row];
    if (entry.parse == nullptr) continue;
    const bool given = values.text[row] != nullptr;
    const char* text = given ? values.text[row] : entry.defaultValue;
    if (!entry.parse(text, given, config, error, errorSize)) return false;
  }
  return true;
}

Config defaultConfig() {
  Config config;
  char error[512];
  makeConfig(OptionValues{}, config, error, sizeof error);  // every default is understood
  return config;
}

const char* defaultText(const OptionRow& row, char* text, std::size_t size) {
  if (row.defaultValue == nullptr && row.defaultNote == nullptr) return nullptr;
  std::snprintf(text, size, "%s%s", row.defaultValue != nullptr ? row.defaultValue : "",
                row.defaultNote != nullptr ? row.defaultNote : "");
  return text;
}

void reportError(const char* error, const bool* byOption, std::FILE* err) {
  constexpr char kPrefix[] = "pc98play: ";
  constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
  if (std::strncmp(error, kPrefix, kPrefixLength) == 0) {
    const char* named = error + kPrefixLength;
    for (int row = 0; row < kOptionRowCount; ++row) {
      const char* variable = kOptionRows[row].variable;
      if (!byOption[row] || variable == nullptr) continue;
      const std::size_t length = std::strlen(variable);
      if (std::strncmp(named, variable, length) != 0) continue;
      if (named[length] != ':' && named[length] != '=') continue;
      char line[1024];
      common::formatMessage(line, sizeof line, "%s--%s%s", kPrefix, kOptionRows[row].longName,
                            named + length);
      std::fprintf(err, "%s\n", line);
      return;
    }
  }
  common::putMessageLine(error, err);
}

}  // namespace cli
