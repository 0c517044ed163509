// One song from opening its file to its clean-up.
#pragma once

#include <cstdint>

#include "common/common.h"

namespace song {

// Plays the file opened as `path`; `name` (upper case) is what the display
// and the messages show. `index` counts from 1 among `count` files.
common::PlayOutcome playSong(const char* path, const char* name, int index, int count);
// True when the last playSong played its song to the end (what a repeat of
// one song plays again).
bool lastSongPlayedThrough();

}  // namespace song
