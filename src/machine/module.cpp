// Loading a backend module: from beside the program (a build tree) when that
// place is safe, else from the folder it was installed to; bound at once
// (RTLD_NOW), so that a missing library shows at load and not at the first call.
#include "machine/module.h"

#include <dlfcn.h>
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

// Null when the module at `path` (links resolved) and its folder may be
// trusted; else why not, in `why`.
bool trusted(const char* path, char* why, std::size_t whySize) {
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) {
    std::snprintf(why, whySize, "%s", std::strerror(errno));
    return false;
  }
  struct stat info {};
  const char* reason = nullptr;
  if (stat(resolved, &info) != 0 || !S_ISREG(info.st_mode)) {
    reason = "is not a regular file";
  } else {
    reason = untrusted(info);
  }
  if (reason != nullptr) {
    std::snprintf(why, whySize, "not loaded: it %s", reason);
    return false;
  }
  char* slash = std::strrchr(resolved, '/');
  if (slash == resolved) {
    slash[1] = '\0';
  } else {
    *slash = '\0';
  }
  reason = stat(resolved, &info) != 0 ? "cannot be looked at" : untrusted(info);
  if (reason != nullptr) {
    std::snprintf(why, whySize, "not loaded: its folder %s", reason);
    return false;
  }
  return true;
}

// The entry of the module at `path`, or null with why not.
void* openModule(const char* path, const char* entry, char* why, std::size_t whySize) {
  dlerror();
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* reason = dlerror();
    std::snprintf(why, whySize, "%s", reason != nullptr ? reason : "cannot be loaded");
    return nullptr;
  }
  void* function = dlsym(module, entry);
  if (function == nullptr) {
    std::snprintf(why, whySize, "no %s in it", entry);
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
    if (access(path, F_OK) != 0) {
      std::snprintf(why, sizeof why, "no such file");
    } else {
      anyThere = true;
      // The install folder is trusted as built; a build tree only when safe.
      if (installed || trusted(path, why, sizeof why)) {
        function = openModule(path, entry, why, sizeof why);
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
