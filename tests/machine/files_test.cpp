// The settings files' access: a directory of any length, the limit on what
// is read, and names that differ only in case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "machine/machine.h"
#include "support/player.h"

namespace {

TEST(SettingsFileAccess, ADirectoryLongerThanAnyPathTheSystemTakesWhole) {
  testsupport::TempDir dir;
  const std::string component(200, 'd');
  std::string path = dir.path;
  std::vector<int> folders{open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  for (int level = 0; level < 25; ++level) {  // 5,000 bytes: beyond PATH_MAX
    ASSERT_EQ(mkdirat(folders.back(), component.c_str(), 0700), 0);
    folders.push_back(openat(folders.back(), component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folders.back(), 0);
    path += "//" + component;
  }
  path += "/";
  const int file = openat(folders.back(), "Deep.CFG", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, "vg 4\nvs 5\n", 10), 10);
  close(file);
  char buffer[16] = {};
  EXPECT_EQ(machine::readSettingsFile(path.c_str(), path.size(), "deep.cfg", buffer, 6), 6);
  EXPECT_EQ(std::string(buffer, 6), "vg 4\nv");
  EXPECT_EQ(machine::readSettingsFile(path.c_str(), path.size() - 1, "deep.cfg", buffer, 16), 10);
  EXPECT_EQ(machine::readSettingsFile(path.c_str(), path.size(), "other.cfg", buffer, 16), -1);
  EXPECT_EQ(machine::readSettingsFile(path.c_str(), path.size(), "../deep.cfg", buffer, 16), -1);
  // Taken down from the deepest folder up: the path itself is too long for the system.
  unlinkat(folders.back(), "Deep.CFG", 0);
  for (std::size_t level = folders.size() - 1; level > 0; --level) {
    close(folders[level]);
    EXPECT_EQ(unlinkat(folders[level - 1], component.c_str(), AT_REMOVEDIR), 0);
  }
  close(folders[0]);
}

}  // namespace
