/*
 * Holds the state shared by the whole player and the small tempo, path and text helpers that work
 * on it. A tempo event goes through setFileTempo, which stores the rounded-down BPM beside the
 * exact beat length; tempoInForce then adds the user's offset and clamps the sum. The track table
 * starts in a static array and moves to the heap once a song needs more room, so a pointer into it
 * does not outlive a growing reserveTracks call.
 */
#include "common/common.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/tracks.h"

namespace common {

uint16_t playerFlags = 0;
ChannelState channels[16] = {};
VisualSettings visualSettings = {};
uint8_t trackEnable[32] = {};
int16_t division = 0;
int16_t fileTempo = 120;
uint32_t fileTempoMicroseconds = kDefaultBeatMicroseconds;
int16_t tempoOffset = 0;
char scratchBuffer[kScratchSize] = {};
const char* programPath = "";
namespace {
TrackState tracksInPlace[kTracksInPlace] = {};
}  // namespace
TrackState* tracks = tracksInPlace;
uint32_t trackCount = 0;
uint32_t trackCapacity = kTracksInPlace;

bool reserveTracks(uint32_t count) {
  if (count <= trackCapacity) return true;
  // Doubles up to kMaxTracks, or takes count itself if that is larger: from 32, a count of 33
  // gives 64 and a count of 200 gives 200.
  uint32_t capacity = trackCapacity * 2 < kMaxTracks ? trackCapacity * 2 : kMaxTracks;
  if (capacity < count) capacity = count;
  // Zeroed memory makes the records past the copied ones empty. On failure the old table and its
  // capacity stay in force.
  auto* grown = static_cast<TrackState*>(std::calloc(capacity, sizeof(TrackState)));
  if (grown == nullptr) return false;
  std::memcpy(grown, tracks, trackCapacity * sizeof(TrackState));
  if (tracks != tracksInPlace) std::free(tracks);
  tracks = grown;
  trackCapacity = capacity;
  return true;
}

int16_t tempoFromMicroseconds(uint32_t microseconds) {
  // 500,000 gives 120; 1,000 gives 60,000, which turns into -5,536 and is later raised to
  // kMinTempo by boundedTempo.
  return static_cast<int16_t>(static_cast<uint16_t>(60'000'000u / microseconds));
}

void setFileTempo(uint32_t microseconds) {
  fileTempo = tempoFromMicroseconds(microseconds);
  fileTempoMicroseconds = microseconds;
}

int16_t boundedTempo(int16_t bpm, int16_t offset) {
  const auto tempo = static_cast<int16_t>(bpm + offset);
  return tempo < kMinTempo ? kMinTempo : tempo > kMaxTempo ? kMaxTempo : tempo;
}

int16_t tempoInForce() {
  return boundedTempo(fileTempo, tempoOffset);
}

const char* baseName(const char* path) {
  const char* sep = nullptr;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') sep = p;
  }
  if (sep != nullptr) return sep + 1;
  // Reached only without a separator, so "A:SONG.MID" gives "SONG.MID".
  const char* colon = std::strrchr(path, ':');
  return colon != nullptr ? colon + 1 : path;
}

char* baseName(char* path) {
  return const_cast<char*>(baseName(static_cast<const char*>(path)));
}

char* putLeftAligned(char* out, int value, int width) {
  char digits[12];
  int count = 0;
  // Negated as unsigned, so that INT_MIN has its digits too.
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  // Digits come out lowest first and are copied backwards below; testing at the end lets 0 yield
  // one digit.
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  char* at = out;
  if (value < 0) *at++ = '-';
  while (count > 0) *at++ = digits[--count];
  while (at - out < width) *at++ = ' ';
  *at = '\0';
  return at;
}

void formatMessage(char* out, std::size_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  formatMessageList(out, size, format, arguments);
  va_end(arguments);
}

void putMessageLine(const char* text, std::FILE* out) {
  for (const char* p = text; *p != '\0'; ++p) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not count as below 0x20 where
    // char is signed.
    const auto byte = static_cast<unsigned char>(*p);
    std::fputc(byte < 0x20 || byte == 0x7F ? '?' : byte, out);
  }
  std::fputc('\n', out);
}

void toUpperAscii(char* text) {
  for (; *text != '\0'; ++text) {
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
  }
}

void toLowerAscii(char* text) {
  for (; *text != '\0'; ++text) {
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
  }
}

void resetSharedState() {
  playerFlags = 0;
  std::memset(channels, 0, sizeof channels);
  std::memset(&visualSettings, 0, sizeof visualSettings);
  std::memset(trackEnable, 0, sizeof trackEnable);
  division = 0;
  fileTempo = 120;
  fileTempoMicroseconds = kDefaultBeatMicroseconds;
  tempoOffset = 0;
  // Must come before tracks is pointed back, as the old pointer tells whether there is a heap
  // table to free.
  if (tracks != tracksInPlace) std::free(tracks);
  tracks = tracksInPlace;
  trackCapacity = kTracksInPlace;
  trackCount = 0;
  std::memset(tracksInPlace, 0, sizeof tracksInPlace);
}

}  // namespace common
