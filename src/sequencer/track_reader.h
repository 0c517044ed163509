// Byte-level reading of one track's stored data, and the decoding of its
// events that playing and the seek's chase share.
#pragma once

#include <cstdint>

#include "common/tracks.h"

namespace sequencer {

// The next byte of the track; false at the end of its data, the track then
// left at that end.
bool takeByte(common::TrackState& track, uint8_t& byte);
// The same; on running out of data reports "Unexpected data end" and does
// not return.
uint8_t fetchByte(common::TrackState& track);
// Steps back over the byte that the last fetch returned.
void unreadByte(common::TrackState& track);
bool takeVarLen(common::TrackState& track, uint32_t& value);
uint32_t readVarLen(common::TrackState& track);

// What an event is, from its first byte (in track.status).
enum class EventKind : uint8_t { Channel, SystemExclusive, Meta, Illegal };
// Applies running status: a status byte is kept for the events after it; a
// data byte is stepped back over and the running status stands in
// track.status. Meta events (FFh) leave running status alone.
EventKind takeEventStatus(common::TrackState& track);
// Data bytes of a channel message of this status: 1 or 2.
int channelDataBytes(uint8_t status);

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
