// Waiting for each event's time while the display moves and keys are obeyed.
#pragma once

#include <cstdint>

#include "common/tracks.h"

namespace interaction {

// Returns false once TickCounter has reached track.eventTime; true, before
// that, when a seek key asks the play loop to move (takeSeek). A key that
// ends the song leaves through common::AbortTrap instead. While paused
// (Space) it waits for keys with the song's clock standing still.
bool waitForEventTime(const common::TrackState& track);
// The seconds the seek keys asked for since the last call (+5 Right, -5
// Left, +30 Page Down, -30 Page Up, added up).
int32_t takeSeek();
// A song starts: not paused, no seek asked for, the time shown afresh.
void beginSong();
// The song has played to its end: the titles show its whole time.
void endSong();
bool playbackPaused();
// Ctrl-Z: pauses a playing song before the process stops, and plays it on
// after fg (machine::setSuspendHandlers).
void suspendPause();
void suspendResume();

// The next key code 0..255, or -1 when none is waiting; never blocks.
int16_t pollKey();

// Acts on one key code as the key table says (tests drive it directly).
void handleKey(int16_t key);

}  // namespace interaction
