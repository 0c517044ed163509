// The song's words, read before it plays: its name (a karaoke file's "@T"
// title, else the sequence name of the first track) and its lyric lines
// (lyric events, or a karaoke file's text events) with the tick each begins
// at, all decoded to UTF-8 into tables sized from the stored song.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/tracks.h"

namespace sequencer {

// Empties the tables and sizes them for the stored tracks, before the song
// map's reading meets their text. False when memory is short.
bool prepareSongText();
void releaseSongText();
// The event at `track`'s position, met in playing order on track `index`:
// taken when it is a text event the song's words come from.
void noteSongText(common::TrackState track, uint32_t index);

// The song's own name, or nullptr when it has none.
const char* songName();
// The lyric lines in the order they begin.
int lyricLineCount();
uint64_t lyricLineTick(int line);
const char* lyricLine(int line);
// The line in force at `tick`: the last that began at or before it, -1 when
// none has yet.
int lyricLineAt(uint64_t tick);

}  // namespace sequencer
