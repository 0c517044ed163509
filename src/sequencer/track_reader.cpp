#include "sequencer/track_reader.h"

#include "common/common.h"
#include "textui/text_panels.h"

namespace sequencer {

using common::TrackChunk;
using common::TrackState;

uint8_t fetchByte(TrackState& track) {
  while (track.bytesLeft-- == 0) {
    TrackChunk* next = track.currentChunk->next;
    track.currentChunk = next;
    if (next == nullptr) reportTrackError(track, "Unexpected data end");
    track.readIndex = 0;
    track.bytesLeft = next->length;
  }
  return track.currentChunk->block[track.readIndex++];
}

void unreadByte(TrackState& track) {
  if (track.readIndex != 0) {
    --track.readIndex;
    ++track.bytesLeft;
    return;
  }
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
  track.currentChunk = previous;
  track.readIndex = static_cast<uint16_t>(previous->length - 1);
  track.bytesLeft = 1;
}

uint32_t readVarLen(TrackState& track) {
  uint32_t value = 0;
  uint8_t byte = 0;
  do {
    byte = fetchByte(track);
    value = (value << 7) | (byte & 0x7Fu);
  } while ((byte & 0x80u) != 0);
  return value;
}

bool readTempo(TrackState& track, int16_t& bpm) {
  const uint32_t b1 = fetchByte(track);
  const uint32_t b2 = fetchByte(track);
  const uint32_t b3 = fetchByte(track);
  const uint32_t microseconds = (b1 << 16) | (b2 << 8) | b3;
  if (microseconds == 0) return false;
  bpm = static_cast<int16_t>(static_cast<uint16_t>(60000000u / microseconds));
  return true;
}

uint8_t readMetaEvent(TrackState& track) {
  const uint8_t type = fetchByte(track);
  const uint32_t length = readVarLen(track);
  if (type == 0x51) {
    int16_t bpm = 0;
    if (readTempo(track, bpm)) common::fileTempo = bpm;
  } else {
    for (uint16_t left = static_cast<uint16_t>(length); left != 0; --left) fetchByte(track);
  }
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
  const long index = static_cast<long>(&track - common::tracks);
  textui::showMessage("ERROR: %s at position %ld track %d", text, static_cast<long>(position),
                      static_cast<int>(index));
  throw common::AbortTrap{common::kOutcomeEscape};
}

}  // namespace sequencer
