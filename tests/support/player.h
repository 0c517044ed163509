// Runs the built player as a user would, and reads what it left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct RunResult {
  int exitStatus = -1;    // exit code, or 128 + signal
  int endedBySignal = 0;  // the signal that ended the player, 0 when it exited
  std::string out;
  std::string err;
};

// The moment a run waits for: true once it has come, given what the player
// wrote so far. Checked every millisecond or so.
using RunMoment = std::function<bool(const RunResult& sofar)>;

// Runs build/pc98play with `args`, the environment variables `env` added
// (NAME=value), `input` as standard input (a file), in directory `cwd` (empty: the
// current one), the break signals at their default action.
// With `signal` set, sends it to the player as soon as `when` holds (at once
// without `when`); the test fails when the player ends first or the moment
// has not come within 30 seconds. A player still running `boundSeconds`
// after the start (a minute unless told) is killed (status 137) and fails the
// test.
RunResult runPlayer(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const std::string& input = "", const std::string& cwd = "", int signal = 0,
                    const RunMoment& when = {}, double boundSeconds = 60);

// Waits for process `pid` to end, at most `seconds`: its wait status, or,
// when it is still running then, the test fails with one clear line, the
// process is killed and -1 is returned.
int waitForExit(int pid, double seconds, const char* what = "the player");

// Moments: the file at `path` exists and holds at least `bytes` bytes; the
// capture file at `path` holds at least `count` whole lines (MIDI bytes).
bool fileHolds(const std::string& path, std::size_t bytes);
bool captureHolds(const std::string& path, std::size_t count);
RunMoment whenFileHolds(const std::string& path, std::size_t bytes);
RunMoment whenCaptureHolds(const std::string& path, std::size_t count);

// Everything `fd` gives until its writers are gone, within `seconds`.
std::string readAll(int fd, double seconds);

// True once the process `pid` catches `signalNumber` (its handler is set).
bool catchesSignal(int pid, int signalNumber);

// The break signals a player is started with: their default action, whatever
// this process inherited (a test run under nohup or in the background).
void defaultBreakSignals();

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
// Index of the first run of `pattern` in `bytes` at or after `from`, or
// std::string::npos.
inline std::size_t findBytes(const std::vector<CapturedByte>& bytes,
                             const std::vector<uint8_t>& pattern, std::size_t from) {
  for (std::size_t i = from; i + pattern.size() <= bytes.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < pattern.size() && same; ++k) same = bytes[i + k].byte == pattern[k];
    if (same) return i;
  }
  return std::string::npos;
}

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
