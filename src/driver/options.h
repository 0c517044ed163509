// The command line's options, the environment variables they stand for, and
// the rows that --help, the manual page and the README are made from.
#pragma once

#include <cstddef>
#include <cstdio>

namespace driver {

// One option and its variable: the option sets the variable for this run,
// so it wins over the environment, and everything after reads the variable.
struct OptionRow {
  char shortName;           // 0: only the long name
  const char* longName;     // "output" for --output
  const char* variable;     // the variable it stands for; null: none
  const char* valueName;    // "OUTPUT"; null: it takes no value
  const char* values;       // what the value may be; null: listValues says
  const char* defaultText;  // what holds when neither is given
  const char* description;
  // Writes what the value may be from the rows of a table (the displays'
  // names), when `values` is null.
  void (*listValues)(char* list, std::size_t size) = nullptr;
};
extern const OptionRow kOptionRows[];
extern const int kOptionRowCount;
inline constexpr int kMaxOptionRows = 32;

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

// Reads the options of argv in order (GNU style: "-o x", "-ox", "--output x",
// "--output=x", up to "--"), setting each one's variable. The arguments left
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
OptionOutcome readOptions(int argc, char** argv, char** rest, std::FILE* out, std::FILE* err);

// The line of an error that names a variable an option set, with the option
// named instead ("pc98play: PC98PLAY_GAIN: ..." after -g 20 reads
// "pc98play: --gain: ..."), written to `err`.
void reportError(const char* error, std::FILE* err);

// What the value of `row` may be: its `values`, or the list it writes into
// `list`.
const char* optionValues(const OptionRow& row, char* list, std::size_t size);

// --help, from the rows; `program` as the usage line shows it.
void printHelp(const char* program, std::FILE* out);
// Every row as tab-separated fields, one a line, for the documentation's
// tables: "option", "output", "display" and "key" rows.
void printRows(std::FILE* out);

}  // namespace driver
