// A module that is not the player's: the moment it is loaded, it appends a
// line to the file PC98_FOREIGN_MARK names, so that a test sees it ran.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

__attribute__((constructor)) static void leaveMark() {
  const char* mark = std::getenv("PC98_FOREIGN_MARK");
  if (mark == nullptr) return;
  const int fd = open(mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  static const char kLine[] = "foreign module loaded\n";
  if (write(fd, kLine, sizeof kLine - 1) < 0) {
    // Nothing to do: the test then sees no mark.
  }
  close(fd);
}
