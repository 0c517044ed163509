// Files: the program's own path and the settings files. A settings file is
// read only when it is a regular file, and only its first bytes, so a name
// that points at a FIFO, a device or a huge file never stalls the player.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "machine/machine.h"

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

}  // namespace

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
