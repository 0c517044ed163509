// Cost of a seek on a song: from the key to the first byte at the new
// position (silence, the quiet chase, the rebuilt state, the first event),
// beside a replay from the start (the file loaded again, its map read, the
// reset messages, the first event), on the real clock with the null output.
// Built by CMake as build/pc98play-seek-bench; bench/seek.py runs it.
// Usage: pc98play-seek-bench SONG [ROUNDS]; prints "name microseconds" lines,
// the first the loading of the song with its map.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/common.h"
#include "common/tracks.h"
#include "host/host.h"
#include "machine/machine.h"
#include "sequencer/event_output.h"
#include "sequencer/scheduler.h"
#include "sequencer/song_map.h"
#include "sequencer/track_reader.h"
#include "settings/settings.h"
#include "song/track_storage.h"
#include "visual/note_list.h"

namespace {

double microsecondsNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) * 1e-3;
}

uint32_t word(std::FILE* f, int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<uint32_t>(std::fgetc(f));
  return value;
}

// Opens and stores the song as the player does, reads its map, sends the
// reset messages and starts the timer.
bool loadAndStart(const char* path) {
  song::freeTrackStorage();
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr || word(f, 4) != 0x4D546864) return false;
  word(f, 4);
  word(f, 2);
  word(f, 2);
  common::division = static_cast<int16_t>(word(f, 2));
  song::resetTrackStorage();
  for (uint32_t track = 0; track < common::kMaxTracks; ++track) {
    if (word(f, 4) != 0x4D54726B) break;
    if (song::loadTrack(track, f, word(f, 4)) != 0) return false;
  }
  std::fclose(f);
  if (!sequencer::prepareSongMap()) return false;  // as the loader sizes the tables
  common::fileTempo = 120;
  sequencer::buildSongMap();
  sequencer::initTrackQueue();
  sequencer::sendResetMessages();
  machine::startTickTimer();
  sequencer::applyTempo();
  return true;
}

// Sends the first event at the position, as the play loop would.
void firstEvent() {
  for (;;) {
    common::TrackState* track = sequencer::queuePop();
    if (track == nullptr) return;
    track->status = sequencer::fetchByte(*track);
    if (track->status != 0xFF) {
      sequencer::outputEvent(*track);
      track->eventTime += sequencer::readVarLen(*track);
      sequencer::queueInsert(*track);
      return;
    }
    if (sequencer::readMetaEvent(*track) == 0x2F) continue;
    track->eventTime += sequencer::readVarLen(*track);
    sequencer::queueInsert(*track);
  }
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
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  machine::Config config;
  config.midi = "null";
  config.display = "none";
  config.keyboardFd = -1;
  char error[256];
  if (!machine::prepare(config, error, sizeof error)) {
    std::fprintf(stderr, "%s\n", error);
    return 1;
  }
  machine::openMidiPort();
  common::resetSharedState();
  settings::setDefaults();
  visual::initNotePool();
  const double loadStart = microsecondsNow();
  if (!loadAndStart(argv[1])) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  std::printf("load_and_map %.0f\n", microsecondsNow() - loadStart);
  const uint64_t end = sequencer::songEndTick();
  struct Target {
    const char* name;
    uint64_t tick;
    bool backwards;
  } targets[] = {{"seek_ahead_to_half", end / 2, false},
                 {"seek_ahead_to_end", end, false},
                 {"seek_back_to_a_tenth", end / 10, true},
                 {"seek_back_to_start", 0, true}};
  for (const Target& target : targets) {
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
      const double start = microsecondsNow();
      sequencer::seekToTick(target.tick, target.backwards);
      firstEvent();
      times.push_back(microsecondsNow() - start);
    }
    std::printf("%s %.0f\n", target.name, median(times));
  }
  std::vector<double> replays;
  for (int r = 0; r < rounds; ++r) {
    const double start = microsecondsNow();
    machine::stopTickTimer();
    if (!loadAndStart(argv[1])) return 1;
    firstEvent();
    replays.push_back(microsecondsNow() - start);
  }
  std::printf("replay_from_start %.0f\n", median(replays));
  std::printf("events_per_song_end_tick %llu\n", static_cast<unsigned long long>(end));
  song::freeTrackStorage();
  machine::shutdown();
  return 0;
}
