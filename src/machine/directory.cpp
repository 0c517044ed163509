// Directory listings for the argument expansion: one directory's visible
// entries, sorted, each with its kind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "machine/machine.h"

namespace machine {
namespace {

// Each entry owns its name, a strdup copy, because readdir may overwrite its own buffer on the
// next call.
struct Entry {
  char* name;
  EntryKind kind;
};

// d_type settles most entries without a system call. Only links and unknown types reach fstatat,
// and an unknown one is first examined without following it, so that a real directory is told from
// a link to one.
EntryKind kindOf(DIR* directory, const dirent* entry) {
  if (entry->d_type == DT_REG) return EntryKind::File;
  if (entry->d_type == DT_DIR) return EntryKind::Directory;
  if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) return EntryKind::Other;
  struct stat status {};
  if (entry->d_type == DT_UNKNOWN) {
    if (fstatat(dirfd(directory), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return EntryKind::Other;
    }
    if (S_ISDIR(status.st_mode)) return EntryKind::Directory;
    if (S_ISREG(status.st_mode)) return EntryKind::File;
    if (!S_ISLNK(status.st_mode)) return EntryKind::Other;
  }
  // A link counts as the file it leads to; a link to a directory is not followed.
  if (fstatat(dirfd(directory), entry->d_name, &status, 0) != 0) return EntryKind::Other;
  return S_ISREG(status.st_mode) ? EntryKind::File : EntryKind::Other;
}

// Byte order of the paths the names make: a directory's name counts as if it
// ended in "/".
int pathOrder(const void* left, const void* right) {
  const auto* a = static_cast<const Entry*>(left);
  const auto* b = static_cast<const Entry*>(right);
  const auto* p = reinterpret_cast<const unsigned char*>(a->name);
  const auto* q = reinterpret_cast<const unsigned char*>(b->name);
  while (*p != 0 && *p == *q) {
    ++p;
    ++q;
  }
  // The ending matters when one name is a prefix of the other: directory "a" against file "a.b"
  // compares '/' (47) with '.' (46), so "a.b" comes first, while "a0" ('0' is 48) comes after.
  const unsigned endA = a->kind == EntryKind::Directory ? '/' : 0;
  const unsigned endB = b->kind == EntryKind::Directory ? '/' : 0;
  const unsigned x = *p != 0 ? *p : endA;
  const unsigned y = *q != 0 ? *q : endB;
  if (x != y) return x < y ? -1 : 1;
  return 0;
}

void freeEntries(Entry* entries, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) std::free(entries[i].name);
  std::free(entries);
}

}  // namespace

// Unlike kindOf, this follows links, so a link to a directory counts as one.
bool isDirectory(const char* path) {
  struct stat status {};
  return path != nullptr && *path != '\0' && stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// No visit happens until the whole directory has been read and sorted, so a failed listing reports
// no entries. The names are freed before returning; a visitor that keeps one must copy it.
bool listDirectory(const char* path, void (*visit)(void*, const char*, EntryKind), void* context) {
  DIR* directory = opendir(path != nullptr && *path != '\0' ? path : ".");
  if (directory == nullptr) return false;  // errno tells why
  Entry* entries = nullptr;
  std::size_t count = 0;
  std::size_t capacity = 0;
  bool complete = true;
  int error = 0;
  for (;;) {
    // A null from readdir means either the end or an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = readdir(directory);
    if (entry == nullptr) {
      error = errno;
      complete = error == 0;
      break;
    }
    if (entry->d_name[0] == '.') continue;  // hidden, and "." and ".."
    if (count == capacity) {
      const std::size_t grown = capacity == 0 ? 16 : capacity * 2;
      // On failure realloc leaves the old block valid, so `entries` is kept for freeEntries.
      auto* larger = static_cast<Entry*>(std::realloc(entries, grown * sizeof(Entry)));
      if (larger == nullptr) {
        complete = false;
        error = ENOMEM;
        break;
      }
      entries = larger;
      capacity = grown;
    }
    char* name = strdup(entry->d_name);
    if (name == nullptr) {
      complete = false;
      error = ENOMEM;
      break;
    }
    entries[count++] = Entry{name, kindOf(directory, entry)};
  }
  closedir(directory);
  if (!complete) {
    freeEntries(entries, count);
    // Set last, since closedir and free may change errno.
    errno = error;
    return false;
  }
  if (count > 1) std::qsort(entries, count, sizeof(Entry), pathOrder);
  for (std::size_t i = 0; i < count; ++i) visit(context, entries[i].name, entries[i].kind);
  freeEntries(entries, count);
  return true;
}

}  // namespace machine
