// Cost of a seek on a song, played through the library as the program plays
// it (host::play with the capture output, display none, the real clock), the
// keys typed at chosen times: from the key to the first byte at the new
// position (the silence, the quiet chase, then the rebuilt state), beside a
// replay from the start (Return: the file loaded again, its map read, the
// reset messages, the first event). Where the new position is the start, the
// first event's own time in the song (its delta from the start) is left out.
// Each seek is measured in a play of its own, brought to its position by
// seek keys beforehand, so that the one measured starts from a settled play.
// Built by CMake as build/pc98play-seek-bench; bench/seek.py runs it.
// Usage: pc98play-seek-bench SONG [ROUNDS]; prints "name microseconds" lines,
// the first the loading of the song with its map (from the output opened to
// its first byte), the last the song's length.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/play.h"
#include "machine/machine.h"

namespace {

using TimedKey = machine::ScriptedKey;  // its time counts from the play's clock start

// The keys typed during the play: the machine takes them as a script of its
// Config (it copies them as it is prepared).
void typeKeys(host::Config& config, const std::vector<TimedKey>& keys) {
  config.machine.keys = keys.data();
  config.machine.keyCount = static_cast<int>(keys.size());
}

struct Captured {
  uint64_t microseconds;
  uint8_t byte;
};

std::vector<Captured> readCapture(const std::string& path) {
  std::vector<Captured> bytes;
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return bytes;
  unsigned long long microseconds = 0;
  unsigned byte = 0;
  while (std::fscanf(f, "%llu %x", &microseconds, &byte) == 2) {
    bytes.push_back({microseconds, static_cast<uint8_t>(byte)});
  }
  std::fclose(f);
  return bytes;
}

// Plays `song` in a child process with `keys` typed, into the capture file
// `capture`: what it sent, or nothing when the play failed.
std::vector<Captured> playWithKeys(const char* song, const std::string& capture,
                                   machine::ClockKind clock, const std::vector<TimedKey>& keys) {
  std::remove(capture.c_str());
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const std::string midi = "capture:" + capture;
    host::Config config;
    config.machine.midi = midi.c_str();
    config.machine.display = "none";
    config.machine.clock = clock;
    config.machine.keyboardFd = -1;
    config.machine.messageFd = open("/dev/null", O_WRONLY);
    typeKeys(config, keys);
    char* names[] = {const_cast<char*>(song)};
    _exit(host::play(config, 1, names));
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "pc98play-seek-bench: the play of %s failed\n", song);
    return {};
  }
  return readCapture(capture);
}

// The bytes of the silence and the reset messages: the controllers All Notes
// Off and the sustain pedal with their value 0, and system exclusives.
bool silenceOrReset(const std::vector<Captured>& bytes, std::size_t from, std::size_t to) {
  bool exclusive = false;
  for (std::size_t i = from; i < to; ++i) {
    const uint8_t byte = bytes[i].byte;
    if (byte == 0xF0) exclusive = true;
    const bool part =
        exclusive || (byte >= 0xB0 && byte <= 0xBF) || byte == 123 || byte == 64 || byte == 0;
    if (byte == 0xF7) exclusive = false;
    if (!part) return false;
  }
  return true;
}

// Bytes a quarter of a millisecond or less apart belong to one burst: the
// next tick of a song comes later (about 1 ms at 480 ticks a beat and 120 BPM).
constexpr uint64_t kBurstGapUs = 250;

std::size_t burstEnd(const std::vector<Captured>& bytes, std::size_t at) {
  std::size_t end = at + 1;
  while (end < bytes.size() &&
         bytes[end].microseconds - bytes[end - 1].microseconds <= kBurstGapUs) {
    ++end;
  }
  return end;
}

// The first byte at the new position from byte `at` on: the bursts of the
// silence and the reset messages alone (and the chase between them) are
// passed on the way. bytes.size() when there is none.
std::size_t newPosition(const std::vector<Captured>& bytes, std::size_t at) {
  while (at < bytes.size()) {
    const std::size_t end = burstEnd(bytes, at);
    for (std::size_t i = at; i < end; ++i) {
      if (!silenceOrReset(bytes, at, i + 1)) return i;
    }
    at = end;
  }
  return at;
}

// The first byte, at `fromUs` or later, of a silence (All Notes Off, then the
// sustain pedal off, in running status) or of a reset message: what a seek or
// a replay sends first. bytes.size() when there is none.
std::size_t seekMark(const std::vector<Captured>& bytes, uint64_t fromUs) {
  std::size_t at = 0;
  while (at < bytes.size() && bytes[at].microseconds < fromUs) ++at;
  for (; at < bytes.size(); ++at) {
    if (bytes[at].byte == 0xF0) return at;
    if (at + 3 < bytes.size() && bytes[at].byte == 123 && bytes[at + 1].byte == 0 &&
        bytes[at + 2].byte == 64 && bytes[at + 3].byte == 0) {
      return at;
    }
  }
  return at;
}

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSecond = 1'000'000'000;
// The seek back that sets the clocks side by side, in every measured play.
constexpr uint64_t kCalibrationNs = 300 * kMs;

// The microseconds from the key at `keyNs` to the first byte at the new
// position, both on the output's clock (which starts a little after the
// key's): the seek back at kCalibrationNs gives the difference, the key's
// time less the time of its silence (the time that key took to be seen is
// taken as this one's). Negative when a key sent nothing.
double keyToPosition(const std::vector<Captured>& bytes, uint64_t startNs, uint64_t keyNs) {
  const auto calibrationUs = static_cast<int64_t>((startNs + kCalibrationNs) / 1000);
  const std::size_t calibration = seekMark(bytes, static_cast<uint64_t>(calibrationUs - 5000));
  if (calibration == bytes.size()) return -1;
  const int64_t lag = calibrationUs - static_cast<int64_t>(bytes[calibration].microseconds);
  if (lag < 0 || lag > 5000) return -1;
  const auto keyUs = static_cast<uint64_t>(static_cast<int64_t>(keyNs / 1000) - lag);
  // The key's own wait to be seen may be shorter than the calibration's.
  const std::size_t position = newPosition(bytes, seekMark(bytes, keyUs - 1000));
  if (position == bytes.size()) return -1;
  // A key seen sooner than the calibration's may come out a little early.
  return std::max(0.0,
                  static_cast<double>(bytes[position].microseconds) - static_cast<double>(keyUs));
}

// Keys that bring a play started at `startNs` to song position `targetNs`
// after the seek back that sets the clocks (Page Down, then Right, each
// `gapNs` after the last, a seek settling in between), followed by `key`
// when the position is reached. The time of `key` is returned.
uint64_t reach(std::vector<TimedKey>& keys, uint64_t startNs, uint64_t targetNs, uint64_t gapNs,
               int16_t key) {
  keys.push_back({startNs + kCalibrationNs, machine::kKeyPageUp});
  uint64_t at = startNs + kCalibrationNs + gapNs;
  uint64_t position = gapNs;
  const struct {
    int16_t code;
    uint64_t step;
  } steps[] = {{machine::kKeyPageDown, 30 * kSecond}, {machine::kKeyRight, 5 * kSecond}};
  for (const auto& step : steps) {
    while (position + step.step + 2 * gapNs <= targetNs) {
      keys.push_back({at, step.code});
      at += gapNs;
      position += step.step + gapNs;
    }
  }
  at += targetNs > position ? targetNs - position : 0;
  keys.push_back({at, key});
  return at;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SONG [ROUNDS]\n", argv[0]);
    return 2;
  }
  const char* song = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  char folder[] = "/tmp/pc98seek.XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const std::string capture = std::string(folder) + "/capture.txt";

  // The song's length: the last byte of a play in virtual time.
  const std::vector<Captured> whole = playWithKeys(song, capture, machine::ClockKind::Virtual, {});
  if (whole.empty()) return 1;
  const uint64_t lengthNs = whole.back().microseconds * 1000;
  // A play from the start sends its first event at that event's own time:
  // the wait the figures of a new position at the start leave out.
  const std::size_t first = newPosition(whole, 0);
  if (first == whole.size()) return 1;
  const double firstEventUs =
      static_cast<double>(whole[first].microseconds - whole.front().microseconds);
  // The loading: a play quit at once, the first byte after the output opened.
  std::vector<double> loads;
  for (int r = 0; r < rounds; ++r) {
    const auto bytes = playWithKeys(song, capture, machine::ClockKind::Real, {{0, 'q'}});
    if (bytes.empty()) return 1;
    loads.push_back(static_cast<double>(bytes.front().microseconds));
  }
  std::printf("load_and_map %.0f\n", median(loads));
  std::fflush(stdout);
  // Keys wait for the play to have started, and a seek to have settled.
  const double slowest = *std::max_element(loads.begin(), loads.end());
  const uint64_t startNs = static_cast<uint64_t>(slowest * 1000);
  const uint64_t gapNs = 150 * kMs + 2 * startNs;

  struct Measure {
    const char* name;
    uint64_t position;  // where the key is pressed
    int16_t key;
  } measures[] = {
      {"seek_ahead_to_half", lengthNs / 2 >= 5 * kSecond + gapNs ? lengthNs / 2 - 5 * kSecond : 0,
       machine::kKeyRight},
      {"seek_ahead_to_end", std::max(lengthNs - std::min(lengthNs, 4 * kSecond), gapNs),
       machine::kKeyRight},
      {"seek_back_to_a_tenth", lengthNs / 10 + 5 * kSecond, machine::kKeyLeft},
      {"seek_back_to_start", 0, machine::kKeyPageUp},
      {"replay_from_start", 0, 0x0D},
  };
  for (const Measure& measure : measures) {
    // A song too short for the keys' steps of 5 seconds has no such seek:
    // "nan", as a user could not make it either.
    const bool settles = lengthNs > startNs + kCalibrationNs + gapNs + kSecond;
    const bool atStart = measure.key == machine::kKeyPageUp || measure.key == 0x0D;
    const bool inside = atStart ? measure.position == 0 : measure.position >= gapNs;
    if (!settles || !inside || measure.position + kSecond > lengthNs) {
      std::printf("%s nan\n", measure.name);
      continue;
    }
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
      std::vector<TimedKey> keys;
      const uint64_t keyNs = reach(keys, startNs, measure.position, gapNs, measure.key);
      keys.push_back({keyNs + gapNs + kSecond, 'q'});  // the play ends soon after
      // A round whose keys were seen too late to tell is played once more.
      double time = -1;
      for (int attempt = 0; attempt < 2 && time < 0; ++attempt) {
        time = keyToPosition(playWithKeys(song, capture, machine::ClockKind::Real, keys), startNs,
                             keyNs);
        if (time < 0) {
          std::fprintf(stderr, "pc98play-seek-bench: %s: the key sent nothing\n", measure.name);
        }
      }
      if (time < 0) return 1;
      times.push_back(atStart ? std::max(0.0, time - firstEventUs) : time);
    }
    std::printf("%s %.0f\n", measure.name, median(times));
    std::fflush(stdout);
  }
  std::printf("song_microseconds %llu\n", static_cast<unsigned long long>(lengthNs / 1000));
  std::remove(capture.c_str());
  rmdir(folder);
  return 0;
}
