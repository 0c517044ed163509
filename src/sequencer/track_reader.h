// Byte-level reading of one track's stored data, and the decoding of its
// events that playing and the seek's chase share.
#pragma once

#include <cstdint>

#include "common/tracks.h"

namespace sequencer {

// The next byte of the track; false at the end of its data, the track then
// left at that end.
bool takeByteFromNextChunk(common::TrackState& track, uint8_t& byte);
inline bool takeByte(common::TrackState& track, uint8_t& byte) {
  if (track.bytesLeft == 0) return takeByteFromNextChunk(track, byte);
  --track.bytesLeft;
  byte = track.currentChunk->block[track.readIndex++];
  return true;
}
// The same; on running out of data reports "Unexpected data end" and does
// not return.
uint8_t fetchByte(common::TrackState& track);
// Steps back over the byte that the last fetch returned.
void unreadByteFromPreviousChunk(common::TrackState& track);
inline void unreadByte(common::TrackState& track) {
  if (track.readIndex == 0) return unreadByteFromPreviousChunk(track);
  --track.readIndex;
  ++track.bytesLeft;
}
inline bool takeVarLen(common::TrackState& track, uint32_t& value) {
  value = 0;
  uint8_t byte = 0;
  do {
    if (!takeByte(track, byte)) return false;
    value = (value << 7) | (byte & 0x7Fu);
  } while ((byte & 0x80u) != 0);
  return true;
}
// Steps over `count` bytes; false when the data ends first (the track then
// left at its end).
bool skipBytes(common::TrackState& track, uint32_t count);
uint32_t readVarLen(common::TrackState& track);

// What an event is, from its first byte (in track.status).
enum class EventKind : uint8_t { Channel, SystemExclusive, Meta, Illegal };
// Applies running status: a status byte is kept for the events after it; a
// data byte is stepped back over and the running status stands in
// track.status. Meta events (FFh) leave running status alone.
inline EventKind takeEventStatus(common::TrackState& track) {
  if (track.status == 0xFF) return EventKind::Meta;
  if ((track.status & 0x80) != 0) {
    track.runningStatus = track.status;
  } else {
    unreadByte(track);
    track.status = track.runningStatus;
  }
  const uint8_t status = track.status;
  if (status == 0xF0 || status == 0xF7) return EventKind::SystemExclusive;
  const int kind = status >> 4;
  return kind < 0x8 || kind == 0xF ? EventKind::Illegal : EventKind::Channel;
}
// Data bytes of a channel message of this status: 1 or 2.
inline int channelDataBytes(uint8_t status) {
  const int kind = status >> 4;
  return kind == 0xC || kind == 0xD ? 1 : 2;
}

// A meta event after its FFh: its type and, for a tempo event, the
// microseconds of a beat (0 for any other, and for a tempo of 0). A tempo
// takes exactly three bytes whatever its length says; the others skip their
// length (its low 16 bits). False at the end of the data.
bool takeMetaEvent(common::TrackState& track, uint8_t& type, uint32_t& microseconds);
// The same for playing: a tempo is stored in fileTempo at once.
uint8_t readMetaEvent(common::TrackState& track);

// Shows "ERROR: <text> at position P track N" and abandons the song.
[[noreturn]] void reportTrackError(common::TrackState& track, const char* text);

}  // namespace sequencer
