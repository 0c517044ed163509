/*
 * Reads a track's bytes across its linked chunks. The current chunk, the read index and the count
 * of bytes left move together, and a new chunk is entered only when a byte beyond the old one is
 * needed. The take and skip functions return false at the end of the data, while the fetch and
 * read functions built on them report the error and throw, so their callers need no check.
 */
#include "sequencer/track_reader.h"

#include "common/common.h"
#include "textui/text_panels.h"

namespace sequencer {

using common::TrackChunk;
using common::TrackState;

namespace {

// The fetch that failed counts as one byte past the end.
[[noreturn]] void reportDataEnd(TrackState& track) {
  // With no current chunk, the report adds up the whole track and then one byte: chunks of 100 and
  // 20 bytes give position 121.
  track.currentChunk = nullptr;
  reportTrackError(track, "Unexpected data end");
}

}  // namespace

bool takeByteFromNextChunk(TrackState& track, uint8_t& byte) {
  // A loop, so that empty chunks are passed over. At the end the last chunk stays current, and a
  // further call fails again.
  while (track.bytesLeft == 0) {
    TrackChunk* next = track.currentChunk != nullptr ? track.currentChunk->next : nullptr;
    if (next == nullptr) return false;
    track.currentChunk = next;
    track.readIndex = 0;
    track.bytesLeft = next->length;
  }
  --track.bytesLeft;
  byte = track.currentChunk->block[track.readIndex++];
  return true;
}

uint8_t fetchByte(TrackState& track) {
  uint8_t byte = 0;
  if (!takeByte(track, byte)) reportDataEnd(track);
  return byte;
}

void unreadByteFromPreviousChunk(TrackState& track) {
  // The byte lies in the chunk before the current one.
  TrackChunk* previous = nullptr;
  if (track.currentChunk != track.firstChunk) {
    for (TrackChunk* chunk = track.firstChunk; chunk != nullptr; chunk = chunk->next) {
      if (chunk->next == track.currentChunk) {
        previous = chunk;
        break;
      }
    }
  }
  if (previous == nullptr) reportTrackError(track, "Sorry, it's my program error");
  // Chunks link forwards only, hence the walk from the first. For a previous chunk of 100 bytes
  // the index becomes 99 with one byte left, after which reading moves on again.
  track.currentChunk = previous;
  track.readIndex = static_cast<uint16_t>(previous->length - 1);
  track.bytesLeft = 1;
}

bool skipBytes(TrackState& track, uint32_t count) {
  for (;;) {
    const uint32_t here = count < track.bytesLeft ? count : track.bytesLeft;
    track.readIndex = static_cast<uint16_t>(track.readIndex + here);
    track.bytesLeft = static_cast<uint16_t>(track.bytesLeft - here);
    count -= here;
    // Tested before moving on, so a skip that ends exactly with the last chunk succeeds.
    if (count == 0) return true;
    TrackChunk* next = track.currentChunk != nullptr ? track.currentChunk->next : nullptr;
    if (next == nullptr) return false;
    track.currentChunk = next;
    track.readIndex = 0;
    track.bytesLeft = next->length;
  }
}

uint32_t readVarLen(TrackState& track) {
  uint32_t value = 0;
  if (!takeVarLen(track, value)) reportDataEnd(track);
  return value;
}

bool takeMetaEvent(TrackState& track, uint8_t& type, uint32_t& microseconds) {
  microseconds = 0;
  uint32_t length = 0;
  if (!takeByte(track, type) || !takeVarLen(track, length)) return false;
  if (type == 0x51) {
    uint8_t b[3] = {};
    for (uint8_t& part : b) {
      if (!takeByte(track, part)) return false;
    }
    // Big-endian: 07 A1 20 gives 500000.
    microseconds = (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2];
    return true;
  }
  return skipBytes(track, static_cast<uint16_t>(length));
}

uint8_t readMetaEvent(TrackState& track) {
  uint8_t type = 0;
  uint32_t microseconds = 0;
  if (!takeMetaEvent(track, type, microseconds)) reportDataEnd(track);
  // Zero leaves the tempo in force unchanged.
  if (microseconds != 0) common::setFileTempo(microseconds);
  return type;
}

void reportTrackError(TrackState& track, const char* text) {
  uint32_t position = 0;
  for (TrackChunk* chunk = track.firstChunk; chunk != nullptr && chunk != track.currentChunk;
       chunk = chunk->next) {
    position += chunk->length;
  }
  if (track.currentChunk != nullptr) {
    position += static_cast<uint32_t>(track.currentChunk->length - track.bytesLeft);
  } else {
    position += 1;  // the failed fetch counts as one byte
  }
  // The number comes from the address, so the track must be an element of common::tracks, not a
  // copy.
  const long index = static_cast<long>(&track - common::tracks);
  textui::showMessage("ERROR: %s at position %ld track %d", text, static_cast<long>(position),
                      static_cast<int>(index));
  throw common::AbortTrap{common::kOutcomeEscape};
}

}  // namespace sequencer
