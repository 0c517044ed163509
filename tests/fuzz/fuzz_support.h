// What both fuzz targets share: a private directory for the files an input
// becomes, removed when the fuzzer exits.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzsupport {

inline std::string& privateDir() {
  static std::string dir;
  return dir;
}

inline void removePrivateDir() {
  const std::string command = "rm -rf '" + privateDir() + "'";
  if (std::system(command.c_str()) != 0)
    std::fprintf(stderr, "fuzz: could not remove %s\n", privateDir().c_str());
}

// Makes the private directory once; every file of the target lives in it.
inline const std::string& makePrivateDir() {
  if (!privateDir().empty()) return privateDir();
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pc98fuzz.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("fuzz: mkdtemp");
    std::abort();
  }
  privateDir() = pattern;
  std::atexit(removePrivateDir);
  return privateDir();
}

// Replaces the file's contents with the input.
inline void writeInput(const std::string& path, const uint8_t* data, std::size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("fuzz: open input file");
    std::abort();
  }
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written <= 0) {
      std::perror("fuzz: write input file");
      std::abort();
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  close(fd);
}

}  // namespace fuzzsupport
