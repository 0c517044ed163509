// The program's settings file as an installed player finds it: the current
// directory, the user's settings folder, the system's, beside the program;
// the first found is the one read. Run as a user would, with a HOME and XDG
// folders of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/player.h"
#include "support/smf.h"

namespace {

using testsupport::TempDir;

// A note-on on each of the channels 1 to 5 (0x90 to 0x94).
testsupport::Bytes fiveChannelSong() {
  testsupport::TrackBuilder track;
  for (uint8_t channel = 0; channel < 5; ++channel) {
    track.event(0, {static_cast<uint8_t>(0x90 | channel), 60, 100});
  }
  return testsupport::song(0, 96, {track.event(96, {0x80, 60, 0}).end()});
}

// The channels whose note-on reached the capture.
std::set<int> channelsSounded(const std::string& capture) {
  std::set<int> channels;
  for (const auto& sent : testsupport::readCapture(capture)) {
    if (sent.byte >= 0x90 && sent.byte <= 0x9F) channels.insert(sent.byte - 0x90 + 1);
  }
  return channels;
}

TEST(SettingsFolders, TheFirstProgramFileFoundIsRead) {
  struct Case {
    std::vector<std::string> files;  // where pc98play.cfg files are, each muting its channel
    std::vector<std::string> env;
    int muted;  // the channel muted by the file read, 0 for none
  };
  // Folders of the test: cwd, home, config (XDG_CONFIG_HOME), sys1 and sys2 (XDG_CONFIG_DIRS).
  const std::vector<std::string> xdg = {"XDG_CONFIG_HOME=@/config",
                                        "XDG_CONFIG_DIRS=@/sys1:@/sys2"};
  const Case cases[] = {
      {{"cwd/pc98play.cfg", "config/pc98play/pc98play.cfg", "sys1/pc98play/pc98play.cfg"}, xdg, 1},
      {{"config/pc98play/pc98play.cfg", "sys1/pc98play/pc98play.cfg", "sys2/pc98play/pc98play.cfg"},
       xdg,
       2},
      {{"sys1/pc98play/pc98play.cfg", "sys2/pc98play/pc98play.cfg"}, xdg, 3},
      {{"sys2/pc98play/pc98play.cfg"}, xdg, 4},
      // Names that differ in case count, as for songs.
      {{"config/pc98play/PC98PLAY.CFG", "sys1/pc98play/pc98play.cfg"}, xdg, 2},
      // Without XDG_CONFIG_HOME: ~/.config/pc98play/; a relative one is left out.
      {{"home/.config/pc98play/pc98play.cfg", "sys1/pc98play/pc98play.cfg"},
       {"XDG_CONFIG_HOME=", "XDG_CONFIG_DIRS=@/sys1"},
       5},
      {{"home/.config/pc98play/pc98play.cfg", "config/pc98play/pc98play.cfg"},
       {"XDG_CONFIG_HOME=config", "XDG_CONFIG_DIRS=@/sys1"},
       5},
      // The settings folder itself is no settings file.
      {{"config/pc98play.cfg"}, xdg, 0},
  };
  const auto song = fiveChannelSong();
  for (const Case& c : cases) {
    TempDir dir;
    const auto at = [&dir](const std::string& text) {
      std::string out = text;
      for (std::size_t i; (i = out.find('@')) != std::string::npos;) out.replace(i, 1, dir.path);
      return out;
    };
    std::filesystem::create_directories(dir.file("cwd"));
    for (const std::string& file : c.files) {
      std::filesystem::create_directories(std::filesystem::path(dir.file(file)).parent_path());
      const std::string folder = file.substr(0, file.find('/'));
      const int channel = folder == "cwd"      ? 1
                          : folder == "config" ? 2
                          : folder == "sys1"   ? 3
                          : folder == "sys2"   ? 4
                                               : 5;
      const std::string line = "c" + std::to_string(channel) + " 0\n";
      dir.write(file, testsupport::Bytes(line.begin(), line.end()));
    }
    dir.write("cwd/song.mid", song);
    std::vector<std::string> env = {"PC98PLAY_MIDI=capture:" + dir.file("c.txt"),
                                    "PC98PLAY_DISPLAY=none", "PC98PLAY_CLOCK=virtual",
                                    "HOME=" + dir.file("home")};
    for (const std::string& variable : c.env) env.push_back(at(variable));
    const auto result = testsupport::runPlayer({"song.mid"}, env, "", dir.file("cwd"));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    std::set<int> expected = {1, 2, 3, 4, 5};
    expected.erase(c.muted);
    EXPECT_EQ(channelsSounded(dir.file("c.txt")), expected) << ::testing::PrintToString(c.files);
  }
}

}  // namespace
