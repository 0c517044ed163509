// Stored track data and the reading state of each track.
#pragma once

#include <cstdint>

namespace common {

inline constexpr int kMaxTracks = 32;

// One stored block of one track's data.
struct TrackChunk {
  TrackChunk* next;  // following block of the same track, in file order
  uint8_t* block;    // the block's first data byte
  uint16_t length;   // 1..65,408 bytes
};

struct TrackState {
  uint16_t readIndex;        // index of the next byte in currentChunk's block
  uint16_t bytesLeft;        // bytes of currentChunk not yet fetched
  TrackChunk* firstChunk;    // null: the track has no data in this song
  TrackChunk* currentChunk;  // null once the data has run out
  uint32_t eventTime;        // absolute tick of the next event, modulo 2^32
  uint8_t status;            // byte read where the event's status is expected
  uint8_t runningStatus;     // last status taken from this track; 0 = none
};

extern TrackState tracks[kMaxTracks];

}  // namespace common
