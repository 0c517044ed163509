// The song as a whole: its tempo map and length, read from the stored tracks
// before it plays, and the seek that rebuilds the sound module's state at
// another place of the song.
#pragma once

#include <cstdint>

namespace sequencer {

// Reads every stored track from its start, after the song is loaded,
// without sending anything: the tempo changes and the tick of the last event
// the play loop waits for (any but a meta event other than a tempo). The
// tables are sized from the song: the tempo map by its stored bytes, the
// chase's parameters by its data controllers (6, 38, 96, 97). Stops quietly
// at malformed data, which the playback reports when it gets there. False
// when memory is short. Gives back the tables of the last song.
bool prepareSongMap();
// Gives the tables back (the track storage does when it is emptied).
void releaseSongMap();
// As a song starts to play: keeps ChannelState as it begins (a seek starts
// from it). Prepares the map first when the loader has not.
void buildSongMap();

// Song time of `tick` in nanoseconds, from the tempo map at the tempo offset
// in force, each tempo played as the tick timer plays it (tempoPeriod).
uint64_t songTimeNs(uint64_t tick);
// The first tick whose song time is `ns` or later.
uint64_t tickAtSongTime(uint64_t ns);
// The tick of the song's last event that the play loop waits for.
uint64_t songEndTick();
// Sets fileTempo to the tempo in force just before `tick` (the one a tempo
// event at `tick` itself replaces when it plays).
void setTempoBefore(uint64_t tick);

// Moves playback `seconds` of song time ahead (or back, when negative) from
// the tick in progress, within the song: silences the sounded channels
// (backwards also sends the reset messages), sends every system exclusive
// before the new position in song order and each channel's last bank,
// program, controllers, parameter numbers with the data that make their
// values, pitch bend and channel pressure, leaves ChannelState as playing
// there would, sets the tempo and the tick timer to the position, empties
// the note list and the trail, and leaves every track at its first event at
// or after the position, queued. Nothing is allocated. Ahead it goes at most
// to the song's last event, and only when that passes `eventTick`, the tick
// of the event the play loop waits for: false when it does not move.
bool seekBy(int32_t seconds, uint64_t eventTick);
// The same to an exact tick (benchmarks and tests).
void seekToTick(uint64_t tick, bool backwards);

}  // namespace sequencer
