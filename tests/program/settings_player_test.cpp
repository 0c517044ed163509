// Settings files through the whole player: the song's file beside the song
// as typed, the program's own file beside a program of a long path, and a
// track command that keeps a track silent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/player.h"
#include "support/smf.h"

namespace {

testsupport::Bytes twoChannelSong() {
  return testsupport::song(0, 96,
                           {testsupport::TrackBuilder{}
                                .event(0, {0x90, 60, 100})
                                .event(0, {0x91, 60, 100})
                                .event(96, {0x80, 60, 0})
                                .end()});
}

// The note-on status bytes the player sent, in order.
std::vector<uint8_t> noteOns(const std::string& capture) {
  std::vector<uint8_t> statuses;
  for (const testsupport::CapturedByte& captured : testsupport::readCapture(capture)) {
    if ((captured.byte & 0xF0) == 0x90) statuses.push_back(captured.byte);
  }
  return statuses;
}

// The song's own file is looked for in the song's directory as typed (never
// upper-cased): by the song's name first, then by a name that differs in case.
TEST(SettingsPlayer, TheSongsFileIsFoundBesideTheSongAsTyped) {
  const struct {
    std::vector<std::string> files;  // settings files beside the song: "c1 0", then "c2 0"
    std::vector<uint8_t> noteOns;
  } cases[] = {
      {{"song.cfg"}, {0x91}},
      {{"SONG.CFG"}, {0x91}},
      {{"song.cfg", "SONG.CFG"}, {0x91}},
      {{"Song.cfg", "SONG.cfg"}, {0x90}},  // no exact name: the first in byte order
      {{}, {0x90, 0x91}},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    ASSERT_TRUE(std::filesystem::create_directories(dir.file("Music/sub")));
    dir.write("Music/sub/song.mid", twoChannelSong());
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      std::ofstream(dir.file("Music/sub/" + c.files[i])) << "c" << i + 1 << " 0\n";
    }
    const std::string capture = dir.file("capture.txt");
    const testsupport::RunResult run = testsupport::runPlayer(
        {"Music/sub/song.mid"},
        {"PC98PLAY_MIDI=capture:" + capture, "PC98PLAY_DISPLAY=none", "PC98PLAY_CLOCK=virtual"}, "",
        dir.path);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(noteOns(capture), c.noteOns) << c.files.size() << " files";
  }
}

// The program's own file is found beside the executable, however long the
// executable's path is.
TEST(SettingsPlayer, TheProgramsFileIsFoundBesideAProgramOfALongPath) {
  testsupport::TempDir dir;
  std::string folder = dir.path;
  for (int i = 0; i < 4; ++i) folder += "/" + std::string(60, static_cast<char>('a' + i));
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  const std::string program = folder + "/pc98play";
  ASSERT_GT(program.size(), 240u);
  std::error_code failed;
  std::filesystem::create_hard_link(PC98_BINARY, program, failed);
  if (failed) std::filesystem::copy_file(PC98_BINARY, program);
  std::ofstream(folder + "/pc98play.cfg") << "c1 0\n";
  dir.write("song.mid", twoChannelSong());
  const std::string capture = dir.file("capture.txt");
  const testsupport::PlayerCommand command(
      {"song.mid"},
      {"PC98PLAY_MIDI=capture:" + capture, "PC98PLAY_DISPLAY=none", "PC98PLAY_CLOCK=virtual"});
  const pid_t child = fork();
  if (child == 0) {
    const int input = open("/dev/null", O_RDONLY);
    if (input < 0 || dup2(input, 0) < 0 || chdir(dir.path.c_str()) != 0) _exit(127);
    execve(program.c_str(), command.argv.data(), command.envp.data());
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(noteOns(capture), (std::vector<uint8_t>{0x91}));
}

// "t3 0" beside a song of three tracks: the third track's notes never sound.
TEST(SettingsPlayer, TrackCommandSkipsThatTrack) {
  testsupport::TempDir dir;
  std::vector<testsupport::Bytes> tracks;
  for (uint8_t channel = 0; channel < 3; ++channel) {
    tracks.push_back(testsupport::TrackBuilder{}
                         .event(0, {static_cast<uint8_t>(0x90 | channel), 60, 100})
                         .event(96, {static_cast<uint8_t>(0x80 | channel), 60, 0})
                         .end());
  }
  dir.write("three.mid", testsupport::song(1, 96, tracks));
  std::ofstream(dir.file("THREE.cfg")) << "t3 0\n";
  const std::string capture = dir.file("capture.txt");
  const testsupport::RunResult run = testsupport::runPlayer(
      {"three.mid"},
      {"PC98PLAY_MIDI=capture:" + capture, "PC98PLAY_DISPLAY=none", "PC98PLAY_CLOCK=virtual"}, "",
      dir.path);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  std::vector<uint8_t> statuses;
  for (const testsupport::CapturedByte& captured : testsupport::readCapture(capture)) {
    if ((captured.byte & 0xE0) == 0x80) statuses.push_back(captured.byte);
  }
  EXPECT_EQ(statuses, (std::vector<uint8_t>{0x90, 0x91, 0x80, 0x81}));
}

}  // namespace
