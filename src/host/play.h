// The player as a library: a list of songs played with one Config, the exit
// status returned. The command line (src/cli) is one caller; tests and
// benchmarks are others.
#pragma once

#include <cstdio>

#include "driver/driver.h"
#include "host/host.h"

namespace host {

// The most settings a command line's table may have.
inline constexpr int kMaxSettingRows = 32;

// Everything a play is given: what the machine is prepared with, and what
// the player itself does with the list.
struct Config {
  machine::Config machine;
  driver::RepeatMode repeat = driver::RepeatMode::Off;  // PC98PLAY_REPEAT
  // A song with a loop: its loop played this many times (1: as written),
  // then faded out over this many seconds (0: the song's end follows).
  uint32_t loops = 1;      // PC98PLAY_LOOPS
  double fadeSeconds = 0;  // PC98PLAY_FADE
  // A batch output (a folder or a pattern): the extension of a folder's
  // files (null: flac, mkv for video:), and how many songs render at once
  // (0: one per core).
  const char* format = nullptr;  // PC98PLAY_FORMAT
  int jobs = 0;                  // PC98PLAY_JOBS
  // A song of a batch: its output is one file, whatever its name reads as.
  bool batchSong = false;
  // The rows whose value came from their option: messages name the option.
  bool byOption[kMaxSettingRows] = {};
  // Writes a line of `error` that names a setting (the command line names
  // its option when `byOption` says it came from one); null: as it stands.
  void (*reportError)(const char* error, const bool* byOption, std::FILE* err) = nullptr;
};

// Plays the `count` songs `names` (as typed, opened so; kept for the run)
// with `config`, from preparing the machine to its closing reset and the
// screen given back, and returns the exit status. Nothing else of the
// process ends it: a break or a failed output deep inside returns here.
int play(const Config& config, int count, char** names);

}  // namespace host
