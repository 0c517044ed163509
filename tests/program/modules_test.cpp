// Where the backend modules come from: the folder they were installed to, or
// beside the program in a build tree only when nobody else can have put them
// there; under `auto` a module that cannot be loaded is named and the next
// place, then the next choice, is tried.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/player.h"
#include "support/smf.h"
#include "support/tmux.h"

namespace {

namespace fs = std::filesystem;

std::string buildDir() {
  const std::string built = PC98_BINARY;
  return built.substr(0, built.rfind('/'));
}

// `program` playing a short song on the virtual clock, display none, in `cwd`;
// run through `prefix` (a namespace, or nothing). Standard error and the status.
struct PlayerRun {
  int status;
  std::string err;
};
PlayerRun runProgram(const std::string& prefix, const std::string& program, const std::string& cwd,
                     const std::string& midi) {
  testsupport::PlayerCommand command(
      {}, {"PC98PLAY_MIDI=" + midi, "PC98PLAY_DISPLAY=none", "PC98PLAY_CLOCK=virtual"});
  std::string line = "cd '" + cwd + "' && " + prefix + " env -i";
  for (char** e = command.envp.data(); *e != nullptr; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) == 0 || std::strncmp(*e, "WAYLAND_DISPLAY=", 16) == 0) {
      continue;
    }
    line += " '" + std::string(*e) + "'";
  }
  // A render in which no song plays fails: the song is one that plays.
  testsupport::TrackBuilder track;
  track.event(0, {0x90, 0x3C, 0x40}).event(24, {0x80, 0x3C, 0x00});
  const testsupport::Bytes song = testsupport::song(0, 96, {track.end()});
  std::FILE* file = std::fopen((cwd + "/song.mid").c_str(), "wb");
  if (file == nullptr) return {-1, "cannot write song.mid"};
  std::fwrite(song.data(), 1, song.size(), file);
  std::fclose(file);
  const std::string out = testsupport::commandOutput(
      line + " '" + program + "' song.mid </dev/null 2>&1 >/dev/null; echo \"status $?\"");
  const std::size_t at = out.rfind("status ");
  if (at == std::string::npos) return {-1, out};
  return {std::atoi(out.c_str() + at + 7), out.substr(0, at)};
}

bool synthInstalled() {
  return fs::exists(std::string(PC98_MODULE_DIR) + "/pc98play-synth.so");
}

// A copy of the program in a folder of its own, with the synthesizer's module
// beside it or in the library folder of a relocated install: loaded only
// from a build tree that nobody else can write.
TEST(Modules, BesideTheProgramOnlyWhenNobodyElseCanWriteThem) {
#ifdef PC98_STATIC_BACKENDS
  GTEST_SKIP() << "the backends are linked into the program";
#endif
  if (synthInstalled()) GTEST_SKIP() << "a synthesizer module is installed in " PC98_MODULE_DIR;
  const bool root = geteuid() == 0;
  const struct {
    const char* name;
    mode_t folderMode, fileMode;
    bool otherOwner;      // the module belongs to another user (needs root)
    bool planted;         // in <prefix>/lib/pc98play instead of beside the program
    const char* refusal;  // what the message says, or null when it loads
  } cases[] = {
      {"a build tree of the user's", 0755, 0644, false, false, nullptr},
      {"a folder others can write", 0777, 0644, false, false,
       "its folder can be written by others"},
      {"a folder its group can write", 0775, 0644, false, false,
       "its folder can be written by others"},
      {"a module others can write", 0755, 0646, false, false, "it can be written by others"},
      {"a module of another user", 0755, 0644, true, false, "it belongs to another user"},
      {"the library folder of a copy", 0755, 0644, false, true, "is not installed"},
  };
  for (const auto& c : cases) {
    if (c.otherOwner && !root) continue;
    testsupport::TempDir dir;
    const std::string bin = dir.file("bin");
    const std::string place = c.planted ? dir.file(PC98_INSTALL_LIBDIR "/pc98play") : bin;
    fs::create_directories(bin);
    fs::create_directories(place);
    fs::copy_file(PC98_BINARY, bin + "/pc98play");
    fs::copy_file(buildDir() + "/pc98play-synth.so", place + "/pc98play-synth.so");
    ASSERT_EQ(chmod(bin.c_str(), c.folderMode), 0);
    ASSERT_EQ(chmod((place + "/pc98play-synth.so").c_str(), c.fileMode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(chown((place + "/pc98play-synth.so").c_str(), 65534, 65534), 0);
    }
    const PlayerRun run = runProgram("", bin + "/pc98play", dir.path, "wav:" + dir.file("out.wav"));
    if (c.refusal == nullptr) {
      if (run.err.find("SoundFont") != std::string::npos) GTEST_SKIP() << run.err;
      EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
      EXPECT_EQ(run.err.find("pc98play: "), std::string::npos) << c.name << ": " << run.err;
      EXPECT_TRUE(fs::exists(dir.file("out.wav"))) << c.name;
    } else {
      EXPECT_EQ(run.status, 1) << c.name << ": " << run.err;
      EXPECT_NE(run.err.find(c.refusal), std::string::npos) << c.name << ": " << run.err;
      EXPECT_FALSE(fs::exists(dir.file("out.wav"))) << c.name;
    }
    fs::permissions(bin, fs::perms::owner_all);  // the folder can be removed
  }
}

// Runs through `prefix` see `folder` as the install folder (a mount
// namespace of their own); false when this system has none to give.
struct StagedInstall {
  std::string prefix;
  fs::path folder;
};
bool stageInstallFolder(const std::string& stage, StagedInstall& staged) {
  if (std::system("unshare --user --map-root-user --mount true >/dev/null 2>&1") != 0) return false;
  // The deepest folder of the install path that exists is covered by `stage`.
  fs::path existing = PC98_MODULE_DIR;
  while (!fs::exists(existing)) existing = existing.parent_path();
  // Covering a folder that holds what the run needs (the build tree, the
  // libraries this process maps, the shell's tools) would break the run.
  const std::string covered = existing.string() + "/";
  std::vector<std::string> needed = {buildDir() + "/", stage};
  for (const char* tool : {"/bin/sh", "/usr/bin/env", "/usr/bin/unshare", "/bin/mount"}) {
    std::error_code ignored;
    needed.push_back(fs::canonical(tool, ignored).string());
  }
  const std::string maps = testsupport::readFile("/proc/self/maps");
  for (std::size_t at = maps.find(" /"); at != std::string::npos; at = maps.find(" /", at + 1)) {
    needed.push_back(maps.substr(at + 1, maps.find('\n', at) - at - 1));
  }
  for (const std::string& path : needed) {
    if (existing == existing.root_path() || path.rfind(covered, 0) == 0) return false;
  }
  staged.folder = fs::path(stage) / fs::path(PC98_MODULE_DIR).lexically_relative(existing);
  fs::create_directories(staged.folder);
  staged.prefix =
      "unshare --user --map-root-user --mount sh -c 'mount --bind \"$0\" \"$1\" && shift && "
      "exec \"$@\"' '" +
      stage + "' '" + existing.string() + "'";
  return true;
}

// A module beside the program that cannot be loaded does not stop the
// search: the installed one plays. Under `auto`, with none to load, it is
// named in one notice and the next choice plays.
TEST(Modules, ABrokenModuleBesideTheProgramDoesNotHideTheInstalledOne) {
#ifdef PC98_STATIC_BACKENDS
  GTEST_SKIP() << "the backends are linked into the program";
#endif
  testsupport::TempDir dir;
  const std::string stage = dir.file("stage");
  StagedInstall staged;
  if (!stageInstallFolder(stage, staged)) {
    GTEST_SKIP() << "no user and mount namespaces here, or no folder to cover";
  }
  const std::string& prefix = staged.prefix;
  const std::string bin = dir.file("bin");
  fs::create_directories(bin);
  fs::copy_file(PC98_BINARY, bin + "/pc98play");
  {
    std::FILE* broken = std::fopen((bin + "/pc98play-synth.so").c_str(), "w");
    ASSERT_NE(broken, nullptr);
    std::fputs("not a module\n", broken);
    std::fclose(broken);
  }
  const PlayerRun alone = runProgram(prefix, bin + "/pc98play", dir.path, "auto");
  EXPECT_EQ(alone.status, 0) << alone.err;
  EXPECT_EQ(alone.err.rfind(
                "pc98play: pc98play-synth.so cannot be loaded (" + bin + "/pc98play-synth.so: ", 0),
            0u)
      << alone.err;
  EXPECT_NE(alone.err.find("\npc98play: no MIDI output found, playing silently"), std::string::npos)
      << alone.err;

  fs::copy_file(buildDir() + "/pc98play-synth.so", staged.folder / "pc98play-synth.so");
  const PlayerRun both =
      runProgram(prefix, bin + "/pc98play", dir.path, "wav:" + dir.file("out.wav"));
  if (both.err.find("SoundFont") != std::string::npos) GTEST_SKIP() << both.err;
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.err.find("pc98play: "), std::string::npos) << both.err;
  EXPECT_TRUE(fs::exists(dir.file("out.wav")));
}

// A copy of the program in a folder of its own: `bin` holds it, and the
// synthesizer's module is what the test puts beside it.
struct Stage {
  testsupport::TempDir dir;
  std::string bin = dir.file("bin");
  std::string program = bin + "/pc98play";
  std::string module = bin + "/pc98play-synth.so";
  std::string mark = dir.file("foreign-mark");
  Stage() {
    fs::create_directories(bin);
    fs::copy_file(PC98_BINARY, program);
  }
  ~Stage() { fs::permissions(bin, fs::perms::owner_all); }  // removable
};

// The copy run on a song that is not there, its synthesizer pointed at a
// SoundFont that is not there either: the run ends right after the module
// has loaded (the SoundFont named in the line) or not (the module named).
PlayerRun runStaged(const Stage& stage) {
  testsupport::PlayerCommand command(
      {"missing.mid"},
      {"PC98PLAY_MIDI=wav:" + stage.dir.file("out.wav"), "PC98PLAY_DISPLAY=none",
       "PC98PLAY_CLOCK=virtual", "PC98PLAY_SOUNDFONT=" + stage.dir.file("none.sf2"),
       "PC98_FOREIGN_MARK=" + stage.mark});
  command.argv[0] = const_cast<char*>(stage.program.c_str());
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return {-1, "no pipe"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, stage.program.c_str(), &actions, nullptr,
                                  command.argv.data(), command.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(errPipe[1]);
  PlayerRun run{-1, ""};
  if (spawned != 0) {
    close(errPipe[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    pollfd readable{errPipe[0], POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the player did not end";
      kill(pid, SIGKILL);
      break;
    }
    if (poll(&readable, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(errPipe[0], buffer, sizeof buffer);
    if (got <= 0) break;
    run.err.append(buffer, static_cast<std::size_t>(got));
  }
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// What a staged run did with the module beside the program.
bool loadedTheModule(const PlayerRun& run) {
  return run.err.find("PC98PLAY_SOUNDFONT: cannot read") != std::string::npos;
}

// One entry the test makes under its folder: a folder ('d'), the real
// module ('m'), a link ('l' to `target`, "@" standing for the folder's
// path), a FIFO ('p'); another user's (65534) when `other`.
struct Entry {
  const char* path;
  char kind;
  mode_t mode;
  const char* target = nullptr;
  bool other = false;
};

void make(const Stage& stage, const Entry& entry) {
  const std::string path = stage.dir.file(entry.path);
  switch (entry.kind) {
    case 'd':
      ASSERT_EQ(mkdir(path.c_str(), entry.mode), 0) << path;
      ASSERT_EQ(chmod(path.c_str(), entry.mode), 0);
      break;
    case 'm':
      fs::copy_file(buildDir() + "/pc98play-synth.so", path);
      ASSERT_EQ(chmod(path.c_str(), entry.mode), 0);
      break;
    case 'p':
      ASSERT_EQ(mkfifo(path.c_str(), entry.mode), 0) << path;
      break;
    case 'l': {
      std::string target = entry.target;
      if (target[0] == '@') target = stage.dir.path + target.substr(1);
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
      break;
    }
  }
  if (entry.other) {
    ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0) << path;
  }
}

// A name beside the program that is a link: followed only when the link and
// every folder on its way are the user's or root's and nobody else can
// write them, to a regular file that is so too.
TEST(Modules, ALinkBesideTheProgramIsFollowedOnlyOnASafeWay) {
#ifdef PC98_STATIC_BACKENDS
  GTEST_SKIP() << "the backends are linked into the program";
#endif
  if (synthInstalled()) GTEST_SKIP() << "a synthesizer module is installed in " PC98_MODULE_DIR;
  const bool root = geteuid() == 0;
  const char* kName = "bin/pc98play-synth.so";
  const struct {
    const char* name;
    std::vector<Entry> entries;
    mode_t binMode;
    bool needsRoot;
    const char* refusal;  // what the message says, or null when it loads
  } cases[] = {
      {"a link to a module of the user's",
       {{"lib", 'd', 0755}, {"lib/m.so", 'm', 0644}, {kName, 'l', 0, "../lib/m.so"}},
       0755,
       false,
       nullptr},
      {"a link to a link to the module",
       {{"lib", 'd', 0755},
        {"lib/m.so", 'm', 0644},
        {"lib/alias.so", 'l', 0, "./m.so"},
        {kName, 'l', 0, "../lib/alias.so"}},
       0755,
       false,
       nullptr},
      {"a link in a folder its group can write",
       {{"lib", 'd', 0755}, {"lib/m.so", 'm', 0644}, {kName, 'l', 0, "../lib/m.so"}},
       0775,
       false,
       "its folder can be written by others"},
      {"a link into a folder others can write",
       {{"lib", 'd', 0777}, {"lib/m.so", 'm', 0644}, {kName, 'l', 0, "../lib/m.so"}},
       0755,
       false,
       "lib can be written by others"},
      {"a link through a folder others can write, further up",
       {{"way", 'd', 0777},
        {"way/lib", 'd', 0755},
        {"way/lib/m.so", 'm', 0644},
        {kName, 'l', 0, "../way/lib/m.so"}},
       0755,
       false,
       "way can be written by others"},
      {"an absolute link through a folder others can write",
       {{"way", 'd', 01777},
        {"way/lib", 'd', 0755},
        {"way/lib/m.so", 'm', 0644},
        {kName, 'l', 0, "@/way/lib/m.so"}},
       0755,
       false,
       "can be written by others"},
      {"a link to a module others can write",
       {{"lib", 'd', 0755}, {"lib/m.so", 'm', 0646}, {kName, 'l', 0, "../lib/m.so"}},
       0755,
       false,
       "it can be written by others"},
      {"a link to a FIFO",
       {{"fifo", 'p', 0644}, {kName, 'l', 0, "../fifo"}},
       0755,
       false,
       "it is not a regular file"},
      {"a link to a folder",
       {{"lib", 'd', 0755}, {kName, 'l', 0, "../lib"}},
       0755,
       false,
       "it is not a regular file"},
      {"a link that leads nowhere",
       {{kName, 'l', 0, "../none.so"}},
       0755,
       false,
       "No such file or directory"},
      {"a loop of links",
       {{"a.so", 'l', 0, "b.so"}, {"b.so", 'l', 0, "a.so"}, {kName, 'l', 0, "../a.so"}},
       0755,
       false,
       "Too many levels of symbolic links"},
      {"a link of another user",
       {{"lib", 'd', 0755}, {"lib/m.so", 'm', 0644}, {kName, 'l', 0, "../lib/m.so", true}},
       0755,
       true,
       "it is a link of another user"},
      {"a link on the way that is another user's",
       {{"lib", 'd', 0755},
        {"lib/m.so", 'm', 0644},
        {"lib/alias.so", 'l', 0, "m.so", true},
        {kName, 'l', 0, "../lib/alias.so"}},
       0755,
       true,
       "alias.so is a link of another user"},
      {"a link into a folder of another user",
       {{"lib", 'd', 0755, nullptr, true}, {"lib/m.so", 'm', 0644}, {kName, 'l', 0, "../lib/m.so"}},
       0755,
       true,
       "lib belongs to another user"},
      {"a link through a folder of another user, further up",
       {{"way", 'd', 0755, nullptr, true},
        {"way/lib", 'd', 0755},
        {"way/lib/m.so", 'm', 0644},
        {kName, 'l', 0, "../way/lib/m.so"}},
       0755,
       true,
       "way belongs to another user"},
      {"a link to a module of another user",
       {{"lib", 'd', 0755}, {"lib/m.so", 'm', 0644, nullptr, true}, {kName, 'l', 0, "../lib/m.so"}},
       0755,
       true,
       "it belongs to another user"},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && !root) continue;  // another user's entries need root to make
    Stage stage;
    for (const Entry& entry : c.entries) make(stage, entry);
    ASSERT_EQ(chmod(stage.bin.c_str(), c.binMode), 0);
    const PlayerRun run = runStaged(stage);
    EXPECT_FALSE(fs::exists(stage.mark)) << c.name;
    if (c.refusal == nullptr) {
      EXPECT_TRUE(loadedTheModule(run)) << c.name << ": " << run.err;
    } else {
      EXPECT_FALSE(loadedTheModule(run)) << c.name << ": " << run.err;
      EXPECT_EQ(run.err.rfind("pc98play: PC98PLAY_MIDI=wav:" + stage.dir.file("out.wav") +
                                  ": pc98play-synth.so cannot be loaded (" + stage.module + ": ",
                              0),
                0u)
          << c.name << ": " << run.err;
      EXPECT_NE(run.err.find(c.refusal), std::string::npos) << c.name << ": " << run.err;
    }
    EXPECT_EQ(run.status, 1) << c.name << ": " << run.err;
  }
  if (!root) GTEST_SKIP() << "the cases of another user's links and folders need root";
}

// The name beside the program swapped, in a loop, between a link to the
// module and a link to one that may not be loaded, while the player loads:
// what is loaded is the very file that was checked, never the other.
TEST(Modules, ALinkSwappedWhileThePlayerLoadsNeverLoadsAForeignModule) {
#ifdef PC98_STATIC_BACKENDS
  GTEST_SKIP() << "the backends are linked into the program";
#endif
  if (synthInstalled()) GTEST_SKIP() << "a synthesizer module is installed in " PC98_MODULE_DIR;
  Stage stage;
  make(stage, {"good", 'd', 0755});
  make(stage, {"good/m.so", 'm', 0644});
  make(stage, {"foreign", 'd', 0755});
  fs::copy_file(PC98_FOREIGN_MODULE, stage.dir.file("foreign/m.so"));
  // Nobody else may write the module: that alone refuses it.
  ASSERT_EQ(chmod(stage.dir.file("foreign/m.so").c_str(), 0646), 0);
  {
    // The foreign module does leave its mark when it is loaded.
    ASSERT_EQ(symlink("../foreign/m.so", stage.module.c_str()), 0);
    ASSERT_EQ(chmod(stage.dir.file("foreign/m.so").c_str(), 0644), 0);
    runStaged(stage);
    ASSERT_TRUE(fs::exists(stage.mark)) << "the foreign module leaves no mark";
    fs::remove(stage.mark);
    ASSERT_EQ(chmod(stage.dir.file("foreign/m.so").c_str(), 0646), 0);
  }
  const std::string goodLink = stage.bin + "/.good", foreignLink = stage.bin + "/.foreign";
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Only system calls here: the swaps go on until the test ends them.
    for (;;) {
      symlink("../good/m.so", goodLink.c_str());
      rename(goodLink.c_str(), stage.module.c_str());
      symlink("../foreign/m.so", foreignLink.c_str());
      rename(foreignLink.c_str(), stage.module.c_str());
    }
  }
  int loads = 0, refusals = 0;
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds && !fs::exists(stage.mark); ++round) {
    const PlayerRun run = runStaged(stage);
    if (loadedTheModule(run)) {
      ++loads;
    } else if (run.err.find("it can be written by others") != std::string::npos) {
      ++refusals;
    }
  }
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  EXPECT_FALSE(fs::exists(stage.mark)) << "a foreign module was loaded (" << loads
                                       << " good loads, " << refusals << " refusals before)";
  // Both sides of the swap were seen: the race was run.
  EXPECT_GT(loads, 0);
  EXPECT_GT(refusals, 0);
}

}  // namespace
