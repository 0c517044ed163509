#include "settings/settings.h"

#include <cstring>

#include "common/common.h"
#include "machine/machine.h"
#include "visual/graphics.h"

namespace settings {

namespace {

constexpr uint16_t kDefaultPalette[16] = {0x000, 0x00F, 0xF00, 0xF0F, 0x0F0, 0x0FF, 0xFF0, 0xFFF,
                                          0x888, 0x00A, 0xA00, 0xA0A, 0x0A0, 0x0AA, 0xAA0, 0xAAA};

// Longest piece of a line taken by one read (80 bytes with the terminator).
constexpr int kPieceSize = 80;

void skipBlanks(const char*& at) {
  while (*at == ' ' || *at == '\t') ++at;
}

// Decimal with an optional sign, wrapping in 16 bits; no digit reads as 0.
int16_t readDecimal(const char*& at) {
  skipBlanks(at);
  bool negative = false;
  if (*at == '+' || *at == '-') negative = *at++ == '-';
  uint16_t value = 0;
  while (*at >= '0' && *at <= '9') value = static_cast<uint16_t>(value * 10 + (*at++ - '0'));
  return static_cast<int16_t>(negative ? static_cast<uint16_t>(0u - value) : value);
}

// Lower-case hexadecimal, no sign or prefix; higher digits shift out.
uint16_t readHex(const char*& at) {
  skipBlanks(at);
  uint16_t value = 0;
  for (;; ++at) {
    int digit = 0;
    if (*at >= '0' && *at <= '9') {
      digit = *at - '0';
    } else if (*at >= 'a' && *at <= 'f') {
      digit = *at - 'a' + 10;
    } else {
      return value;
    }
    value = static_cast<uint16_t>(value << 4 | digit);
  }
}

uint16_t readBinary(const char*& at) {
  skipBlanks(at);
  uint16_t value = 0;
  while (*at == '0' || *at == '1') value = static_cast<uint16_t>(value << 1 | (*at++ - '0'));
  return value;
}

int16_t clamp(int16_t value, int16_t low, int16_t high) {
  return value < low ? low : value > high ? high : value;
}

// Reads the two decimals of a "c"-like line; the first must lie in 1..limit.
bool readIndexedByte(const char* at, int limit, int& index, uint8_t& value) {
  index = readDecimal(at);
  const int16_t second = readDecimal(at);
  if (index < 1 || index > limit) return false;
  value = static_cast<uint8_t>(second);
  return true;
}

void applyValueCommand(char letter, const char* at) {
  common::VisualSettings& s = common::visualSettings;
  switch (letter) {
    case 'g':
      s.trailGain = clamp(readDecimal(at), 1, 15);
      break;
    case 's':
      s.releaseLength = clamp(readDecimal(at), 1, 15);
      break;
    case 'd':
      s.decayStep = clamp(readDecimal(at), 1, 15);
      break;
    case 'm':
      s.periodOffset = readDecimal(at);
      break;
    case 'v':
      s.notePoolSize = clamp(readDecimal(at), 4, 100);
      break;
    default:
      break;
  }
}

// The settings file's first bytes, read at the start of a song.
char fileText[machine::kSettingsFileLimit];

// Reads `name` + ".cfg" from the directory `directory` (its first `length`
// bytes) into fileText; -1 when there is no such file.
long readFile(const char* directory, std::size_t length, const char* name, std::size_t nameLength) {
  char file[256];  // a file name has at most 255 bytes: a longer one cannot exist
  if (nameLength + sizeof ".cfg" > sizeof file) return -1;
  std::memcpy(file, name, nameLength);
  std::memcpy(file + nameLength, ".cfg", sizeof ".cfg");
  return machine::readSettingsFile(directory, length, file, fileText, sizeof fileText);
}

// Up to size - 1 bytes of `text` from `at`, ending after a line end; false
// when nothing was left.
bool readPiece(const char* text, std::size_t length, std::size_t& at, char* piece, int size) {
  int count = 0;
  while (count < size - 1 && at < length) {
    const char byte = text[at++];
    piece[count++] = byte;
    if (byte == '\n') break;
  }
  piece[count] = '\0';
  return count > 0;
}

}  // namespace

void applySettingsLine(char* line) {
  common::toLowerAscii(line);
  common::VisualSettings& s = common::visualSettings;
  const char* at = line + 1;
  int index = 0;
  uint8_t value = 0;
  switch (line[0]) {
    case 'p': {
      const int16_t entry = readDecimal(at);
      const uint16_t word = readHex(at);
      if (entry >= 0 && entry <= 15) s.palette[entry] = word;
      break;
    }
    case 'g': {
      const int16_t row = readDecimal(at);
      const uint16_t pattern = readBinary(at);
      if (row >= 0 && row <= 3) s.spriteRows[row] = static_cast<uint8_t>(pattern);
      break;
    }
    case 'm': {
      const int16_t program = readDecimal(at);
      const int16_t colour = readDecimal(at);
      if (program >= 1 && program <= 128) {
        s.programColourMap[program - 1] = static_cast<uint8_t>(colour);
      }
      break;
    }
    case 'r': {
      const int16_t note = readDecimal(at);
      const int16_t colour = readDecimal(at);
      if (note >= 0 && note <= 127) s.drumColourMap[note] = static_cast<uint8_t>(colour);
      break;
    }
    case 'c':
      if (readIndexedByte(at, 16, index, value)) common::channels[index - 1].enabled = value;
      break;
    case 't':
      // Tracks counted from 1 in file order; 0 skips the "MTrk" chunk.
      if (readIndexedByte(at, 32, index, value)) common::trackEnable[index - 1] = value;
      break;
    case 'v':
      if (line[1] != '\0') applyValueCommand(line[1], line + 2);
      break;
    default:
      break;
  }
}

void setDefaults() {
  common::VisualSettings& s = common::visualSettings;
  s.trailGain = 3;
  s.releaseLength = 10;
  s.periodOffset = 0;
  s.decayStep = 1;
  s.notePoolSize = 100;
  constexpr uint8_t kRows[4] = {0x00, 0x00, 0x38, 0x38};
  std::memcpy(s.spriteRows, kRows, sizeof kRows);
  visual::buildSpriteTable();
  std::memcpy(s.palette, kDefaultPalette, sizeof kDefaultPalette);
  for (int program = 0; program < 128; ++program) {
    s.programColourMap[program] = static_cast<uint8_t>((program / 8) % 13 + 1);
  }
  std::memset(s.drumColourMap, 14, sizeof s.drumColourMap);
  for (common::ChannelState& channel : common::channels) {
    channel.enabled = 1;
    channel.isDrum = 0;
  }
  common::channels[9].isDrum = 1;
  std::memset(common::trackEnable, 1, sizeof common::trackEnable);
}

namespace {

// Applies the first `length` bytes of fileText, when a file was read.
void applyFileText(long length) {
  if (length < 0) return;
  char* const piece = common::scratchBuffer;
  std::size_t at = 0;
  while (readPiece(fileText, static_cast<std::size_t>(length), at, piece, kPieceSize)) {
    applySettingsLine(piece);
  }
  visual::buildSpriteTable();
}

}  // namespace

void loadSettings(const char* path) {
  // The name looked for: the last part of the path with its extension
  // replaced by ".cfg"; first alone in the current directory, then beside
  // the path as typed.
  const char* const base = common::baseName(path);
  const char* const dot = std::strrchr(base, '.');
  const char* const end = dot != nullptr ? dot : base + std::strlen(base);
  const char* const slash = std::strrchr(path, '/');
  const char* const name = slash != nullptr ? slash + 1 : path;
  long length = readFile("", 0, base, static_cast<std::size_t>(end - base));
  if (length < 0 && (slash != nullptr || name != base)) {
    length = readFile(path, static_cast<std::size_t>(name - path), name,
                      static_cast<std::size_t>(end - name));
  }
  applyFileText(length);
}

void loadProgramSettings(const char* programPath) {
  const char* const base = common::baseName(programPath);
  const char* const dot = std::strrchr(base, '.');
  const auto nameLength =
      static_cast<std::size_t>((dot != nullptr ? dot : base + std::strlen(base)) - base);
  long length = readFile("", 0, base, nameLength);
  for (const char* const* folder = machine::configFolders(); length < 0 && *folder != nullptr;
       ++folder) {
    length = readFile(*folder, std::strlen(*folder), base, nameLength);
  }
  if (length < 0 && base != programPath) {
    length = readFile(programPath, static_cast<std::size_t>(base - programPath), base, nameLength);
  }
  applyFileText(length);
}

}  // namespace settings
