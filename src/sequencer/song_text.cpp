// The song's words. Lyric syllables are joined into lines: a syllable
// starting with "/" or "\" begins a new line (the karaoke files' mark), one
// holding a carriage return or line feed ends its line there (the lyric
// events' mark). A karaoke file is one whose text events hold "@" headers;
// its other text events are its words, unless the song has lyric events.
#include "sequencer/song_text.h"

#include <cstdlib>
#include <cstring>

#include "common/text_decode.h"
#include "sequencer/track_reader.h"

namespace sequencer {

namespace {

struct Line {
  uint64_t tick;
  uint32_t offset;  // of its text in the pool, terminated
};

constexpr std::size_t kNameSize = 256;
// A text event's bytes are looked at up to here; the rest is left out.
constexpr std::size_t kRawSize = 1024;
// A line as long as this (in UTF-8 bytes) takes no more syllables: about
// what a status line has room for beside the title.
constexpr std::size_t kLineBytes = 80;

struct SongText {
  void* memory = nullptr;
  Line* lines = nullptr;
  int lineCapacity = 0;
  int lineCount = 0;
  char* pool = nullptr;
  std::size_t poolCapacity = 0;
  std::size_t poolUsed = 0;
  bool lineOpen = false;  // the last line takes the next syllable
  bool karaoke = false;   // an "@" header was met
  bool lyricEvents = false;
  bool haveSequenceName = false;
  bool haveTitle = false;
  char sequenceName[kNameSize] = "";
  char title[kNameSize] = "";
};
SongText text;

void forgetLines() {
  text.lineCount = 0;
  text.poolUsed = 0;
  text.lineOpen = false;
}

void endLine() {
  if (!text.lineOpen) return;
  text.lineOpen = false;
  if (text.poolUsed < text.poolCapacity) ++text.poolUsed;  // past its terminator
}

// Adds `count` raw bytes to the open line (opening one at `tick`). Words
// that never break go on in a new line once one holds kLineBytes.
void appendToLine(const uint8_t* bytes, std::size_t count, uint64_t tick) {
  if (count == 0 || text.pool == nullptr) return;
  if (text.lineOpen && text.poolUsed - text.lines[text.lineCount - 1].offset >= kLineBytes) {
    endLine();
  }
  if (!text.lineOpen) {
    if (text.lineCount >= text.lineCapacity) return;  // sized from the song: never
    text.lines[text.lineCount++] = Line{tick, static_cast<uint32_t>(text.poolUsed)};
    text.lineOpen = true;
  }
  // The terminator stands after the text and is written over by the next.
  const std::size_t room = text.poolCapacity - text.poolUsed;
  text.poolUsed += common::decodeText(bytes, count, text.pool + text.poolUsed, room);
}

void addSyllable(const uint8_t* bytes, std::size_t count, uint64_t tick) {
  if (count > 0 && (bytes[0] == '/' || bytes[0] == '\\')) {
    endLine();
    ++bytes;
    --count;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (bytes[i] != '\r' && bytes[i] != '\n') continue;
    appendToLine(bytes + start, i - start, tick);
    endLine();
    start = i + 1;
  }
  appendToLine(bytes + start, count - start, tick);
}

// A name decoded into `out`, without the spaces around it.
void takeName(const uint8_t* bytes, std::size_t count, char* out, std::size_t size) {
  while (count > 0 && (bytes[0] == ' ' || bytes[0] == '\t')) {
    ++bytes;
    --count;
  }
  std::size_t length = common::decodeText(bytes, count, out, size);
  while (length > 0 && out[length - 1] == ' ') out[--length] = '\0';
}

}  // namespace

bool prepareSongText() {
  releaseSongText();
  std::size_t stored = 0;
  for (uint32_t i = 0; i < common::trackCount; ++i) {
    for (const common::TrackChunk* chunk = common::tracks[i].firstChunk; chunk != nullptr;
         chunk = chunk->next) {
      stored += chunk->length;
    }
  }
  // A text event takes at least four bytes (delta, FFh, type, length), and a
  // byte decodes to at most three of UTF-8; each line adds its terminator.
  const std::size_t lines = stored / 4 + 1;
  const std::size_t pool = 3 * stored + lines + 1;
  void* memory = std::malloc(lines * sizeof(Line) + pool);
  if (memory == nullptr) return false;
  text.memory = memory;
  text.lines = static_cast<Line*>(memory);
  text.lineCapacity = static_cast<int>(lines);
  text.pool = static_cast<char*>(memory) + lines * sizeof(Line);
  text.poolCapacity = pool;
  text.pool[0] = '\0';
  return true;
}

void releaseSongText() {
  std::free(text.memory);
  text = SongText{};
}

void noteSongText(common::TrackState track, uint32_t index) {
  uint8_t byte = 0;
  if (!takeByte(track, byte) || byte != 0xFF) return;
  uint8_t type = 0;
  uint32_t length = 0;
  if (!takeByte(track, type) || !takeVarLen(track, length)) return;
  if (type != 0x01 && type != 0x03 && type != 0x05) return;
  if (type == 0x03 && (index != 0 || text.haveSequenceName)) return;
  if (type == 0x01 && text.lyricEvents) return;
  uint8_t raw[kRawSize];
  std::size_t count = 0;
  while (count < length && count < kRawSize && takeByte(track, raw[count])) ++count;
  const uint64_t tick = track.eventTime;
  switch (type) {
    case 0x03:
      takeName(raw, count, text.sequenceName, sizeof text.sequenceName);
      text.haveSequenceName = true;
      return;
    case 0x05:
      // Lyric events are the words: karaoke text met before them is not.
      if (!text.lyricEvents) forgetLines();
      text.lyricEvents = true;
      addSyllable(raw, count, tick);
      return;
    default:
      break;
  }
  if (count > 0 && raw[0] == '@') {
    text.karaoke = true;
    if (count > 1 && raw[1] == 'T' && !text.haveTitle) {
      takeName(raw + 2, count - 2, text.title, sizeof text.title);
      text.haveTitle = text.title[0] != '\0';
    }
    return;
  }
  if (text.karaoke) addSyllable(raw, count, tick);
}

const char* songName() {
  if (text.haveTitle) return text.title;
  if (text.haveSequenceName && text.sequenceName[0] != '\0') return text.sequenceName;
  return nullptr;
}

int lyricLineCount() {
  return text.lineCount;
}

uint64_t lyricLineTick(int line) {
  return text.lines[line].tick;
}

const char* lyricLine(int line) {
  return text.pool + text.lines[line].offset;
}

int lyricLineAt(uint64_t tick) {
  int low = 0;
  int high = text.lineCount - 1;
  if (high < 0 || text.lines[0].tick > tick) return -1;
  while (low < high) {
    const int middle = (low + high + 1) / 2;
    if (text.lines[middle].tick <= tick) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return low;
}

}  // namespace sequencer
