// Loading a backend module: from beside the program (a build tree) when that
// place is safe, else from the folder it was installed to; bound at once
// (RTLD_NOW), so that a missing library shows at load and not at the first call.
#include "host/modules/module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/machine_internal.h"

#ifndef PC98_MODULE_DIR
#define PC98_MODULE_DIR "/usr/local/lib/pc98play"
#endif

namespace machine::detail {
namespace {

constexpr int kMostLinks = 40;  // the kernel's own bound on the links of one lookup

// The folder of the program, without its final slash; false when unknown.
bool programDirectory(char* out, std::size_t size) {
  const ssize_t length = readlink("/proc/self/exe", out, size - 1);
  if (length <= 0 || static_cast<std::size_t>(length) >= size - 1) return false;
  out[length] = '\0';
  char* slash = std::strrchr(out, '/');
  if (slash == nullptr) return false;
  *slash = '\0';
  return true;
}

// Why `info` may not be trusted, or null: it must belong to the user or
// root, and nobody else may write it.
const char* untrusted(const struct stat& info) {
  if (info.st_uid != geteuid() && info.st_uid != 0) return "belongs to another user";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "can be written by others";
  return nullptr;
}

// A walk from the module's folder to the file its name leads to: each folder
// held open while the next entry is looked at in it, so that nothing on the
// way can be swapped between the look and the step.
struct Walk {
  int folder = -1;
  char where[PATH_MAX] = "";  // the folder's path, for the messages
  char* why;
  std::size_t whySize;
  ~Walk() {
    if (folder >= 0) close(folder);
  }
};

// Steps into `next` (a folder opened with O_PATH) when it is a folder nobody
// else can have changed; `name` is how it was reached (null: `where` already
// says where it is).
bool enter(Walk& walk, int next, const char* name, bool own) {
  struct stat info {};
  if (next < 0 || fstat(next, &info) != 0) {
    formatError(walk.why, walk.whySize, "%s", std::strerror(errno));
    if (next >= 0) close(next);
    return false;
  }
  if (walk.folder >= 0) close(walk.folder);
  walk.folder = next;
  const std::size_t length = std::strlen(walk.where);
  if (name != nullptr && std::strcmp(name, "..") == 0) {
    if (char* slash = std::strrchr(walk.where, '/'); slash != nullptr) *slash = '\0';
  } else if (name != nullptr) {
    std::snprintf(walk.where + length, sizeof walk.where - length, "/%s", name);
  }
  const char* reason = S_ISDIR(info.st_mode) ? untrusted(info) : "is not a folder";
  if (reason == nullptr) return true;
  if (own) {
    formatError(walk.why, walk.whySize, "not loaded: its folder %s", reason);
  } else {
    formatError(walk.why, walk.whySize, "not loaded: on its link's way, %s %s",
                walk.where[0] != '\0' ? walk.where : "/", reason);
  }
  return false;
}

// The module named `file` in `directory`, opened for reading, or -1 with why
// not. A link is followed only when it and every folder on its way are the
// user's or root's and nobody else can write them; the file must be too.
int openBeside(const char* directory, const char* file, bool& there, char* why,
               std::size_t whySize) {
  there = false;
  Walk walk;
  walk.why = why;
  walk.whySize = whySize;
  char path[2 * PATH_MAX];
  std::snprintf(path, sizeof path, "%s/%s", directory, file);
  struct stat named {};
  there = lstat(path, &named) == 0;  // only to tell "not there" from "not loaded"
  std::snprintf(walk.where, sizeof walk.where, "%s", directory);
  if (!enter(walk, open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC), nullptr, true)) return -1;
  // What is left to walk, as text: a link's target takes the place of its name.
  char left[2 * PATH_MAX];
  std::snprintf(left, sizeof left, "%s", file);
  char* at = left;
  int links = 0;
  bool own = true;  // still at the name beside the program
  for (;;) {
    while (*at == '/') ++at;
    char* end = std::strchr(at, '/');
    const bool last = end == nullptr || end[std::strspn(end, "/")] == '\0';
    if (*at == '\0' || std::strcmp(at, ".") == 0 || std::strcmp(at, "..") == 0) {
      formatError(why, whySize, "not loaded: it is not a regular file");
      return -1;
    }
    if (end != nullptr) *end = '\0';
    const char* name = at;
    const char* rest = end != nullptr ? end + 1 : "";
    if (std::strcmp(name, ".") == 0) {
      at = const_cast<char*>(rest);
      continue;
    }
    if (std::strcmp(name, "..") == 0) {
      const int up = openat(walk.folder, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (!enter(walk, up, "..", false)) return -1;
      at = const_cast<char*>(rest);
      continue;
    }
    struct stat info {};
    if (fstatat(walk.folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (own && errno == ENOENT) {
        formatError(why, whySize, "no such file");
      } else {
        there = true;
        formatError(why, whySize, "%s", std::strerror(errno));
      }
      return -1;
    }
    there = true;
    if (S_ISLNK(info.st_mode)) {
      if (info.st_uid != geteuid() && info.st_uid != 0) {
        if (own) {
          formatError(why, whySize, "not loaded: it is a link of another user");
        } else {
          formatError(why, whySize,
                      "not loaded: on its link's way, %s/%s is a link of another user", walk.where,
                      name);
        }
        return -1;
      }
      char target[PATH_MAX];
      const ssize_t length = readlinkat(walk.folder, name, target, sizeof target - 1);
      if (++links > kMostLinks || length <= 0 ||
          length >= static_cast<ssize_t>(sizeof target) - 1) {
        formatError(why, whySize, "%s", std::strerror(length < 0 ? errno : ELOOP));
        return -1;
      }
      target[length] = '\0';
      char joined[2 * PATH_MAX];
      const int size =
          std::snprintf(joined, sizeof joined, "%s%s%s", target, rest[0] != '\0' ? "/" : "", rest);
      if (size < 0 || static_cast<std::size_t>(size) >= sizeof joined) {
        formatError(why, whySize, "%s", std::strerror(ENAMETOOLONG));
        return -1;
      }
      std::memcpy(left, joined, static_cast<std::size_t>(size) + 1);
      at = left;
      own = false;
      if (target[0] == '/') {
        walk.where[0] = '\0';
        if (!enter(walk, open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), nullptr, false)) return -1;
      }
      continue;
    }
    if (last) {
      if (!S_ISREG(info.st_mode)) {  // a FIFO or a device is never opened
        formatError(why, whySize, "not loaded: it is not a regular file");
        return -1;
      }
      // Opened once: this descriptor is what is checked and what is loaded.
      const int fd =
          openat(walk.folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
      if (fd < 0 || fstat(fd, &info) != 0) {
        formatError(why, whySize, "%s", std::strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
      }
      const char* reason = S_ISREG(info.st_mode) ? untrusted(info) : "is not a regular file";
      if (reason != nullptr) {
        formatError(why, whySize, "not loaded: it %s", reason);
        close(fd);
        return -1;
      }
      return fd;
    }
    const int next = openat(walk.folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!enter(walk, next, name, false)) return -1;
    at = const_cast<char*>(rest);
  }
}

// The entry of the module at `path`, or null with why not.
void* openModule(const char* path, const char* entry, char* why, std::size_t whySize) {
  dlerror();
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* reason = dlerror();
    if (reason == nullptr) reason = "cannot be loaded";
    // The loader names the file as it was given: the descriptor's name says nothing.
    const std::size_t length = std::strlen(path);
    if (std::strncmp(reason, path, length) == 0 && std::strncmp(reason + length, ": ", 2) == 0) {
      reason += length + 2;
    }
    formatError(why, whySize, "%s", reason);
    return nullptr;
  }
  void* function = dlsym(module, entry);
  if (function == nullptr) {
    formatError(why, whySize, "no %s in it", entry);
    dlclose(module);
  }
  return function;
}

}  // namespace

void* loadModule(const char* file, const char* entry, char* error, std::size_t errorSize) {
  char directory[PATH_MAX];
  const bool besideKnown = programDirectory(directory, sizeof directory);
  char paths[2][PATH_MAX + 64];
  int count = 0;
  if (besideKnown) std::snprintf(paths[count++], sizeof paths[0], "%s/%s", directory, file);
  std::snprintf(paths[count], sizeof paths[0], "%s/%s", PC98_MODULE_DIR, file);
  if (count == 0 || std::strcmp(paths[0], paths[count]) != 0) ++count;
  char reasons[1024] = "";
  std::size_t used = 0;
  bool anyThere = false;
  for (int i = 0; i < count; ++i) {
    const char* path = paths[i];
    const bool installed = i == count - 1;
    char why[512] = "";
    void* function = nullptr;
    if (installed) {
      // The install folder is trusted as built.
      if (access(path, F_OK) != 0) {
        std::snprintf(why, sizeof why, "no such file");
      } else {
        anyThere = true;
        function = openModule(path, entry, why, sizeof why);
      }
    } else {
      // A build tree only when safe, and then the very file that was checked.
      bool there = false;
      const int fd = openBeside(directory, file, there, why, sizeof why);
      anyThere = anyThere || there;
      if (fd >= 0) {
        char opened[64];
        std::snprintf(opened, sizeof opened, "/proc/self/fd/%d", fd);
        function = openModule(opened, entry, why, sizeof why);
        // The loader knows a loaded module by the name it was given: the
        // descriptor stays open with it, so that no other module is ever
        // opened under the same number and taken for this one.
        if (function == nullptr) close(fd);
      }
    }
    if (function != nullptr) return function;
    const int written = std::snprintf(reasons + used, sizeof reasons - used, "%s%s: %s",
                                      used == 0 ? "" : "; ", path, why);
    if (written > 0) used += static_cast<std::size_t>(written);
    if (used >= sizeof reasons) used = sizeof reasons - 1;
  }
  if (!anyThere) {
    formatError(error, errorSize, "%s is not installed (no %s%s%s)", file, paths[0],
                count > 1 ? ", no " : "", count > 1 ? paths[1] : "");
  } else {
    formatError(error, errorSize, "%s cannot be loaded (%s)", file, reasons);
  }
  return nullptr;
}

}  // namespace machine::detail
