// Loading a backend module: found through /proc/self/exe, so that the build
// tree and a relocated install both work, and bound at once (RTLD_NOW), so
// that a missing library shows at load and not at the first call.
#include "machine/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "machine/machine_internal.h"

#ifndef PC98_MODULE_DIR
#define PC98_MODULE_DIR "lib/pc98play"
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

}  // namespace

void* loadModule(const char* file, const char* entry, char* error, std::size_t errorSize) {
  char directory[PATH_MAX];
  if (!programDirectory(directory, sizeof directory)) {
    formatError(error, errorSize, "cannot find %s: the program's folder is unknown", file);
    return nullptr;
  }
  char paths[2][PATH_MAX + 64];
  std::snprintf(paths[0], sizeof paths[0], "%s/%s", directory, file);
  if (PC98_MODULE_DIR[0] == '/') {
    std::snprintf(paths[1], sizeof paths[1], "%s/%s", PC98_MODULE_DIR, file);
  } else {
    std::snprintf(paths[1], sizeof paths[1], "%s/../%s/%s", directory, PC98_MODULE_DIR, file);
  }
  for (const char* path : paths) {
    if (access(path, F_OK) != 0) continue;
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* reason = dlerror();
      formatError(error, errorSize, "%s", reason != nullptr ? reason : "cannot load it");
      return nullptr;
    }
    void* function = dlsym(module, entry);
    if (function == nullptr) {
      formatError(error, errorSize, "%s: no %s in it", path, entry);
      return nullptr;
    }
    return function;
  }
  formatError(error, errorSize, "%s is not installed (no %s, no %s)", file, paths[0], paths[1]);
  return nullptr;
}

}  // namespace machine::detail
