// The tests' environment, apart from the desktop of whoever runs them: set up
// before any test, in the test program and so in every player it starts. A
// sound server, an X or Wayland display, a session bus, the user's own
// settings and the terminal the suite was started in never reach a test;
// a test that wants one names it itself.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

struct PrivateDesktop {
  std::string root;
  pid_t owner = getpid();

  PrivateDesktop() {
    char folder[] = "/tmp/pc98tests-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    root = folder;
    for (const char* dir : {"/run", "/home", "/xdg"}) mkdir((root + dir).c_str(), 0700);
    // The places a sound server, PipeWire and a session bus are looked for:
    // a runtime folder of the tests' own, and named sockets that are not there.
    setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + root + "/run/no-sound-server").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root + "/run/no-bus").c_str(), 1);
    // The user's ~/.asoundrc, ~/.config (pc98play.cfg, PulseAudio's client.conf)
    // and the system's settings folders.
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root + "/xdg").c_str(), 1);
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR",
          "JACK_DEFAULT_SERVER", "ALSA_OUTPUT_PORTS", "XDG_CONFIG_HOME", "XDG_SESSION_TYPE", "TMUX",
          "STY", "COLORTERM", "TERM_PROGRAM", "KITTY_WINDOW_ID", "LINES", "COLUMNS"}) {
      unsetenv(name);
    }
  }
  // Only the process that made the folder removes it (forked children exit too).
  ~PrivateDesktop() {
    std::error_code ignored;
    if (!root.empty() && getpid() == owner) std::filesystem::remove_all(root, ignored);
  }
};

const PrivateDesktop desktop;

}  // namespace
