// Byte-level reading of one track's stored data while a song plays.
#pragma once

#include <cstdint>

#include "common/tracks.h"

namespace sequencer {

// The next byte of the track; on running out of data reports
// "Unexpected data end" and does not return.
uint8_t fetchByte(common::TrackState& track);
// Steps back over the byte that the last fetchByte returned.
void unreadByte(common::TrackState& track);
uint32_t readVarLen(common::TrackState& track);
// Reads a three-byte tempo; false for a tempo of 0, which has no BPM.
bool readTempo(common::TrackState& track, int16_t& bpm);
// Reads a meta event after its FFh; a tempo is stored in fileTempo at once.
uint8_t readMetaEvent(common::TrackState& track);
// Shows "ERROR: <text> at position P track N" and abandons the song.
[[noreturn]] void reportTrackError(common::TrackState& track, const char* text);

}  // namespace sequencer
