// Where the backend modules come from: the folder they were installed to, or
// beside the program in a build tree only when nobody else can have put them
// there; under `auto` a module that cannot be loaded is named and the next
// place, then the next choice, is tried.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
