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
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/machine_internal.h"

namespace machine {
namespace {

// What the outputs that write files must know: the songs they must never
// overwrite, whether standard output was closed at the start (the /dev/null
// put in its place takes no render), and the render's file while it is one
// the player made.
struct OutputFiles {
  const char* const* songs = nullptr;
  int songCount = 0;
  bool standardOutputClosed = false;
  char made[PATH_MAX] = "";
};
OutputFiles outputFiles;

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

bool endsWithCfg(const char* name, std::size_t length) {
  return length >= 4 && equalIgnoringAsciiCase(name + length - 4, ".cfg");
}

// What a folder held the last times it was read: the names ending in ".cfg"
// in any case, so that a folder of thousands of songs is read once and not
// once for every song. A listing stands while the folder's change times do.
struct FolderListing {
  bool valid = false;
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};
  char* names = nullptr;  // each name with its terminator, one after another
  std::size_t length = 0;
  std::size_t capacity = 0;
};
constexpr int kListings = 8;  // the current directory, the settings folders, the songs' folders
FolderListing listings[kListings];
int nextListing = 0;

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool addListedName(FolderListing& listing, const char* name, std::size_t length) {
  if (listing.length + length + 1 > listing.capacity) {
    const std::size_t capacity = (listing.capacity + length + 1) * 2;
    auto* grown = static_cast<char*>(std::realloc(listing.names, capacity));
    if (grown == nullptr) return false;
    listing.names = grown;
    listing.capacity = capacity;
  }
  std::memcpy(listing.names + listing.length, name, length + 1);
  listing.length += length + 1;
  return true;
}

// The listing of the folder open as `folder`, read now when the one kept is
// not of its present state; null when it cannot be read.
const FolderListing* folderListing(int folder) {
  struct stat info {};
  if (fstat(folder, &info) != 0) return nullptr;
  for (const FolderListing& listing : listings) {
    if (listing.valid && listing.device == info.st_dev && listing.inode == info.st_ino &&
        sameTime(listing.modified, info.st_mtim) && sameTime(listing.changed, info.st_ctim)) {
      return &listing;
    }
  }
  FolderListing& listing = listings[nextListing];
  nextListing = (nextListing + 1) % kListings;
  listing.valid = false;
  listing.length = 0;
  const int reading = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (reading < 0) return nullptr;
  alignas(dirent64) char entries[4096];
  bool complete = true;
  for (;;) {
    const ssize_t got = getdents64(reading, entries, sizeof entries);
    if (got < 0) complete = false;
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      if (entry->d_type != DT_REG && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) {
        continue;
      }
      const std::size_t length = std::strlen(entry->d_name);
      if (endsWithCfg(entry->d_name, length))
        complete &= addListedName(listing, entry->d_name, length);
    }
  }
  close(reading);
  if (!complete) return nullptr;
  listing.valid = true;
  listing.device = info.st_dev;
  listing.inode = info.st_ino;
  listing.modified = info.st_mtim;
  listing.changed = info.st_ctim;
  return &listing;
}

// The regular file whose name differs from `name` (a name ending in ".cfg")
// only in ASCII case, the first such name in byte order.
int openCaseVariant(int directory, const char* name) {
  if (!endsWithCfg(name, std::strlen(name))) return -1;
  const FolderListing* listing = folderListing(directory);
  if (listing == nullptr) return -1;
  const char* best = nullptr;
  for (std::size_t at = 0; at < listing->length;) {
    const char* candidate = listing->names + at;
    at += std::strlen(candidate) + 1;
    if (!equalIgnoringAsciiCase(candidate, name)) continue;
    if (best != nullptr && std::strcmp(candidate, best) >= 0) continue;
    if (!isRegular(directory, candidate)) continue;
    best = candidate;
  }
  return best != nullptr ? openRegular(directory, best) : -1;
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
  uint64_t quietSince = detail::monotonicNowNs();
  for (;;) {
    if (streamed.size == streamed.capacity &&
        (streamed.capacity >= kLargestStreamedSong || !growStreamed())) {
      errno = EFBIG;
      return false;
    }
    const ssize_t got = read(fd, streamed.bytes + streamed.size, streamed.capacity - streamed.size);
    if (got > 0) {
      streamed.size += static_cast<std::size_t>(got);
      quietSince = detail::monotonicNowNs();
      continue;
    }
    // 0 bytes: the writer has gone, or (before any byte) none came yet.
    if (got == 0 && streamed.size > 0) return true;
    if (got < 0 && errno != EAGAIN && errno != EINTR) return false;
    const uint64_t now = detail::monotonicNowNs();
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
    if (fd == 1) outputFiles.standardOutputClosed = true;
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
  // A directory opens for reading on Linux, but is no file to play.
  if (S_ISDIR(info.st_mode)) {
    close(fd);
    errno = EISDIR;
    return nullptr;
  }
  if (S_ISREG(info.st_mode)) {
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

namespace {

// "FOLDER/pc98play/" into the list when FOLDER is an absolute path (the
// others are to be ignored); false when memory ran out.
bool addConfigFolder(char**& folders, int& count, const char* folder, std::size_t length) {
  if (length == 0 || folder[0] != '/') return true;
  constexpr char kSub[] = "/pc98play/";
  auto* path = static_cast<char*>(std::malloc(length + sizeof kSub));
  auto* grown = static_cast<char**>(std::realloc(folders, (count + 2) * sizeof(char*)));
  if (path == nullptr || grown == nullptr) {
    std::free(path);
    if (grown != nullptr) folders = grown;
    return false;
  }
  folders = grown;
  std::memcpy(path, folder, length);
  std::memcpy(path + length, kSub, sizeof kSub);
  folders[count++] = path;
  folders[count] = nullptr;
  return true;
}

}  // namespace

const char* const* configFolders() {
  static char** folders = nullptr;
  static const char* const kNone[] = {nullptr};
  if (folders != nullptr) return folders;
  int count = 0;
  bool fine = true;
  const char* home = std::getenv("XDG_CONFIG_HOME");
  if (home != nullptr && home[0] == '/') {
    fine &= addConfigFolder(folders, count, home, std::strlen(home));
  } else if (const char* user = std::getenv("HOME"); user != nullptr && user[0] == '/') {
    char config[PATH_MAX];
    const int length = std::snprintf(config, sizeof config, "%s/.config", user);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof config) {
      fine &= addConfigFolder(folders, count, config, static_cast<std::size_t>(length));
    }
  }
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  if (dirs == nullptr || dirs[0] == '\0') dirs = "/etc/xdg";
  for (const char* at = dirs; fine;) {
    const char* colon = std::strchr(at, ':');
    const std::size_t length =
        colon != nullptr ? static_cast<std::size_t>(colon - at) : std::strlen(at);
    fine &= addConfigFolder(folders, count, at, length);
    if (colon == nullptr) break;
    at = colon + 1;
  }
  return folders != nullptr ? folders : kNone;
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

namespace detail {

void rememberSongs(const char* const* names, int count) {
  outputFiles.songs = names;
  outputFiles.songCount = names != nullptr ? count : 0;
}

bool isSongFile(const struct stat& info) {
  for (int i = 0; i < outputFiles.songCount; ++i) {
    struct stat song {};
    if (outputFiles.songs[i] != nullptr && stat(outputFiles.songs[i], &song) == 0 &&
        song.st_dev == info.st_dev && song.st_ino == info.st_ino) {
      return true;
    }
  }
  return false;
}

int openOutputFile(const char* path, const OutputOpening& how, char* reason,
                   std::size_t reasonSize) {
  const auto refuse = [&](int fd, const char* why) {
    if (fd >= 0) close(fd);
    std::snprintf(reason, reasonSize, "%s", why);
    return -1;
  };
  if (how.render) outputFiles.made[0] = '\0';
  if (how.dashIsStandardOutput && std::strcmp(path, "-") == 0) {
    if (outputFiles.standardOutputClosed) return refuse(-1, "standard output is closed");
    const int fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return refuse(-1, std::strerror(errno));
    struct stat info {};
    if (fstat(fd, &info) == 0 && isSongFile(info)) return refuse(fd, "it is a song to be played");
    return fd;
  }
  // Opened without truncation, so that a song is looked at before anything
  // of it is lost; a FIFO waits for its reader, break requests live.
  constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  bool created = false;
  int fd = -1;
  for (int tries = 0; fd < 0; ++tries) {
    fd = open(path, kFlags);
    if (fd >= 0) break;
    if (errno == ENOENT) {
      // O_EXCL tells that the file is the player's own; a link to nothing
      // refuses it every time, and then takes the plain create.
      fd = open(path, kFlags | O_CREAT | (tries < 2 ? O_EXCL : 0), 0666);
      if (fd >= 0) {
        created = true;
        break;
      }
      if (errno == EEXIST) continue;
    }
    if (errno == ENXIO) {  // a FIFO without a reader yet
      pollfd entry{breakPipeFd(), POLLIN, 0};
      const timespec wait{0, 20'000'000};
      ppoll(&entry, entry.fd >= 0 ? 1 : 0, &wait, nullptr);
      checkBreak();  // a break ends the program here
      continue;
    }
    if (errno == EINTR) {  // a break signal while the open waited
      checkBreak();
      continue;
    }
    return refuse(-1, std::strerror(errno));
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) return refuse(fd, std::strerror(errno));
  if (isSongFile(info)) return refuse(fd, "it is a song to be played");
  if (S_ISREG(info.st_mode) && !created && ftruncate(fd, 0) != 0) {
    return refuse(fd, std::strerror(errno));
  }
  if (!how.nonBlocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (how.render && created) std::snprintf(outputFiles.made, sizeof outputFiles.made, "%s", path);
  return fd;
}

void removeMadeRender() {
  if (outputFiles.made[0] != '\0') unlink(outputFiles.made);
  outputFiles.made[0] = '\0';
}

}  // namespace detail
}  // namespace machine
