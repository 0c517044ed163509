// A real terminal for tests: a tmux server of the test's own.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/wait.h"

namespace testsupport {

// What a shell command prints on its standard output.
inline std::string commandOutput(const std::string& command) {
  std::FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  pclose(pipe);
  return out;
}

struct Tmux {
  std::string socket = "pc98test-" + std::to_string(getpid());
  std::string run(const std::string& arguments) {
    return commandOutput("tmux -L " + socket + " " + arguments + " 2>/dev/null");
  }
  std::string screen() { return run("capture-pane -p -t t"); }
  // Waits up to `seconds` for `done` to hold (each look may run tmux: the
  // helper spaces costly looks further apart).
  template <typename Done>
  bool waitUntil(Done done, double seconds) {
    return testsupport::waitUntil(done, seconds);
  }
  bool waitFor(const std::string& text, double seconds) {
    return waitUntil([&] { return screen().find(text) != std::string::npos; }, seconds);
  }
  // How many of startShell's prompts the screen shows.
  std::size_t prompts() {
    const std::string shown = screen();
    std::size_t count = 0;
    for (auto at = shown.find("READY$"); at != std::string::npos;
         at = shown.find("READY$", at + 1)) {
      ++count;
    }
    return count;
  }
  // A bare shell whose prompt is "READY$ ".
  bool startShell() {
    run("new-session -d -s t -x 100 -y 30 'env -i PATH=/usr/bin:/bin TERM=xterm-256color "
        "PS1=READY$\\  bash --norc --noprofile'");
    return waitFor("READY$", 5);
  }
  // The pane's terminal modes as stty prints them.
  std::string modes() {
    std::string tty = run("display -p -t t '#{pane_tty}'");
    while (!tty.empty() && tty.back() == '\n') tty.pop_back();
    return commandOutput("stty -a -F " + tty + " 2>/dev/null");
  }
  bool raw() { return modes().find("-icanon") != std::string::npos; }
  bool alternateScreen() { return run("display -p -t t '#{alternate_on}'") == "1\n"; }
  ~Tmux() { run("kill-server"); }
};

}  // namespace testsupport
