// Settings files: the defaults, every command and number reader, the pieces
// of long lines, and where the files are looked for.
#include "settings/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"
#include "support/player.h"
#include "support/reset.h"
#include "support/smf.h"
#include "support/wait.h"
#include "visual/graphics.h"

namespace {

using common::channels;
using common::trackEnable;
using common::visualSettings;

// The current directory belongs to the whole process, so it is saved before a test and put back
// after it; otherwise a test that changes it would make later ones look for files elsewhere.
// setDefaults follows the reset, so a test starts from default settings and a built sprite table.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::resetPlayerState();
    settings::setDefaults();
    ASSERT_NE(getcwd(savedCwd_, sizeof savedCwd_), nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(savedCwd_), 0);
    testsupport::resetPlayerState();
  }

  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before loadSettings opens it. An existing file is overwritten.
  void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  char savedCwd_[4096] = "";
};

void applyLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    // Holds 78 characters, the line end and the terminator; a longer line would be cut and lose
    // its line end.
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%s\n", line.c_str());
    settings::applySettingsLine(buffer);
  }
}

// Every value a settings file can set, to compare with the defaults.
struct Snapshot {
  common::VisualSettings visual;
  uint8_t enabled[16];
  uint8_t track[32];
  static Snapshot take() {
    Snapshot s{};
    std::memcpy(&s.visual, &visualSettings, sizeof s.visual);
    for (int i = 0; i < 16; ++i) s.enabled[i] = channels[i].enabled;
    std::memcpy(s.track, trackEnable, sizeof s.track);
    return s;
  }
  bool operator==(const Snapshot& other) const {
    // Compares the bytes of the whole object, so a field added to Snapshot takes part without a
    // change here, but take() has to fill it. The drum flags and the sprite table are not covered.
    return std::memcmp(this, &other, sizeof *this) == 0;
  }
};

TEST_F(Settings, DefaultsMatchTheTables) {
  EXPECT_EQ(visualSettings.trailGain, 3);
  EXPECT_EQ(visualSettings.releaseLength, 10);
  EXPECT_EQ(visualSettings.decayStep, 1);
  EXPECT_EQ(visualSettings.periodOffset, 0);
  EXPECT_EQ(visualSettings.notePoolSize, 100);
  EXPECT_EQ(std::memcmp(visualSettings.spriteRows, "\0\0\x38\x38", 4), 0);
  const uint16_t palette[16] = {0x000, 0x00F, 0xF00, 0xF0F, 0x0F0, 0x0FF, 0xFF0, 0xFFF,
                                0x888, 0x00A, 0xA00, 0xA0A, 0x0A0, 0x0AA, 0xAA0, 0xAAA};
  EXPECT_EQ(std::memcmp(visualSettings.palette, palette, sizeof palette), 0);
  // The pairs sit at the edges of groups of eight programs and fit (program / 8) % 13 + 1: program
  // 103 gives 12 + 1 = 13, and 104 starts again at 1. Colour 14 is the one the drums have.
  const std::pair<int, int> programColours[] = {{0, 1},    {7, 1},   {8, 2},   {96, 13},
                                                {103, 13}, {104, 1}, {119, 2}, {127, 3}};
  for (auto [program, colour] : programColours) {
    EXPECT_EQ(visualSettings.programColourMap[program], colour) << "program " << program;
  }
  for (int note = 0; note < 128; ++note) EXPECT_EQ(visualSettings.drumColourMap[note], 14);
  for (int channel = 0; channel < 16; ++channel) {
    EXPECT_EQ(channels[channel].enabled, 1);
    // Channels count from 0 here: index 9 is MIDI channel 10, the percussion channel of General
    // MIDI.
    EXPECT_EQ(channels[channel].isDrum, channel == 9 ? 1 : 0);
  }
  for (int track = 0; track < 32; ++track) EXPECT_EQ(trackEnable[track], 1);
  // Row 2 is 38h by default, and the second index shifts it to the right: 38h >> 5 is 01h.
  EXPECT_EQ(visual::spriteTable[2][5].left, 0x01);  // the table was built
}

TEST_F(Settings, EachLineHasItsEffect) {
  struct Case {
    std::vector<std::string> lines;
    std::function<bool()> holds;
  };
  // Numbers out of range are either bounded or cut to the field's width: "vg 99" stops at 15,
  // while "vm 70000" keeps 70000 - 65536 = 4464 and "r127 260" keeps 260 - 256 = 4. The entry
  // numbers of c, m and t count from 1, those of p, r and g from 0. Reading a number stops at the
  // first character that does not fit, so "g3 1012" gives binary 101.
  const Case cases[] = {
      {{"vg 0"}, [] { return visualSettings.trailGain == 1; }},
      {{"vg 99"}, [] { return visualSettings.trailGain == 15; }},
      {{"vg"}, [] { return visualSettings.trailGain == 1; }},  // missing number: 0
      {{"VG 5"}, [] { return visualSettings.trailGain == 5; }},
      {{"vg9"}, [] { return visualSettings.trailGain == 9; }},
      {{"vs 0"}, [] { return visualSettings.releaseLength == 1; }},
      {{"vs 16"}, [] { return visualSettings.releaseLength == 15; }},
      {{"vd 7"}, [] { return visualSettings.decayStep == 7; }},
      {{"vd -3"}, [] { return visualSettings.decayStep == 1; }},
      {{"vv 2"}, [] { return visualSettings.notePoolSize == 4; }},
      {{"vv 500"}, [] { return visualSettings.notePoolSize == 100; }},
      {{"vm -30"}, [] { return visualSettings.periodOffset == -30; }},
      {{"vm +12"}, [] { return visualSettings.periodOffset == 12; }},
      {{"vm 70000"}, [] { return visualSettings.periodOffset == 4464; }},  // 16-bit wrap
      {{"vm 5", "vm -"}, [] { return visualSettings.periodOffset == 0; }},
      {{"P3 FFF"}, [] { return visualSettings.palette[3] == 0xFFF; }},
      {{"p3 fff"}, [] { return visualSettings.palette[3] == 0xFFF; }},
      {{"p2 12345"}, [] { return visualSettings.palette[2] == 0x2345; }},
      {{"p1a0"}, [] { return visualSettings.palette[1] == 0x0A0; }},
      {{"p1,fff"}, [] { return visualSettings.palette[1] == 0; }},
      {{"p4\t \t0aBc"}, [] { return visualSettings.palette[4] == 0xABC; }},
      {{"p15 1"}, [] { return visualSettings.palette[15] == 1; }},
      {{"p0 123", "p"}, [] { return visualSettings.palette[0] == 0; }},
      {{"c10 0"}, [] { return channels[9].enabled == 0; }},
      {{"c16 256"}, [] { return channels[15].enabled == 0; }},  // low 8 bits
      {{"m1 5"}, [] { return visualSettings.programColourMap[0] == 5; }},
      {{"m128 9"}, [] { return visualSettings.programColourMap[127] == 9; }},
      {{"r0 5"}, [] { return visualSettings.drumColourMap[0] == 5; }},
      {{"r127 260"}, [] { return visualSettings.drumColourMap[127] == 4; }},
      {{"r"}, [] { return visualSettings.drumColourMap[0] == 0; }},
      {{"g2 00111000"}, [] { return visualSettings.spriteRows[2] == 0x38; }},
      {{"g2 111111111"}, [] { return visualSettings.spriteRows[2] == 0xFF; }},
      {{"g3 1012"}, [] { return visualSettings.spriteRows[3] == 0x05; }},
      {{"g0 1", "g"}, [] { return visualSettings.spriteRows[0] == 0; }},
      {{"t3 0"}, [] { return trackEnable[2] == 0 && channels[2].enabled == 1; }},
      {{"t32 0"}, [] { return trackEnable[31] == 0; }},
  };
  for (const Case& c : cases) {
    // Rows do not affect each other, but the lines within a row do: where the default is already
    // 0, a first line such as "vm 5" sets another value, so that the second is seen to store 0.
    settings::setDefaults();
    applyLines(c.lines);
    EXPECT_TRUE(c.holds()) << "after " << c.lines.back();
  }
}

// A letter without a number reads as entry 0. That is out of range for c, m and t, which count
// from 1, so they are ignored here, while p, r and g alone do set their entry 0.
TEST_F(Settings, IgnoredLinesChangeNothing) {
  const Snapshot defaults = Snapshot::take();
  for (const char* line :
       {"c0 1", "c17 0", "m0 5", "m129 5", "r128 5",  "r-1 5",  "p16 fff", "p-1 fff",
        "g4 1", "vx 3",  "v",    "x1 2",   " p1 fff", "\tvg 9", "m",       "c",
        "t0 0", "t33 0", "t",    "",       "# vg 9",  "vg9"}) {
    applyLines({line});
    // This line does change a setting, so it has to stay last in the list: the defaults are not
    // restored between lines, and a later comparison would fail.
    if (std::strcmp(line, "vg9") == 0) {
      EXPECT_EQ(visualSettings.trailGain, 9);  // no separator needed after the letters
      continue;
    }
    EXPECT_TRUE(Snapshot::take() == defaults) << "line \"" << line << "\"";
  }
}

TEST_F(Settings, AFileBesideTheSongIsReadLineByLineInPieces) {
  testsupport::TempDir cwd;
  testsupport::TempDir songs;
  ASSERT_EQ(chdir(cwd.path.c_str()), 0);
  // A 79-character first piece, then the rest of the line as a line of its
  // own; the last line has no line end.
  const std::string longLine = "vg 2" + std::string(75, ' ') + "vs 7 and more";
  // Four characters and 75 blanks make 79. Taken as a single line, the "vs" would be mere text
  // after the number of "vg", and the release length would stay at its default of 10.
  ASSERT_EQ(longLine.find("vs"), 79u);
  writeText(songs.file("SONG1.cfg"), "P3 00F\r\n" + longLine + "\nc2 0\ng1 10000001\nvd 4");
  common::visualSettings.spriteRows[1] = 0;
  settings::loadSettings((songs.path + "/SONG1.MID").c_str());
  EXPECT_EQ(visualSettings.palette[3], 0x00F);
  EXPECT_EQ(visualSettings.trailGain, 2);
  EXPECT_EQ(visualSettings.releaseLength, 7);
  EXPECT_EQ(channels[1].enabled, 0);
  EXPECT_EQ(visualSettings.decayStep, 4);
  // 10000001 is 81h, and shift 0 shows the row as it was written.
  EXPECT_EQ(visual::spriteTable[1][0].left, 0x81);  // rebuilt after the file
}

TEST_F(Settings, AMissingFileChangesNothingAndLeavesTheSpriteTable) {
  testsupport::TempDir cwd;
  ASSERT_EQ(chdir(cwd.path.c_str()), 0);
  // Changes the row behind the table's back, so the two now differ: the table still has 00h from
  // the default row. It shows FFh only once loadSettings has rebuilt it.
  common::visualSettings.spriteRows[0] = 0xFF;  // not yet built
  const Snapshot before = Snapshot::take();
  settings::loadSettings((cwd.path + "/NOSUCH.MID").c_str());
  settings::loadSettings("");
  EXPECT_TRUE(Snapshot::take() == before);
  EXPECT_EQ(visual::spriteTable[0][0].left, 0x00);
  writeText(cwd.file("EMPTY.cfg"), "");
  // Even a file without a single line counts as found and has the table rebuilt.
  settings::loadSettings("EMPTY.MID");
  EXPECT_EQ(visual::spriteTable[0][0].left, 0xFF);
}

TEST_F(Settings, TheProgramFileThenTheSongsFile) {
  testsupport::TempDir cwd;
  testsupport::TempDir bin;
  ASSERT_EQ(chdir(cwd.path.c_str()), 0);
  writeText(bin.file("pc98play.cfg"), "vg 5\nvs 3\n");
  writeText(cwd.file("LOUD.cfg"), "vg 7\nc1 0\n");
  const std::string program = bin.path + "/pc98play";
  // The song's file is applied over the program's: "vg 7" replaces "vg 5", while "vs 3" stays
  // because LOUD.cfg does not set it. QUIET.MID has no file of its own and keeps the program's
  // values, and LOUD.MID comes again to show that nothing carries over between songs.
  for (const char* songName : {"LOUD.MID", "QUIET.MID", "LOUD.MID"}) {
    settings::setDefaults();
    settings::loadSettings(program.c_str());
    settings::loadSettings(songName);
    const bool loud = std::strcmp(songName, "LOUD.MID") == 0;
    EXPECT_EQ(visualSettings.trailGain, loud ? 7 : 5) << songName;
    EXPECT_EQ(visualSettings.releaseLength, 3) << songName;
    EXPECT_EQ(channels[0].enabled, loud ? 0 : 1) << songName;
  }
}

// Only what follows the last dot of the file name is replaced, so A.B.MID leads to A.B.cfg. A dot
// in a directory name does not count: v1.0/SONG has no extension and leads to v1.0/SONG.cfg.
TEST_F(Settings, NamesAreLookedForInTheCurrentDirectoryThenBesideTheFile) {
  testsupport::TempDir cwd;
  testsupport::TempDir songs;
  ASSERT_EQ(mkdir(songs.file("v1.0").c_str(), 0700), 0);
  ASSERT_EQ(chdir(cwd.path.c_str()), 0);
  struct Case {
    const char* where;  // "cwd" or "songs"
    const char* file;   // settings file created
    const char* song;   // path given, relative to the song directory
    int trailGain;      // expected; 3 when the file is not found
  };
  const Case cases[] = {
      {"songs", "A.B.cfg", "A.B.MID", 4},     {"songs", "v1.0/SONG.cfg", "v1.0/SONG", 5},
      {"songs", "song1.CFG", "SONG1.MID", 6},  // differs only in case
      {"cwd", "tune.cfg", "TUNE.MID", 7},     {"songs", "SONG2.cfx", "SONG2.MID", 3},
  };
  for (const Case& c : cases) {
    const std::string dir = std::strcmp(c.where, "cwd") == 0 ? cwd.path : songs.path;
    writeText(dir + "/" + c.file, "vg " + std::to_string(c.trailGain) + "\n");
    settings::setDefaults();
    settings::loadSettings((songs.path + "/" + c.song).c_str());
    EXPECT_EQ(visualSettings.trailGain, c.trailGain) << c.song;
  }
  // The current directory comes first, and an exact name before one that
  // differs in case.
  writeText(songs.file("BOTH.cfg"), "vg 8\n");
  writeText(cwd.file("BOTH.cfg"), "vg 9\n");
  // Needs a file system that tells upper from lower case; otherwise this would overwrite BOTH.cfg
  // and the result would be 10.
  writeText(cwd.file("both.cfg"), "vg 10\n");
  settings::setDefaults();
  settings::loadSettings((songs.path + "/BOTH.MID").c_str());
  EXPECT_EQ(visualSettings.trailGain, 9);
  writeText(songs.file("EXACT.cfg"), "vg 11\n");
  writeText(songs.file("exact.cfg"), "vg 12\n");
  writeText(cwd.file("EXACT.CFG"), "vg 13\n");
  settings::setDefaults();
  settings::loadSettings((songs.path + "/EXACT.MID").c_str());
  // The directory weighs more than the spelling: EXACT.cfg beside the song matches exactly and
  // would give 11, yet the name that differs in case wins from the current directory.
  EXPECT_EQ(visualSettings.trailGain, 13);  // the current directory, even by case
}

// Runs loadSettings(path) in a child process and returns the trail gain it
// left, or -1 when it had not returned after ten seconds.
int trailGainInChild(const std::string& path) {
  // A child is used because a faulty search could block for good: opening a FIFO to read waits for
  // a writer, and /dev/zero has no end. The parent can then stop the child and go on with the
  // other cases.
  const pid_t child = fork();
  if (child == 0) {
    settings::setDefaults();
    settings::loadSettings(path.c_str());
    // The result travels as the exit status, which has eight bits; the trail gain is at most 15.
    // _exit skips the exit handlers and stream buffers that the child inherited from the test
    // program.
    _exit(visualSettings.trailGain);
  }
  int status = 0;
  if (!testsupport::waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 10)) {
    kill(child, SIGKILL);
    // Waits without WNOHANG this time, so that the killed child is reaped and does not stay behind
    // as a zombie.
    waitpid(child, &status, 0);
    return -1;
  }
  // A child ended by a signal has no exit status of its own and also counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Names that are not regular files are passed over at once, and no more than
// the first 64 KiB of a file is read.
TEST_F(Settings, OnlyARegularFileIsReadAndOnlyItsFirst64KiB) {
  testsupport::TempDir cwd;
  testsupport::TempDir songs;
  ASSERT_EQ(chdir(cwd.path.c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", songs.file("ZERO.cfg").c_str()), 0);
  ASSERT_EQ(mkfifo(songs.file("FIFO.cfg").c_str(), 0600), 0);
  // A link is judged by what it leads to, here the FIFO, so it is passed over as well.
  ASSERT_EQ(symlink(songs.file("FIFO.cfg").c_str(), songs.file("LINKED.cfg").c_str()), 0);
  ASSERT_EQ(mkdir(songs.file("DIR.cfg").c_str(), 0700), 0);
  // The exact name is a FIFO; a name that differs in case is a regular file.
  ASSERT_EQ(mkfifo(songs.file("mixed.cfg").c_str(), 0600), 0);
  // Passing over the FIFO must not end the search: the name that differs in case is still tried
  // and gives 6.
  writeText(songs.file("MIXED.cfg"), "vg 6\n");
  // A gigabyte, nearly all of it a hole: a line past the first 64 KiB is not read.
  writeText(songs.file("HUGE.cfg"), "vg 4\n");
  {
    // Opening for both reading and writing keeps the first line, where a plain output stream would
    // empty the file. The block closes the stream before truncate sets the size, so the buffered
    // text is already written by then.
    std::fstream huge(songs.file("HUGE.cfg"), std::ios::in | std::ios::out | std::ios::binary);
    huge.seekp(70000);
    huge << "vg 9\n";
  }
  ASSERT_EQ(truncate(songs.file("HUGE.cfg").c_str(), 1L << 30), 0);
  const struct {
    const char* song;
    int trailGain;
  } cases[] = {{"ZERO.MID", 3}, {"FIFO.MID", 3},  {"LINKED.MID", 3},
               {"DIR.MID", 3},  {"mixed.mid", 6}, {"HUGE.MID", 4}};
  for (const auto& c : cases) {
    // The current directory holds no settings file, so a gain other than the default 3 comes from
    // the song's directory.
    EXPECT_EQ(trailGainInChild(songs.path + "/" + c.song), c.trailGain) << c.song;
  }
}

}  // namespace
