// The render's file. WAV is written by hand so that standard output can
// take it; the compressed types go through libsndfile, as FluidSynth's own
// renderer does.
#include "machine/midi/sound_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "machine/audio/limiter.h"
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
};
SoundFileState file;

// Lowest byte first, whatever the machine's own order: 0x7FFFF000 becomes 00 F0 FF 7F.
void put32(char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

void put16(char* at, uint16_t value) {
  at[0] = static_cast<char>(value & 0xFF);
  at[1] = static_cast<char>(value >> 8);
}

void wavHeader(char* header, uint32_t dataLength) {
  std::memcpy(header, "RIFF", 4);
  // The RIFF length counts all that follows it: the 36 header bytes left after the first 8, then
  // the data.
  put32(header + 4, dataLength + 36);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  put32(header + 16, 16);
  put16(header + 20, 1);  // PCM
  put16(header + 22, 2);
  put32(header + 24, static_cast<uint32_t>(file.rate));
  // Bytes a second: a frame is two 16-bit samples, 4 bytes, so 44100 Hz gives 176400.
  put32(header + 28, static_cast<uint32_t>(file.rate) * 4);
  put16(header + 32, 4);
  put16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  put32(header + 40, dataLength);
}

// Keeps the first reason only, since later failures tend to follow from it; returns false so that
// callers can return its result.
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
  // The path must be longer than the extension: "a.WAV" matches ".wav", a bare ".wav" does not.
  return length > tail && strcasecmp(path + length - tail, extension) == 0;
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

// 44100 is not among them, so synthOpen() moves an Opus render to 48000 unless the user named the
// rate, which is then refused.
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

bool soundFileWrite(const float* frames, int count) {
  if (!file.open || file.failed) return false;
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
  // For the compressed types this writes nothing and only tells whether an earlier write failed.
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
      wavHeader(header, static_cast<uint32_t>(file.dataBytes < limit ? file.dataBytes : limit));
      if (pwrite(file.fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        ok = fail(std::strerror(errno));
      }
    }
  } else if (file.sndfile != nullptr) {
    const bool closed = sf_close(file.sndfile) == 0;
    file.sndfile = nullptr;
    if (ok) ok = libraryWrote(closed);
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
