// Files: the standard streams, the program's own path, songs and the
// settings files. A settings file is read only when it is a regular file, and
// only its first bytes, and a song that is not one is read with break requests
// live, so a name that points at a FIFO, a device or a huge file never stalls
// the player.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "machine/machine_internal.h"

namespace machine {
namespace {

// O_NONBLOCK: even a FIFO that slips past the checks cannot block the open.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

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

// The directory named by the first `length` bytes of `path`, opened one
// component at a time so that no limit on a path's length applies.
int openDirectory(const char* path, std::size_t length) {
  int directory = open(length > 0 && path[0] == '/' ? "/" : ".", kDirectoryFlags);
  std::size_t at = 0;
  while (directory >= 0 && at < length) {
    while (at < length && path[at] == '/') ++at;
    std::size_t end = at;
    while (end < length && path[end] != '/') ++end;
    if (end == at) break;
    char component[NAME_MAX + 1];
    int next = -1;
    if (end - at <= NAME_MAX) {
      std::memcpy(component, path + at, end - at);
      component[end - at] = '\0';
      next = openat(directory, component, kDirectoryFlags);
    }
    close(directory);
    directory = next;
    at = end;
  }
  return directory;
}

bool isRegular(int directory, const char* name) {
  struct stat info {};
  return fstatat(directory, name, &info, 0) == 0 && S_ISREG(info.st_mode);
}

// `name` in `directory` opened for reading when it is a regular file, else -1.
int openRegular(int directory, const char* name) {
  if (!isRegular(directory, name)) return -1;
  const int fd = openat(directory, name, kReadFlags);
  struct stat info {};
  if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    close(fd);
    return -1;
  }
  return fd;
}

// The regular file whose name differs from `name` only in ASCII case, the
// first such name in byte order. Plain system calls: no heap memory.
int openCaseVariant(int directory, const char* name) {
  const int listing = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return -1;
  char best[NAME_MAX + 1] = "";
  alignas(dirent64) char entries[4096];
  for (;;) {
    const ssize_t got = getdents64(listing, entries, sizeof entries);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      if (entry->d_type != DT_REG && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) {
        continue;
      }
      if (!equalIgnoringAsciiCase(entry->d_name, name)) continue;
      if (best[0] != '\0' && std::strcmp(entry->d_name, best) >= 0) continue;
      if (entry->d_type != DT_REG && !isRegular(listing, entry->d_name)) continue;
      std::strcpy(best, entry->d_name);  // both are at most NAME_MAX bytes
    }
  }
  const int file = best[0] != '\0' ? openRegular(listing, best) : -1;
  close(listing);
  return file;
}

// A song that is not a regular file is read whole into this buffer, which
// the next such song reuses.
struct StreamedSong {
  char* bytes = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
};
StreamedSong streamed;

// No byte for this long from a FIFO or device: nobody is writing it.
constexpr uint64_t kQuietSongNs = 3'000'000'000;
// More than this is no song (a device that never ends).
constexpr std::size_t kLargestStreamedSong = std::size_t{64} << 20;

bool growStreamed() {
  const std::size_t wanted = streamed.capacity == 0 ? 65536 : streamed.capacity * 2;
  char* bytes = static_cast<char*>(std::realloc(streamed.bytes, wanted));
  if (bytes == nullptr) return false;
  streamed.bytes = bytes;
  streamed.capacity = wanted;
  return true;
}

// Reads `fd` (non-blocking) to its end into `streamed`. Break requests run
// their handler while it waits. False with errno set when nobody writes or
// it holds too much.
bool readStreamed(int fd) {
  streamed.size = 0;
  uint64_t quietSince = detail::monotonicNow();
  for (;;) {
    if (streamed.size == streamed.capacity &&
        (streamed.capacity >= kLargestStreamedSong || !growStreamed())) {
      errno = EFBIG;
      return false;
    }
    const ssize_t got = read(fd, streamed.bytes + streamed.size, streamed.capacity - streamed.size);
    if (got > 0) {
      streamed.size += static_cast<std::size_t>(got);
      quietSince = detail::monotonicNow();
      continue;
    }
    // 0 bytes: the writer has gone, or (before any byte) none came yet.
    if (got == 0 && streamed.size > 0) return true;
    if (got < 0 && errno != EAGAIN && errno != EINTR) return false;
    const uint64_t now = detail::monotonicNow();
    if (now - quietSince >= kQuietSongNs) {
      if (streamed.size > 0) return true;  // what came is the song
      errno = EAGAIN;
      return false;
    }
    const uint64_t left = kQuietSongNs - (now - quietSince);
    const timespec wait{static_cast<time_t>(left / 1'000'000'000),
                        static_cast<long>(left % 1'000'000'000)};
    pollfd watched[2] = {{fd, POLLIN, 0}, {detail::breakPipeFd(), POLLIN, 0}};
    const int ready = ppoll(watched, watched[1].fd >= 0 ? 2 : 1, &wait, nullptr);
    detail::checkBreak();  // a break ends the program here
    detail::checkSuspend();
    // A writer that came and went shows as a hangup: what is left is read.
    if (ready > 0 && (watched[0].revents & POLLHUP) != 0 && (watched[0].revents & POLLIN) == 0) {
      return true;  // an empty song when nothing came
    }
  }
}

}  // namespace

void guardStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: this one, as those below it are open.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

std::FILE* openSong(const char* path) {
  const int fd = open(path, kReadFlags);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return nullptr;
  }
  if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* stream = fdopen(fd, "rb");
    if (stream == nullptr) close(fd);
    return stream;
  }
  const bool whole = readStreamed(fd);
  const int saved = errno;
  close(fd);
  if (!whole) {
    errno = saved;
    return nullptr;
  }
  if (streamed.size == 0) return std::fopen("/dev/null", "rb");
  return fmemopen(streamed.bytes, streamed.size, "rb");
}

const char* executablePath() {
  static char* path = nullptr;
  static bool asked = false;
  if (asked) return path;
  asked = true;
  // readlink says nothing of the link's length: a buffer it fills up was too small.
  for (std::size_t size = 256; size <= (std::size_t{1} << 20); size *= 2) {
    char* buffer = static_cast<char*>(std::malloc(size));
    if (buffer == nullptr) return nullptr;
    const ssize_t length = readlink("/proc/self/exe", buffer, size);
    if (length > 0 && static_cast<std::size_t>(length) < size) {
      buffer[length] = '\0';
      path = buffer;
      return path;
    }
    std::free(buffer);
    if (length <= 0) return nullptr;
  }
  return nullptr;
}

long readSettingsFile(const char* directory, std::size_t directoryLength, const char* name,
                      char* buffer, std::size_t size) {
  if (name[0] == '\0' || std::strchr(name, '/') != nullptr) return -1;
  const int folder = openDirectory(directory, directoryLength);
  if (folder < 0) return -1;
  int fd = openRegular(folder, name);
  if (fd < 0) fd = openCaseVariant(folder, name);
  close(folder);
  if (fd < 0) return -1;
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = read(fd, buffer + filled, size - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // a read error ends the file
    filled += static_cast<std::size_t>(got);
  }
  close(fd);
  return static_cast<long>(filled);
}

}  // namespace machine
