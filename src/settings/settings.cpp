#include "settings/settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/common.h"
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

bool equalIgnoringAsciiCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a;
    char y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

// Opens `path` for reading, or failing that the file in the same directory
// whose name differs from it only in ASCII case (the first such name in byte
// order). Plain system calls: reading settings takes no heap memory.
int openIgnoringCase(const char* path) {
  const int exact = open(path, O_RDONLY | O_CLOEXEC);
  if (exact >= 0) return exact;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  if (*name == '\0') return -1;
  int directory = -1;
  if (slash == nullptr) {
    directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else if (slash == path) {
    directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    char part[4096];
    const auto length = static_cast<std::size_t>(slash - path);
    if (length >= sizeof part) return -1;
    std::memcpy(part, path, length);
    part[length] = '\0';
    directory = open(part, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (directory < 0) return -1;
  char best[256] = "";
  alignas(dirent64) char entries[4096];
  for (;;) {
    const ssize_t got = getdents64(directory, entries, sizeof entries);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      if (entry->d_type == DT_DIR) continue;
      if (!equalIgnoringAsciiCase(entry->d_name, name)) continue;
      if (best[0] == '\0' || std::strcmp(entry->d_name, best) < 0) {
        std::snprintf(best, sizeof best, "%s", entry->d_name);
      }
    }
  }
  const int file = best[0] != '\0' ? openat(directory, best, O_RDONLY | O_CLOEXEC) : -1;
  close(directory);
  return file;
}

// The settings file, read through a buffer of its own.
struct FileReader {
  int fd;
  int position;
  int length;
  char buffer[512];
};

// The next byte, or -1 at the end of the file or on a read error.
int nextByte(FileReader& reader) {
  if (reader.position == reader.length) {
    ssize_t got = 0;
    do {
      got = read(reader.fd, reader.buffer, sizeof reader.buffer);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return -1;
    reader.position = 0;
    reader.length = static_cast<int>(got);
  }
  return static_cast<unsigned char>(reader.buffer[reader.position++]);
}

// Up to size - 1 bytes, ending after a line end; false when nothing was read.
bool readPiece(FileReader& reader, char* piece, int size) {
  int count = 0;
  while (count < size - 1) {
    const int byte = nextByte(reader);
    if (byte < 0) break;
    piece[count++] = static_cast<char>(byte);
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

void loadSettings(const char* path) {
  char* const copy = common::scratchBuffer;
  const std::size_t length = std::strlen(path);
  if (length + sizeof ".cfg" > common::kScratchSize) return;  // no name can be formed
  std::memmove(copy, path, length + 1);
  char* const base = common::baseName(copy);
  if (char* dot = std::strrchr(base, '.')) *dot = '\0';
  std::strcat(copy, ".cfg");

  int fd = openIgnoringCase(base);
  if (fd < 0) fd = openIgnoringCase(copy);
  if (fd < 0) return;
  // The name is no longer needed: the buffer now takes the lines.
  static FileReader reader;
  reader.fd = fd;
  reader.position = 0;
  reader.length = 0;
  while (readPiece(reader, copy, kPieceSize)) applySettingsLine(copy);
  close(fd);
  visual::buildSpriteTable();
}

}  // namespace settings
