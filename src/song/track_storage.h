// Copies track chunks into memory blocks before a song plays.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/tracks.h"

namespace song {

inline constexpr uint32_t kBlockSize = 65408;  // largest block

// Blocks stored for the song; each is taken with its TrackChunk record.
extern uint32_t chunkRecordsInUse;

// Empties every track's chain.
void resetTrackStorage();

// Stores `size` bytes of `stream` as the data of `track` (0..65,534).
// 0: stored; 1: not enough memory; 2: file too short.
int loadTrack(uint32_t track, std::FILE* stream, uint32_t size);

// Gives back every block reachable from the tracks' chains and empties them.
void freeTrackStorage();

}  // namespace song
