/*
 * Reads track data into allocated blocks of at most 65408 bytes, chained from common::tracks
 * through records taken in order from one table that the tracks share. resetTrackStorage comes
 * before the first loadTrack of a song, and freeTrackStorage gives the blocks back through the
 * same chains, also after a failed load.
 */
#include "song/track_storage.h"

#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "sequencer/song_map.h"

namespace song {

using common::TrackChunk;

TrackChunk chunkRecords[kChunkRecords];
uint16_t chunkRecordsInUse = 0;

namespace {

// Copies up to n bytes from the stream into the block through the scratch
// buffer; answers how many arrived.
uint32_t copyFromStream(uint8_t* block, uint32_t n, std::FILE* stream) {
  uint32_t stored = 0;
  uint32_t remaining = n;
  while (remaining != 0) {
    const uint32_t request = remaining < common::kScratchSize ? remaining : common::kScratchSize;
    const std::size_t got = std::fread(common::scratchBuffer, 1, request, stream);
    std::memcpy(block + stored, common::scratchBuffer, got);
    remaining -= request;
    stored += static_cast<uint32_t>(got);
    if (got < request) break;
  }
  return stored;
}

}  // namespace

// Frees nothing: blocks still held have to go through freeTrackStorage first, because their
// pointers are dropped here.
void resetTrackStorage() {
  sequencer::releaseSongMap();
  for (auto& track : common::tracks) track.firstChunk = nullptr;
  for (auto& record : chunkRecords) {
    record.next = nullptr;
    record.block = nullptr;
  }
  chunkRecordsInUse = 0;
}

// Splits the data into full blocks and a remainder: 150000 bytes become 65408, 65408 and 19184.
// Size 0 leaves an empty chain and answers 0.
int loadTrack(int track, std::FILE* stream, uint32_t size) {
  common::TrackState& state = common::tracks[track];
  state.firstChunk = nullptr;
  while (size != 0) {
    const uint32_t piece = size <= kBlockSize ? size : kBlockSize;
    if (chunkRecordsInUse >= kChunkRecords) return 1;
    auto* block = static_cast<uint8_t*>(std::malloc(piece));
    if (block == nullptr) return 1;
    TrackChunk& record = chunkRecords[chunkRecordsInUse];
    record.next = state.firstChunk;
    record.block = block;
    record.length = static_cast<uint16_t>(piece);
    state.firstChunk = &record;  // built back to front, reversed below
    // The record is already linked, so the block of a short file can still be reached and freed.
    if (copyFromStream(block, piece, stream) < piece) return 2;
    ++chunkRecordsInUse;
    size -= piece;
  }
  TrackChunk* reversed = nullptr;
  for (TrackChunk* chunk = state.firstChunk; chunk != nullptr;) {
    TrackChunk* following = chunk->next;
    chunk->next = reversed;
    reversed = chunk;
    chunk = following;
  }
  state.firstChunk = reversed;
  return 0;
}

// The records stay linked with a null block, so a second call frees nothing twice.
void freeTrackStorage() {
  sequencer::releaseSongMap();
  for (auto& track : common::tracks) {
    for (TrackChunk* chunk = track.firstChunk; chunk != nullptr; chunk = chunk->next) {
      std::free(chunk->block);
      chunk->block = nullptr;
    }
  }
}

}  // namespace song
