// The command line: options and variables, -o list, the expansion, the usage
// line, then the play.
#pragma once

namespace host {
struct Config;
}

namespace cli {

// Reads the command line and the environment through the option table into
// one Config and plays the list with it. Returns the exit status; main alone
// ends the process. `adjust`, when given, edits the Config read before the play.
int run(int argc, char** argv, void (*adjust)(host::Config& config) = nullptr);

}  // namespace cli
