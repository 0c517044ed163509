// The song as a whole: its tempo map and length, read from the stored tracks
// before it plays, and the seek that rebuilds the sound module's state at
// another place of the song.
#pragma once

#include <cstdint>

namespace sequencer {

// At most this many tempo changes are mapped; later ones count as the last.
inline constexpr int kMaxTempoChanges = 8192;
// At most this many system exclusives before a seek's position are sent
// again (the latest ones).
inline constexpr int kMaxChasedSysex = 1024;

// Reads every stored track from its start without sending anything: the
// tempo changes and the tick of the last channel or system-exclusive event.
// Stops quietly at malformed data, which the playback reports when it gets
// there.
void buildSongMap();

// Song time of `tick` in nanoseconds, from the tempo map at the tempo offset
// in force (each tempo bounded to 1..600 BPM).
uint64_t songTimeNs(uint32_t tick);
// The first tick whose song time is `ns` or later.
uint32_t tickAtSongTime(uint64_t ns);
// The tick of the song's last channel or system-exclusive event.
uint32_t songEndTick();
// The file tempo (BPM) in force at `tick`: the last tempo event before it.
int16_t fileTempoAt(uint32_t tick);

// Moves playback `seconds` of song time ahead (or back, when negative) from
// the tick in progress, within the song: silences the sounded channels
// (backwards also sends the reset messages), sends every system exclusive
// before the new position and each channel's last bank, program,
// controllers, parameter numbers and data, pitch bend and channel pressure,
// sets the tempo and the tick timer to the position, empties the note list
// and the trail, and leaves every track at its first event at or after the
// position, queued. Nothing is allocated.
void seekBy(int32_t seconds);
// The same to an exact tick (benchmarks and tests).
void seekToTick(uint32_t tick, bool backwards);

}  // namespace sequencer
