// The render's file. WAV is written by hand so that standard output can
// take it; the compressed types go through libsndfile, as FluidSynth's own
// renderer does.
#include "host/renders/sound_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "host/renders/audio/limiter.h"
#include "host/renders/audio/loudness.h"
#include "machine/machine_internal.h"

namespace machine::detail {
namespace {

constexpr std::size_t kBufferBytes = 256 * 1024;
constexpr std::size_t kHeaderBytes = 44;
// The lengths a WAV on a pipe carries, as sox writes them.
constexpr uint32_t kOpenDataLength = 0x7FFFF000;
// The most sample bytes a WAV's 32-bit lengths can state, in whole frames.
constexpr uint64_t kMostDataBytes = (0xFFFFFFFFull - 36) & ~uint64_t{3};
// libsndfile's own error codes with a text; it has fewer than these.
constexpr int kLibraryCodes = 150;

struct SoundFileState {
  bool open = false;
  SoundType type = SoundType::Wav;
  int fd = -1;
  bool seekable = false;
  int rate = 44100;
  SNDFILE* sndfile = nullptr;
  uint64_t written = 0;  // bytes libsndfile has written, for a descriptor that cannot tell
  int writeErrno = 0;    // the system's reason of the first write that failed
  uint64_t dataBytes = 0;
  std::size_t used = 0;
  bool failed = false;
  char error[256] = "";
  char bytes[kBufferBytes];
  int16_t samples[8192];
  audio::Dither dither;
  bool tagRoom = false;      // the placeholder comment the ReplayGain tags take the place of
  bool roomSettled = false;  // libsndfile has the placeholder: its header is to be written
  bool tagsKnown = false;
  uint64_t frames = 0;  // written so far
  bool loopKnown = false;
  uint64_t loopStart = 0;  // frames
  uint64_t loopLength = 0;
  double loudness = 0.0;
  double peak = 0.0;
};
SoundFileState file;

void put32(char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

void put16(char* at, uint16_t value) {
  at[0] = static_cast<char>(value & 0xFF);
  at[1] = static_cast<char>(value >> 8);
}

// `after`: the bytes of the chunks that follow the data.
void wavHeader(char* header, uint32_t dataLength, uint32_t after = 0) {
  std::memcpy(header, "RIFF", 4);
  put32(header + 4, dataLength + 36 + after);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  put32(header + 16, 16);
  put16(header + 20, 1);  // PCM
  put16(header + 22, 2);
  put32(header + 24, static_cast<uint32_t>(file.rate));
  put32(header + 28, static_cast<uint32_t>(file.rate) * 4);
  put16(header + 32, 4);
  put16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  put32(header + 40, dataLength);
}

bool fail(const char* reason) {
  if (!file.failed) std::snprintf(file.error, sizeof file.error, "%s", reason);
  file.failed = true;
  return false;
}

// A write that waits for a slow reader, given up half a second after a break
// request; false with the system's reason kept.
bool writeBytes(const void* bytes, std::size_t length) {
  if (file.writeErrno != 0) return false;
  errno = 0;
  if (writeWaiting(file.fd, static_cast<const char*>(bytes), length) == WriteOutcome::Failed) {
    file.writeErrno = errno != 0 ? errno : EIO;
    return false;
  }
  return true;
}

bool flushBytes() {
  if (file.used == 0) return true;
  const bool written = writeBytes(file.bytes, file.used);
  file.used = 0;
  return written || fail(std::strerror(file.writeErrno));
}

// libsndfile writes through these: a write that fails is kept here and
// counted as written there, so that the library goes its usual way to the
// end (and frees what it holds) while the render stops at its next check.
sf_count_t ioLength(void*) {
  struct stat info {};
  return fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode) ? info.st_size : 0;
}

sf_count_t ioSeek(sf_count_t offset, int whence, void*) {
  return file.seekable ? lseek(file.fd, offset, whence) : -1;
}

sf_count_t ioRead(void* bytes, sf_count_t count, void*) {
  const ssize_t got = file.seekable ? read(file.fd, bytes, static_cast<std::size_t>(count)) : 0;
  return got > 0 ? got : 0;
}

sf_count_t ioWrite(const void* bytes, sf_count_t count, void*) {
  if (writeBytes(bytes, static_cast<std::size_t>(count))) {
    file.written += static_cast<uint64_t>(count);
  }
  return count;
}

sf_count_t ioTell(void*) {
  return file.seekable ? lseek(file.fd, 0, SEEK_CUR) : static_cast<sf_count_t>(file.written);
}

SF_VIRTUAL_IO io{ioLength, ioSeek, ioRead, ioWrite, ioTell};

// Why libsndfile failed: the system's reason when a write failed, else its
// own text for a code it has one for (it prints to standard output, and
// says nothing, for any other).
const char* libraryReason(SNDFILE* sndfile) {
  if (file.writeErrno != 0) return std::strerror(file.writeErrno);
  const int code = sf_error(sndfile);
  return code > 0 && code < kLibraryCodes ? sf_error_number(code) : "write error";
}

// What a libsndfile call left: false, with the reason, when a write failed.
bool libraryWrote(bool done) {
  if (file.writeErrno != 0) return fail(std::strerror(file.writeErrno));
  return done || fail(libraryReason(file.sndfile));
}

bool endsWith(const char* path, const char* extension) {
  const std::size_t length = std::strlen(path);
  const std::size_t tail = std::strlen(extension);
  return length > tail && strcasecmp(path + length - tail, extension) == 0;
}

// The comment libsndfile writes at the start of a FLAC, Vorbis or Opus file,
// holding the room that the ReplayGain tags take once the song is measured:
// the tags are known only at the end, when the header is long written.
constexpr char kTagRoom[] =
    "pc98play...................................................................................";
// With a loop, more room: LOOPSTART and LOOPLENGTH take it beside them.
constexpr char kLoopTagRoom[] =
    "pc98play..................................................................................."
    "................................................................";
constexpr std::size_t kHeadBytes = 128 * 1024;  // where the headers lie
// A smpl chunk of one loop: its header, nine fields and the loop's six.
constexpr uint32_t kSampleChunkBytes = 8 + 36 + 24;

// Whether the comment's value, `length` bytes at `value`, is one of the placeholders.
bool isTagRoom(const char* value, std::size_t length) {
  for (const char* room : {kTagRoom, kLoopTagRoom}) {
    if (std::strlen(room) == length && std::memcmp(value, room, length) == 0) return true;
  }
  return false;
}

// Whether the loop lies within what was written (a render stopped early ends before it).
bool loopWritten() {
  return file.loopKnown && file.loopStart + file.loopLength <= file.frames;
}

uint32_t get32(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// A Vorbis comment list (vendor, count, entries) from `old` of `oldLength`
// bytes, the placeholder left out and the ReplayGain tags added, into `out`;
// the peak written with `extraDigits` more decimals. Its length, or -1 when
// `old` is not a comment list or `out` has no room.
long commentList(const unsigned char* old, std::size_t oldLength, unsigned char* out,
                 std::size_t room, int extraDigits) {
  std::size_t at = 0;
  std::size_t used = 0;
  const auto take = [&](std::size_t n) { return at + n <= oldLength ? (at += n, true) : false; };
  const auto put = [&](const void* bytes, std::size_t n) {
    if (used + n > room) return false;
    std::memcpy(out + used, bytes, n);
    used += n;
    return true;
  };
  const auto put32le = [&](uint32_t value) {
    char bytes[4];
    put32(bytes, value);
    return put(bytes, 4);
  };
  if (!take(4)) return -1;
  const uint32_t vendorLength = get32(old);
  if (!take(vendorLength) || !put(old, 4 + vendorLength) || !take(4)) return -1;
  const uint32_t count = get32(old + at - 4);
  const std::size_t countAt = used;
  if (!put32le(0)) return -1;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!take(4)) return -1;
    const uint32_t length = get32(old + at - 4);
    const std::size_t entryAt = at;
    if (!take(length)) return -1;
    const char* entry = reinterpret_cast<const char*>(old + entryAt);
    const char* value = static_cast<const char*>(std::memchr(entry, '=', length));
    if (value != nullptr &&
        isTagRoom(value + 1, length - static_cast<std::size_t>(value + 1 - entry))) {
      continue;
    }
    if (!put(old + entryAt - 4, 4 + length)) return -1;
    ++kept;
  }
  char entry[96];
  const auto putEntry = [&](const char* format, auto... values) {
    const int n = std::snprintf(entry, sizeof entry, format, values...);
    if (!put32le(static_cast<uint32_t>(n)) || !put(entry, static_cast<std::size_t>(n)))
      return false;
    ++kept;
    return true;
  };
  if (file.tagsKnown) {
    char gain[32];
    char peak[32];
    audio::replayGainTexts(file.loudness, file.peak, gain, peak, sizeof peak);
    std::snprintf(peak, sizeof peak, "%.*f", 6 + extraDigits, file.peak);
    if (!putEntry("REPLAYGAIN_TRACK_GAIN=%s", gain) ||
        !putEntry("REPLAYGAIN_TRACK_PEAK=%s", peak)) {
      return -1;
    }
  }
  // The loop's place in samples, as game engines and players read it.
  if (loopWritten() &&
      (!putEntry("LOOPSTART=%llu", static_cast<unsigned long long>(file.loopStart)) ||
       !putEntry("LOOPLENGTH=%llu", static_cast<unsigned long long>(file.loopLength)))) {
    return -1;
  }
  put32(reinterpret_cast<char*>(out + countAt), kept);
  return static_cast<long>(used);
}

// FLAC: the comment block takes the tags, a padding block the rest of its room.
bool flacTags(unsigned char* head, std::size_t length, std::size_t& changedEnd) {
  if (length < 8 || std::memcmp(head, "fLaC", 4) != 0) return false;
  for (std::size_t at = 4; at + 4 <= length;) {
    const bool last = (head[at] & 0x80) != 0;
    const int type = head[at] & 0x7F;
    const std::size_t size = static_cast<std::size_t>(head[at + 1]) << 16 |
                             static_cast<std::size_t>(head[at + 2]) << 8 | head[at + 3];
    if (at + 4 + size > length) return false;
    if (type == 4) {
      unsigned char list[1024];
      if (size > sizeof list) return false;
      for (int extra = 0; extra < 4; ++extra) {
        const long made = commentList(head + at + 4, size, list, sizeof list, extra);
        if (made < 0) return false;
        const std::size_t rest = size - static_cast<std::size_t>(made);
        if (static_cast<std::size_t>(made) > size || (rest > 0 && rest < 4)) continue;
        const auto setHeader = [&](std::size_t where, bool isLast, int blockType, std::size_t n) {
          head[where] = static_cast<unsigned char>((isLast ? 0x80 : 0) | blockType);
          head[where + 1] = static_cast<unsigned char>(n >> 16 & 0xFF);
          head[where + 2] = static_cast<unsigned char>(n >> 8 & 0xFF);
          head[where + 3] = static_cast<unsigned char>(n & 0xFF);
        };
        setHeader(at, last && rest == 0, 4, static_cast<std::size_t>(made));
        std::memcpy(head + at + 4, list, static_cast<std::size_t>(made));
        if (rest > 0) {
          const std::size_t padding = at + 4 + static_cast<std::size_t>(made);
          setHeader(padding, last, 1, rest - 4);
          std::memset(head + padding + 4, 0, rest - 4);
        }
        changedEnd = at + 4 + size;
        return true;
      }
      return false;
    }
    if (last) return false;
    at += 4 + size;
  }
  return false;
}

// Ogg's checksum a byte at a time: every page of a file passes through it.
struct CrcTable {
  uint32_t entry[256];
};
constexpr CrcTable oggCrcTable() {
  CrcTable table{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte << 24;
    for (int bit = 0; bit < 8; ++bit) crc = crc & 0x80000000u ? crc << 1 ^ 0x04C11DB7u : crc << 1;
    table.entry[byte] = crc;
  }
  return table;
}
constexpr CrcTable kOggCrc = oggCrcTable();

uint32_t oggCrc(const unsigned char* bytes, std::size_t length) {
  uint32_t crc = 0;
  for (std::size_t i = 0; i < length; ++i) crc = crc << 8 ^ kOggCrc.entry[(crc >> 24) ^ bytes[i]];
  return crc;
}

// Ogg: the second packet (the comment header) is rewritten in place at its
// own length, the pages it lies on given their checksums again.
bool oggTags(unsigned char* head, std::size_t length, std::size_t& changedEnd) {
  struct Run {
    std::size_t at, length, page;
  };
  Run runs[64];
  int runCount = 0;
  std::size_t pages[64];
  int pageCount = 0;
  int packet = 0;
  std::size_t packetLength = 0;
  for (std::size_t at = 0; packet < 2;) {
    if (at + 27 > length || std::memcmp(head + at, "OggS", 4) != 0 || pageCount == 64) return false;
    const int segments = head[at + 26];
    if (at + 27 + static_cast<std::size_t>(segments) > length) return false;
    pages[pageCount++] = at;
    std::size_t body = at + 27 + static_cast<std::size_t>(segments);
    for (int i = 0; i < segments && packet < 2; ++i) {
      const std::size_t lace = head[at + 27 + i];
      if (body + lace > length) return false;
      if (packet == 1 && lace > 0) {
        if (runCount == 64) return false;
        runs[runCount++] = Run{body, lace, at};
        packetLength += lace;
      }
      body += lace;
      if (lace < 255) ++packet;
    }
    std::size_t pageEnd = at + 27 + static_cast<std::size_t>(segments);
    for (int i = 0; i < segments; ++i) pageEnd += head[at + 27 + i];
    at = pageEnd;
  }
  unsigned char old[4096];
  unsigned char made[4096];
  if (packetLength > sizeof old) return false;
  std::size_t got = 0;
  for (int i = 0; i < runCount; ++i) {
    std::memcpy(old + got, head + runs[i].at, runs[i].length);
    got += runs[i].length;
  }
  const bool vorbis = packetLength > 7 && std::memcmp(old, "\x03vorbis", 7) == 0;
  const bool opus = packetLength > 8 && std::memcmp(old, "OpusTags", 8) == 0;
  if (!vorbis && !opus) return false;
  const std::size_t prefix = vorbis ? 7 : 8;
  std::memset(made, 0, sizeof made);
  std::memcpy(made, old, prefix);
  // Vorbis ends its comments with a framing bit; what follows is read by no one.
  const std::size_t tail = vorbis ? 1 : 0;
  const long list = commentList(old + prefix, packetLength - prefix - tail, made + prefix,
                                packetLength - prefix - tail, 0);
  if (list < 0) return false;
  if (vorbis) made[prefix + static_cast<std::size_t>(list)] = 1;
  got = 0;
  for (int i = 0; i < runCount; ++i) {
    std::memcpy(head + runs[i].at, made + got, runs[i].length);
    got += runs[i].length;
  }
  for (int p = 0; p < pageCount; ++p) {
    bool touched = false;
    for (int i = 0; i < runCount; ++i) touched = touched || runs[i].page == pages[p];
    if (!touched) continue;
    const std::size_t at = pages[p];
    const int segments = head[at + 26];
    std::size_t end = at + 27 + static_cast<std::size_t>(segments);
    for (int i = 0; i < segments; ++i) end += head[at + 27 + i];
    std::memset(head + at + 22, 0, 4);
    const uint32_t crc = oggCrc(head + at, end - at);
    put32(reinterpret_cast<char*>(head + at + 22), crc);
    changedEnd = end;
  }
  return true;
}

// The stream serial every Ogg render carries, where libsndfile takes one
// from the time of day: two renders of one song are the same bytes.
constexpr uint32_t kOggSerial = 0x50433938;

// Gives the pages from the start up to `until` the serial `to`, each its
// checksum again, while each page is whole, checks out and carries `from`.
// The offset it stopped at: the file's end when every page was rewritten.
off_t setOggSerial(int fd, uint32_t from, uint32_t to, off_t until) {
  auto* page = reinterpret_cast<unsigned char*>(file.bytes);
  static_assert(sizeof file.bytes >= 27 + 255 + 255 * 255);
  off_t at = 0;
  while (at < until) {
    if (pread(fd, page, 27, at) != 27) return at;
    const std::size_t segments = page[26];
    if (std::memcmp(page, "OggS", 4) != 0 || page[4] != 0 || get32(page + 14) != from ||
        pread(fd, page + 27, segments, at + 27) != static_cast<ssize_t>(segments)) {
      return at;
    }
    std::size_t length = 27 + segments;
    for (std::size_t i = 0; i < segments; ++i) length += page[27 + i];
    const std::size_t body = length - 27 - segments;
    if (pread(fd, page + 27 + segments, body, at + 27 + static_cast<off_t>(segments)) !=
        static_cast<ssize_t>(body)) {
      return at;
    }
    const uint32_t stated = get32(page + 22);
    std::memset(page + 22, 0, 4);
    if (oggCrc(page, length) != stated) return at;
    put32(reinterpret_cast<char*>(page + 14), to);
    put32(reinterpret_cast<char*>(page + 22), oggCrc(page, length));
    if (pwrite(fd, page, 27, at) != 27) return at;
    at += static_cast<off_t>(length);
  }
  return at;
}

// Ogg: every page of the closed file given one fixed serial; a page that
// does not read as libsndfile writes them leaves the file as it was.
void fixOggSerial() {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", file.fd);
  const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  unsigned char first[27];
  struct stat status {};
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && pread(fd, first, 27, 0) == 27) {
    const uint32_t serial = get32(first + 14);
    const off_t reached = setOggSerial(fd, serial, kOggSerial, status.st_size);
    if (reached != status.st_size) setOggSerial(fd, kOggSerial, serial, reached);
  }
  close(fd);
}

// The placeholder comment, given to libsndfile before it writes the header
// (at its first frames, or as it closes): a loop known by then gets room.
void settleTagRoom() {
  if (file.roomSettled || file.sndfile == nullptr) return;
  file.roomSettled = true;
  // A file can take its tags at the end; a pipe cannot go back.
  struct stat status {};
  file.tagRoom =
      file.seekable && fstat(file.fd, &status) == 0 && S_ISREG(status.st_mode) &&
      sf_set_string(file.sndfile, SF_STR_COMMENT, file.loopKnown ? kLoopTagRoom : kTagRoom) == 0;
}

// The loop as a smpl chunk after the data: one forward loop, endless, its
// end the loop's last sample. False when that write failed.
bool writeSampleChunk() {
  char chunk[kSampleChunkBytes] = {};
  std::memcpy(chunk, "smpl", 4);
  put32(chunk + 4, kSampleChunkBytes - 8);
  put32(chunk + 16, static_cast<uint32_t>(1'000'000'000u / static_cast<uint32_t>(file.rate)));
  put32(chunk + 20, 60);  // the unity note: middle C, as written
  put32(chunk + 36, 1);   // one loop
  put32(chunk + 52, static_cast<uint32_t>(file.loopStart));
  put32(chunk + 56, static_cast<uint32_t>(file.loopStart + file.loopLength - 1));
  const off_t end = static_cast<off_t>(kHeaderBytes + file.dataBytes);
  if (pwrite(file.fd, chunk, sizeof chunk, end) == static_cast<ssize_t>(sizeof chunk)) return true;
  return fail(std::strerror(errno));
}

// The ReplayGain tags into the closed file's header, through a descriptor
// of its own that can read it.
void writeTags() {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", file.fd);
  const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  auto* head = reinterpret_cast<unsigned char*>(file.bytes);
  static_assert(sizeof file.bytes >= kHeadBytes);
  const ssize_t got = pread(fd, head, kHeadBytes, 0);
  std::size_t changedEnd = 0;
  if (got > 0) {
    const auto length = static_cast<std::size_t>(got);
    const bool done = file.type == SoundType::Flac ? flacTags(head, length, changedEnd)
                                                   : oggTags(head, length, changedEnd);
    if (done && pwrite(fd, head, changedEnd, 0) != static_cast<ssize_t>(changedEnd)) {
      fail(std::strerror(errno));
    }
  }
  close(fd);
}

}  // namespace

bool soundTypeFor(const char* path, SoundType& type) {
  static constexpr struct {
    const char* extension;
    SoundType type;
  } kTypes[] = {{".wav", SoundType::Wav},
                {".flac", SoundType::Flac},
                {".ogg", SoundType::Vorbis},
                {".oga", SoundType::Vorbis},
                {".opus", SoundType::Opus}};
  if (std::strcmp(path, "-") == 0) {
    type = SoundType::Wav;
    return true;
  }
  for (const auto& row : kTypes) {
    if (endsWith(path, row.extension)) {
      type = row.type;
      return true;
    }
  }
  return false;
}

const char* soundTypeName(SoundType type) {
  switch (type) {
    case SoundType::Wav:
      return "WAV file";
    case SoundType::Flac:
      return "FLAC file";
    case SoundType::Vorbis:
      return "Ogg Vorbis file";
    case SoundType::Opus:
      return "Opus file";
  }
  return "sound file";
}

bool opusTakesRate(int rate) {
  return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

bool soundFileOpen(const char* path, SoundType type, int rate, char* error, std::size_t errorSize) {
  soundFileClose();
  file.type = type;
  file.rate = rate;
  file.dataBytes = 0;
  file.written = 0;
  file.writeErrno = 0;
  file.used = 0;
  file.failed = false;
  file.tagRoom = false;
  file.roomSettled = false;
  file.tagsKnown = false;
  file.frames = 0;
  file.loopKnown = false;
  audio::ditherReset(file.dither);
  file.error[0] = '\0';
  char reason[256];
  OutputOpening how;
  how.dashIsStandardOutput = true;
  how.nonBlocking = true;  // a reader that stops reading holds the render up only until a break
  how.render = true;
  file.fd = openOutputFile(path, how, reason, sizeof reason);
  if (file.fd < 0) {
    formatError(error, errorSize, "pc98play: cannot open %s '%s': %s", soundTypeName(type), path,
                reason);
    return false;
  }
  file.seekable = lseek(file.fd, 0, SEEK_CUR) >= 0;
  if (type == SoundType::Wav) {
    wavHeader(file.bytes, kOpenDataLength);
    file.used = kHeaderBytes;
    file.open = true;
    return true;
  }
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = type == SoundType::Flac     ? SF_FORMAT_FLAC | SF_FORMAT_PCM_16
                : type == SoundType::Vorbis ? SF_FORMAT_OGG | SF_FORMAT_VORBIS
                                            : SF_FORMAT_OGG | SF_FORMAT_OPUS;
  file.sndfile = sf_open_virtual(&io, SFM_WRITE, &info, nullptr);
  if (file.sndfile == nullptr || file.writeErrno != 0) {
    formatError(error, errorSize, "pc98play: cannot write %s '%s': %s", soundTypeName(type), path,
                libraryReason(file.sndfile));
    if (file.sndfile != nullptr) sf_close(file.sndfile);
    file.sndfile = nullptr;
    close(file.fd);
    file.fd = -1;
    return false;
  }
  file.open = true;
  return true;
}

void soundFileSetLoop(uint64_t startFrame, uint64_t lengthFrames) {
  if (!file.open || file.frames > 0 || file.loopKnown || lengthFrames == 0) return;
  // A smpl chunk states samples in 32 bits.
  if (file.type == SoundType::Wav && startFrame + lengthFrames > 0xFFFFFFFFull) return;
  file.loopKnown = true;
  file.loopStart = startFrame;
  file.loopLength = lengthFrames;
}

void soundFileSetLoudness(double loudness, double truePeak) {
  file.loudness = loudness;
  file.peak = truePeak;
  file.tagsKnown = true;
}

bool soundFileWrite(const float* frames, int count) {
  if (!file.open || file.failed) return false;
  settleTagRoom();
  file.frames += static_cast<uint64_t>(count);
  if (file.type == SoundType::Vorbis || file.type == SoundType::Opus) {
    return libraryWrote(sf_writef_float(file.sndfile, frames, count) == count);
  }
  constexpr int kChunk = sizeof file.samples / sizeof file.samples[0] / 2;
  for (int at = 0; at < count; at += kChunk) {
    const int n = count - at < kChunk ? count - at : kChunk;
    for (int i = 0; i < 2 * n; ++i)
      file.samples[i] = audio::toDithered16(frames[2 * at + i], file.dither);
    if (file.type == SoundType::Flac) {
      if (!libraryWrote(sf_writef_short(file.sndfile, file.samples, n) == n)) return false;
      continue;
    }
    const std::size_t bytes = static_cast<std::size_t>(n) * 4;
    // A file whose lengths would no longer fit ends here, still whole.
    if (file.seekable && file.dataBytes + bytes > kMostDataBytes) {
      return fail("File too large (a WAV file ends at 4 GiB)");
    }
    if (file.used + bytes > kBufferBytes && !flushBytes()) return false;
    // WAV is little-endian, as this machine.
    std::memcpy(file.bytes + file.used, file.samples, bytes);
    file.used += bytes;
    file.dataBytes += bytes;
  }
  return true;
}

bool soundFileFlush() {
  if (!file.open || file.type != SoundType::Wav) return !file.failed;
  return !file.failed && flushBytes();
}

bool soundFileClose() {
  if (!file.open) return !file.failed;
  file.open = false;
  bool ok = !file.failed;
  if (file.type == SoundType::Wav) {
    ok = flushBytes() && ok;
    if (ok && file.seekable) {
      char header[kHeaderBytes];
      const uint64_t limit = 0xFFFFFFFFull - 36;
      const bool looped = loopWritten() && file.dataBytes + kSampleChunkBytes <= limit;
      if (looped) ok = writeSampleChunk();
      wavHeader(header, static_cast<uint32_t>(file.dataBytes < limit ? file.dataBytes : limit),
                looped ? kSampleChunkBytes : 0);
      if (pwrite(file.fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        ok = fail(std::strerror(errno));
      }
    }
  } else if (file.sndfile != nullptr) {
    settleTagRoom();
    const bool closed = sf_close(file.sndfile) == 0;
    file.sndfile = nullptr;
    if (ok) ok = libraryWrote(closed);
    if (ok && file.tagRoom && (file.tagsKnown || loopWritten())) {
      writeTags();
      ok = !file.failed;
    }
    if (ok && file.seekable && file.type != SoundType::Flac) fixOggSerial();
  }
  if (file.fd >= 0 && close(file.fd) != 0 && ok && errno != EINTR) ok = fail(std::strerror(errno));
  file.fd = -1;
  return ok;
}

const char* soundFileError() {
  return file.error[0] != '\0' ? file.error : "write error";
}

bool soundFileOpened() {
  return file.open;
}

}  // namespace machine::detail
