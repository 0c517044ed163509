#include "song/song_playback.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/tracks.h"
#include "interaction/wait_loop.h"
#include "machine/machine.h"
#include "sequencer/scheduler.h"
#include "sequencer/song_map.h"
#include "sequencer/song_text.h"
#include "settings/settings.h"
#include "song/track_storage.h"
#include "textui/text_panels.h"
#include "visual/note_list.h"
#include "visual/visualizer.h"

namespace song {

namespace {

constexpr uint32_t kHeaderId = 0x4D546864;  // "MThd"
constexpr uint32_t kTrackId = 0x4D54726B;   // "MTrk"
constexpr uint32_t kRiffId = 0x52494646;    // "RIFF"
constexpr uint32_t kRmidId = 0x524D4944;    // "RMID"
constexpr uint32_t kDataId = 0x64617461;    // "data"

// The song file's stream buffer, so that loading takes no memory but the blocks.
char streamBuffer[4096];

// The file position of the next byte, and where the song's bytes end: the
// end of a RIFF file's "data" chunk, so that what follows it is never read.
struct SongBounds {
  uint64_t position = 0;
  uint64_t end = UINT64_MAX;
};
SongBounds bounds;

int nextByte(std::FILE* stream) {
  if (bounds.position >= bounds.end) return EOF;
  const int byte = std::fgetc(stream);
  if (byte != EOF) ++bounds.position;
  return byte;
}

// Four bytes big-endian; 0 when the file has fewer.
uint32_t readSignature(std::FILE* stream) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int byte = nextByte(stream);
    if (byte == EOF) return 0;
    value = (value << 8) | static_cast<uint32_t>(byte);
  }
  return value;
}

uint8_t readByte(std::FILE* stream) {
  const int byte = nextByte(stream);
  if (byte == EOF) throw common::EofTrap{};
  return static_cast<uint8_t>(byte);
}

// Four bytes little-endian, as RIFF sizes are; false when the file has fewer.
bool readRiffSize(std::FILE* stream, uint32_t& size) {
  size = 0;
  for (int i = 0; i < 4; ++i) {
    const int byte = nextByte(stream);
    if (byte == EOF) return false;
    size |= static_cast<uint32_t>(byte) << (8 * i);
  }
  return true;
}

// After "RIFF": finds the "data" chunk of an RMID form and bounds the song to
// it. Returns the signature of the song inside, or 0 when there is none.
uint32_t enterRiffMidi(std::FILE* stream) {
  uint32_t size = 0;
  if (!readRiffSize(stream, size) || readSignature(stream) != kRmidId) return 0;
  for (;;) {
    const uint32_t id = readSignature(stream);
    uint32_t length = 0;
    if (id == 0 || !readRiffSize(stream, length)) return 0;
    if (id == kDataId) {
      bounds.end = bounds.position + length;
      return readSignature(stream);
    }
    const uint64_t padded = static_cast<uint64_t>(length) + (length & 1u);
    if (std::fseek(stream, static_cast<long>(padded), SEEK_CUR) != 0) return 0;
    bounds.position += padded;
  }
}

uint16_t readWord16(std::FILE* stream) {
  const uint16_t high = readByte(stream);
  return static_cast<uint16_t>((high << 8) | readByte(stream));
}

uint32_t readWord32(std::FILE* stream) {
  const uint32_t high = readWord16(stream);
  return (high << 16) | readWord16(stream);
}

bool atEnd(std::FILE* stream) {
  const int byte = nextByte(stream);
  if (byte == EOF) return true;
  std::ungetc(byte, stream);
  --bounds.position;
  return false;
}

// Reads the header and every enabled track. Returns true when the song is
// ready to play; otherwise the message is shown and everything given back
// except the stream.
bool loadSong(std::FILE* stream, const char* path, const char* name, int index, int count,
              bool& storageReset) {
  readWord32(stream);  // header length, not used
  const uint16_t format = readWord16(stream);
  if (format >= 2) {
    char what[40];
    std::snprintf(what, sizeof what, "Can't play format %d", static_cast<int16_t>(format));
    textui::showFileError(name, path, what);
    return false;
  }
  readWord16(stream);  // number of tracks, not used
  common::division = static_cast<int16_t>(readWord16(stream));
  if (common::division < 0) {
    textui::showFileError(name, path, "Can't handle SMPTE time code");
    return false;
  }
  if (common::division == 0) {
    textui::showFileError(name, path, "Can't handle division 0");
    return false;
  }

  settings::setDefaults();
  settings::loadProgramSettings(common::programPath);
  settings::loadSettings(path);  // beside the song as typed
  machine::computeDecayPeriod(common::division);
  visual::installDecayPass();
  visual::initNotePool();
  textui::drawNumbersColumn();
  textui::beginFileDisplay(common::baseName(name), index, count);

  resetTrackStorage();
  storageReset = true;
  for (uint32_t track = 0;; ++track) {
    if (atEnd(stream) || readWord32(stream) != kTrackId) {
      if (sequencer::prepareSongText() && sequencer::prepareSongMap()) {
        textui::showSongName(sequencer::songName());
        return true;
      }
      textui::showMessage("ERROR: %s: Not enough memory", name);
      freeTrackStorage();
      return false;
    }
    if (track >= common::kMaxTracks) {
      textui::showFileError(name, path, "Too many tracks");
      freeTrackStorage();
      return false;
    }
    const uint32_t length = readWord32(stream);
    if (track < sizeof common::trackEnable && common::trackEnable[track] == 0) {
      std::fseek(stream, static_cast<long>(length), SEEK_CUR);
      bounds.position += length;
      continue;
    }
    // A chunk that runs past the song's bounds holds what lies inside them.
    const uint64_t inside = bounds.end - bounds.position;
    const bool cut = length > inside;
    int result = loadTrack(track, stream, cut ? static_cast<uint32_t>(inside) : length);
    bounds.position += cut ? inside : length;
    if (cut && result == 0) result = 2;
    if (result == 1 || result == 2) {
      textui::showFileError(name, path, result == 1 ? "Not enough memory" : "Unexpected EOF");
      freeTrackStorage();
      return false;
    }
  }
}

bool playedThrough = false;

}  // namespace

bool lastSongPlayedThrough() {
  return playedThrough;
}

common::PlayOutcome playSong(const char* path, const char* name, int index, int count) {
  playedThrough = false;
  std::FILE* stream = machine::openSong(path);
  const int reason = stream == nullptr ? errno : 0;
  if (stream == nullptr) {
    textui::showFileError(name, path, "Can't open", std::strerror(reason));
    return common::kOutcomeEscape;
  }
  std::setvbuf(stream, streamBuffer, _IOFBF, sizeof streamBuffer);
  bounds = SongBounds{};
  uint32_t signature = readSignature(stream);
  if (signature == kRiffId) signature = enterRiffMidi(stream);
  if (signature != kHeaderId) {
    textui::showFileError(name, path, "Not a standard MIDI file");
    std::fclose(stream);
    return common::kOutcomeNext;
  }

  bool storageReset = false;
  bool ready = false;
  try {
    ready = loadSong(stream, path, name, index, count, storageReset);
  } catch (const common::EofTrap&) {
    textui::showFileError(name, path, "Unexpected EOF");
    if (storageReset) freeTrackStorage();
  }
  if (!ready) {
    std::fclose(stream);
    return common::kOutcomeNext;
  }

  common::PlayOutcome outcome = common::kOutcomeNext;
  machine::announceSong(index, count, path);
  try {
    sequencer::playTracks();
    interaction::endSong();
    playedThrough = true;
  } catch (const common::AbortTrap& trap) {
    outcome = trap.outcome;
  }
  visual::eraseTrail();
  machine::stopTickTimer();
  freeTrackStorage();
  std::fclose(stream);
  return outcome;
}

}  // namespace song
