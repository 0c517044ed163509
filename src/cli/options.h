// The table of settings: each row's option and variable, how its value is
// read, checked and defaulted into the one Config, and the text that --help,
// the manual page and the README are made from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "host/play.h"

namespace cli {

inline constexpr int kMaxOptionRows = host::kMaxSettingRows;
using host::Config;

// One setting: its option, its variable, how its value is read and checked,
// and its default. The environment is read first; the option wins.
struct OptionRow {
  char shortName;            // 0: only the long name
  const char* longName;      // "output" for --output
  const char* variable;      // the variable it stands for; null: none
  const char* valueName;     // "OUTPUT"; null: it takes no value
  const char* values;        // what the value may be; null: listValues says
  const char* defaultValue;  // the value taken when neither is given; null: none
  const char* defaultNote;   // what the documentation says after defaultValue
  const char* description;
  // Reads `text` (the option's value, else the variable's, else
  // defaultValue) into `config`; `given`: the user gave it. False with one
  // line in `error` that names the variable.
  bool (*parse)(const char* text, bool given, Config& config, char* error,
                std::size_t errorSize) = nullptr;
  // Writes what the value may be (the displays' names), when `values` is null.
  void (*listValues)(char* list, std::size_t size) = nullptr;
};
extern const OptionRow kOptionRows[];
extern const int kOptionRowCount;

// What the environment and the command line gave each row, as typed.
struct OptionValues {
  const char* text[kMaxOptionRows] = {};  // null: neither (an empty variable is none)
  bool byOption[kMaxOptionRows] = {};
};

// One key of the player, or keys that act alike.
struct KeyRow {
  const char* keys;
  const char* action;
};
extern const KeyRow kKeyRows[];
extern const int kKeyRowCount;

// What the options asked for.
// Failed: a value missing or empty (status 1); Misused: a long option that
// is no option's, or a value given to one that takes none (status 2).
enum class OptionOutcome { Play, Answered, Failed, Misused };

// Reads each row's variable, then the options of argv in order (GNU style:
// "-o x", "-ox", "--output x", "--output=x", up to "--"), into `values`, an
// option's value over its variable's. The arguments left
// go to `rest` (room for argc + 2 entries, null-terminated): entry 0 first,
// then each argument that is no option, the unknown options among them (each
// named once on `err` as "pc98play: -Ow: unknown option, ignored", then set
// aside by the expansion; letters of which one is unknown are one unknown
// option, and the argument after them is no value), and after a "--" of the
// command line a "--" and
// every argument after it. --help and --version are answered on `out`
// (Answered); a missing or empty value is one line on `err` (Failed); a long
// option it does not know ends it with one line naming the nearest known
// one (Misused), before anything is set. Control bytes of the arguments are
// written as "?".
OptionOutcome readOptions(int argc, char** argv, char** rest, OptionValues& values, std::FILE* out,
                          std::FILE* err);

// The value `values` hold for the row of option `longName`, or null.
const char* optionValue(const OptionValues& values, const char* longName);

// Reads every row's value (its default when none was given) into `config`,
// in the rows' order. False with one line in `error` for the first value
// that is not understood.
bool makeConfig(const OptionValues& values, Config& config, char* error, std::size_t errorSize);
// The Config of every row's default.
Config defaultConfig();

// The line of an error that names a variable an option set, with the option
// named instead ("pc98play: PC98PLAY_GAIN: ..." after -g 20 reads
// "pc98play: --gain: ..."), written to `err`. `byOption` as in Config.
void reportError(const char* error, const bool* byOption, std::FILE* err);

// What holds when neither the option nor the variable is given, in words:
// defaultValue and defaultNote.
const char* defaultText(const OptionRow& row, char* text, std::size_t size);

// What the value of `row` may be: its `values`, or the list it writes into
// `list`.
const char* optionValues(const OptionRow& row, char* list, std::size_t size);

// --help, from the rows; `program` as the usage line shows it.
void printHelp(const char* program, std::FILE* out);
// Every row as tab-separated fields, one a line, for the documentation's
// tables: "option", "output", "display" and "key" rows.
void printRows(std::FILE* out);

}  // namespace cli
