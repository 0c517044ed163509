// The program's own name on its usage line.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/player.h"

namespace {

// Started under another name: the usage line shows it lower-cased, without
// its extension.
TEST(Exargs, UsageLineShowsTheLowerCasedProgramName) {
  // The link target is made absolute because a relative one would be looked up from the temporary
  // directory that holds the link.
  testsupport::TempDir dir;
  const std::string program = dir.file("My.Player.EXE");
  std::filesystem::create_symlink(std::filesystem::absolute(PC98_BINARY), program);
  // Two runs, one with no arguments and one with `-v --`: neither names a file, so both must print
  // the same usage text and end with status 0.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"-v", "--"}}) {
    std::vector<std::string> storage = {program};
    storage.insert(storage.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `storage`, which must not grow from here on.
    for (auto& text : storage) argv.push_back(text.data());
    argv.push_back(nullptr);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds its own write end open, the read loop below never meets the end of
    // the pipe.
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(text, "PC-9801 MIDI player v0.91\nUsage: my.player filename...\n");
  }
}

}  // namespace
