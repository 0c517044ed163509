// Shared types, state and helpers of the player.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/message.h"

namespace common {

// Result of one song; the file loop picks the next file from it.
using PlayOutcome = int16_t;
inline constexpr PlayOutcome kOutcomeNext = 0;      // ran to its end or unusable
inline constexpr PlayOutcome kOutcomeEscape = 1;    // next file
inline constexpr PlayOutcome kOutcomeQuit = 2;      // q or Q
inline constexpr PlayOutcome kOutcomeSame = 3;      // Return
inline constexpr PlayOutcome kOutcomePrevious = 4;  // Backspace

// PlayerFlags bits.
inline constexpr uint16_t kFlagTextLayerShown = 1u << 1;
inline constexpr uint16_t kFlagPanelShown = 1u << 2;
inline constexpr uint16_t kFlagMessageOnScreen = 1u << 14;
extern uint16_t playerFlags;

struct ChannelState {
  uint8_t enabled;     // 0 mutes the channel
  uint8_t isDrum;      // drum-set names and drum colours
  uint8_t program;     // 0xFF: no program yet
  uint8_t volume;      // controller 7
  uint8_t expression;  // controller 11
  int16_t pitchBend;   // 14-bit value less 0x2000
};
extern ChannelState channels[16];

struct VisualSettings {
  int16_t trailGain;
  int16_t releaseLength;
  int16_t decayStep;
  int16_t periodOffset;
  int16_t notePoolSize;
  uint8_t spriteRows[4];
  uint16_t palette[16];
  uint8_t programColourMap[128];
  uint8_t drumColourMap[128];
};
extern VisualSettings visualSettings;
extern uint8_t trackEnable[32];

// Ticks per quarter note of the current song; never negative while it plays.
extern int16_t division;
// Tempo of the song's last tempo event and the user's change to it, in BPM.
extern int16_t fileTempo;
extern int16_t tempoOffset;
// The same tempo event's own length of a beat: the exact tempo played.
extern uint32_t fileTempoMicroseconds;
inline constexpr uint32_t kDefaultBeatMicroseconds = 500'000;  // 120 BPM
// The tempo played always lies within these bounds.
inline constexpr int16_t kMinTempo = 1;
inline constexpr int16_t kMaxTempo = 600;
// The whole BPM of a beat of `microseconds` (> 0): 60,000,000 / microseconds,
// the low 16 bits of the quotient taken as a signed number.
int16_t tempoFromMicroseconds(uint32_t microseconds);
// A tempo event of `microseconds` (> 0): fileTempo and its exact beat.
void setFileTempo(uint32_t microseconds);
// `bpm` + `offset` within kMinTempo..kMaxTempo.
int16_t boundedTempo(int16_t bpm, int16_t offset);
// The tempo the rows show: fileTempo + tempoOffset within the bounds.
int16_t tempoInForce();

// The program's full path, for the program-wide settings file; set at start
// and kept for the run.
extern const char* programPath;

// One general buffer, used in turn by loading, settings and text formatting.
inline constexpr std::size_t kScratchSize = 4096;
extern char scratchBuffer[kScratchSize];

// The part of a path after its last directory separator ('\\' or '/'), or
// after the last colon when there is none, or the whole path.
const char* baseName(const char* path);
char* baseName(char* path);

// Writes `value` in decimal, left-aligned and padded with spaces to `width`
// (printf's "%-*d" without its cost), then a NUL; returns where the NUL is.
char* putLeftAligned(char* out, int value, int width);

// A message of the player, as formatMessageList (common/message.h) writes it.
void formatMessage(char* out, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// `text` and a line end to `out`, its control bytes as "?".
void putMessageLine(const char* text, std::FILE* out);

// ASCII-only case conversions, in place.
void toUpperAscii(char* text);
void toLowerAscii(char* text);

// The two non-local return points of a song. Thrown only where the trap is
// resumed and caught only where it is armed.
struct EofTrap {};
struct AbortTrap {
  PlayOutcome outcome;
};

// Restores every shared value to its state at program start (tests).
void resetSharedState();

}  // namespace common
