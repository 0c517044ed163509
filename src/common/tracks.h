// Stored track data and the reading state of each track.
#pragma once

#include <cstdint>

namespace common {

// The most "MTrk" chunks a song may have: the most the header can count.
inline constexpr uint32_t kMaxTracks = 65535;
// Tracks held without taking memory; a song with more has its table taken
// when it is loaded.
inline constexpr uint32_t kTracksInPlace = 32;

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
  uint64_t eventTime;        // absolute tick of the next event
  uint8_t status;            // byte read where the event's status is expected
  uint8_t runningStatus;     // last status taken from this track; 0 = none
};

// The song's tracks by number: trackCount of them in use (the last stored
// track's number + 1), room for trackCapacity.
extern TrackState* tracks;
extern uint32_t trackCount;
extern uint32_t trackCapacity;
// Makes room for tracks 0..count-1 (loading only: it may move the table);
// the new records are empty. False when memory is short.
bool reserveTracks(uint32_t count);

}  // namespace common
