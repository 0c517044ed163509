// A sound server of a test's own: PulseAudio in user mode with one null sink,
// "out", on a socket of its own, at the priority a desktop gives its sound
// server (real-time scheduling where the system allows it, as through
// RLIMIT_RTPRIO or rtkit; a raised nice level otherwise), so that a busy
// machine does not starve it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/player.h"
#include "support/wait.h"
#include "support/xvfb.h"

namespace testsupport {

struct SoundServer {
  TempDir dir;
  pid_t pid = -1;
  std::string socket;

  bool start() {
    mkdir(dir.file("run").c_str(), 0700);
    mkdir(dir.file("home").c_str(), 0700);
    socket = dir.file("run/native");
    const std::string script =
        "load-module module-null-sink sink_name=out rate=44100\n"
        "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
        socket + "\nset-default-sink out\n";
    dir.write("server.pa", Bytes(script.begin(), script.end()));
    std::vector<std::string> args = {"pulseaudio",          "-n",
                                     "--daemonize=no",      "--exit-idle-time=-1",
                                     "--disable-shm=yes",   "--realtime=yes",
                                     "--high-priority=yes", "-F",
                                     dir.file("server.pa")};
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.file("run"),
                                    "HOME=" + dir.file("home")};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("XDG_RUNTIME_DIR=", 0) != 0 && entry.rfind("HOME=", 0) != 0) {
        env.push_back(entry);
      }
    }
    std::vector<char*> argv, envp;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    const int spawned =
        posix_spawnp(&pid, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid = -1;
      return false;
    }
    return waitUntil([&] { return run("pactl info") == 0; }, 30);
  }
  std::string env() const { return "PULSE_SERVER=unix:" + socket; }
  int run(const std::string& command) const {
    return std::system(
        ("PULSE_SERVER=unix:" + socket + " " + command + " >/dev/null 2>&1").c_str());
  }
  // Whether a stream plays into the sink now.
  bool playing() const { return run("pactl list short sink-inputs | grep -q .") == 0; }
  ~SoundServer() { endChild(pid, SIGTERM); }
};

}  // namespace testsupport
