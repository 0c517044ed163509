// Runs the built player as a user would, and reads what it left behind.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct RunResult {
  int exitStatus = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
};

// Runs build/pc98play with `args`, the environment variables `env` added
// (NAME=value), `input` as standard input (a file), in directory `cwd` (empty: the
// current one).
// With `signal` set, sends it to the player `signalAfterMs` after the start.
RunResult runPlayer(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const std::string& input = "", const std::string& cwd = "", int signal = 0,
                    int signalAfterMs = 0);

// The built player's command line and environment, ready for exec: this
// process's environment without PC98PLAY_* (and TERM, when `term` is set,
// which then takes its place), then `env`.
struct PlayerCommand {
  std::string program;
  std::vector<std::string> strings;  // the arguments, then the environment
  std::vector<char*> argv, envp;
  PlayerCommand(const std::vector<std::string>& args, const std::vector<std::string>& env,
                const char* term = nullptr);
  PlayerCommand(const PlayerCommand&) = delete;
  PlayerCommand& operator=(const PlayerCommand&) = delete;
};

struct CapturedByte {
  uint64_t microseconds;
  uint8_t byte;
};
// Reads a capture file; fails the current test on a malformed line.
std::vector<CapturedByte> readCapture(const std::string& path);

// A fresh temporary directory, removed by the destructor.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
  void write(const std::string& name, const std::vector<uint8_t>& bytes) const;
};

std::string readFile(const std::string& path);

// The bytes of both reset messages, GM System On then GS reset.
const std::vector<uint8_t>& resetBytes();

}  // namespace testsupport
