// Copies track chunks into memory blocks before a song plays.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/tracks.h"

namespace song {

inline constexpr uint32_t kBlockSize = 65408;  // largest block
inline constexpr int kChunkRecords = 42;       // blocks a song may hold

extern common::TrackChunk chunkRecords[kChunkRecords];
extern uint16_t chunkRecordsInUse;

// Empties every track's chain and the record table.
void resetTrackStorage();

// Stores `size` bytes of `stream` as the data of `track`.
// 0: stored; 1: not enough memory (or more than 42 blocks); 2: file too short.
int loadTrack(int track, std::FILE* stream, uint32_t size);

// Gives back every block reachable from the tracks' chains.
void freeTrackStorage();

}  // namespace song
