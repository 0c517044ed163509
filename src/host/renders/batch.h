// A batch: one file per song, rendered by as many processes as there are
// cores, each a plain one-song render. An output names a batch when it is a
// folder ("file:DIR/", "video:DIR/", the extension from --format) or a
// pattern ("file:%n.flac": %n the song's name without its extension, %i its
// number in the list, %% a %).
#pragma once

#include <cstddef>

#include "host/host.h"

namespace host {
struct Config;
}

namespace host::batch {

// The extensions a folder's files may take.
inline constexpr const char* kFormats = "flac, wav, ogg, opus (file:), mkv, mp4, webm (video:)";

// True when `midi` (PC98PLAY_MIDI as given) names a folder or a pattern.
bool named(const char* midi);

// Checks the batch output of `config.midi` with `format` (null: flac for
// file:, mkv for video:) and looks its row up, as the output of its files
// would be. False with one line in `error`.
bool lookUp(machine::Config& config, const char* format, char* error, std::size_t errorSize);

// Renders each of the `count` songs `names` into its own file, `jobs` at a
// time (0: one per core), and returns the exit status: 0 when every song
// was written, 130 after a break, else 1.
int run(const Config& config, int count, char** names);

}  // namespace host::batch
