/*
 * Holds a song's track data as chains of heap blocks, one chain for each entry of common::tracks.
 * Loading cuts a track into pieces, pushes each onto the front of its chain, then turns the chain
 * round into file order. A song begins with resetTrackStorage, and freeTrackStorage must follow
 * even a failed load, since the blocks taken so far stay linked.
 */
#include "song/track_storage.h"

#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "sequencer/song_map.h"
#include "sequencer/song_text.h"

namespace song {

using common::TrackChunk;

uint32_t chunkRecordsInUse = 0;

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

// Drops the chains without freeing their blocks, so those of an earlier song must already have
// been given back.
void resetTrackStorage() {
  sequencer::releaseSongMap();
  sequencer::releaseSongText();
  for (uint32_t i = 0; i < common::trackCapacity; ++i) common::tracks[i].firstChunk = nullptr;
  common::trackCount = 0;
  chunkRecordsInUse = 0;
}

int loadTrack(uint32_t track, std::FILE* stream, uint32_t size) {
  if (!common::reserveTracks(track + 1)) return 1;
  // Numbers of disabled tracks are passed over by the caller, so the count follows the highest
  // number loaded.
  if (track >= common::trackCount) common::trackCount = track + 1;
  common::TrackState& state = common::tracks[track];
  state.firstChunk = nullptr;
  while (size != 0) {
    // 100,000 bytes become pieces of 65,408 and 34,592; the limit also keeps each length within
    // its 16 bits.
    const uint32_t piece = size <= kBlockSize ? size : kBlockSize;
    // The record and its block in one piece of memory, given back as one.
    auto* record = static_cast<TrackChunk*>(std::malloc(sizeof(TrackChunk) + piece));
    if (record == nullptr) return 1;
    record->next = state.firstChunk;
    record->block = reinterpret_cast<uint8_t*>(record + 1);
    record->length = static_cast<uint16_t>(piece);
    state.firstChunk = record;  // built back to front, reversed below
    // The record is already linked here, so freeTrackStorage still finds it after a short read.
    if (copyFromStream(record->block, piece, stream) < piece) return 2;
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

void freeTrackStorage() {
  sequencer::releaseSongMap();
  sequencer::releaseSongText();
  for (uint32_t i = 0; i < common::trackCount; ++i) {
    common::TrackState& track = common::tracks[i];
    for (TrackChunk* chunk = track.firstChunk; chunk != nullptr;) {
      // Read before the free, which takes the record along with its block.
      TrackChunk* following = chunk->next;
      std::free(chunk);
      chunk = following;
    }
    track.firstChunk = nullptr;
    track.currentChunk = nullptr;
  }
}

}  // namespace song
