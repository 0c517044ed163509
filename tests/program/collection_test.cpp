// Whole collections in virtual time: long lists, directories, RIFF MIDI
// files, and the answers to --help and --version.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/player.h"
#include "support/smf.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;
using testsupport::TrackBuilder;

// Under the virtual clock the recorded times do not depend on how fast the machine runs, so a test
// can play a long collection quickly and compare two captures exactly.
std::vector<std::string> virtualCapture(const std::string& capturePath) {
  return {"PC98PLAY_MIDI=capture:" + capturePath, "PC98PLAY_DISPLAY=none",
          "PC98PLAY_CLOCK=virtual"};
}

// A song that sends one note-on telling which song it is.
Bytes markedSong(int mark) {
  // Note and velocity together carry the mark. Mark 299 gives note 43 and velocity 3, and
  // playedMarks gets back 43 + (3 - 1) * 128 = 299. The 1 added to the velocity keeps a small mark
  // from becoming velocity 0, which MIDI reads as a note-off. Marks 0 to 16255 fit.
  const auto note = static_cast<uint8_t>(mark % 128);
  const auto velocity = static_cast<uint8_t>(1 + mark / 128);
  return testsupport::song(0, 96, {TrackBuilder{}.event(10, {0x90, note, velocity}).end(10)});
}

// The marks of the songs in the capture, in the order they played: each
// song is the reset messages and one note-on.
std::vector<int> playedMarks(const std::string& capturePath) {
  const auto capture = testsupport::readCapture(capturePath);
  std::vector<int> marks;
  std::size_t at = 0;
  // The reset messages also close the capture, so n songs take 20 * n + 17 bytes and the loop
  // normally leaves at the break, after that last reset. A shorter remainder leaves `at` below the
  // size and fails the check at the end.
  while (at + 17 <= capture.size()) {
    at += 17;  // the reset messages
    if (at + 3 > capture.size()) break;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(capture[at].byte, 0x90);
    marks.push_back(capture[at + 1].byte + (capture[at + 2].byte - 1) * 128);
    at += 3;
  }
  EXPECT_EQ(at, capture.size()) << "bytes left over";
  return marks;
}

// RIFF MIDI: "RIFF", size, "RMID", then chunks; the song in "data".
Bytes riffMidi(const Bytes& smf, bool infoBefore) {
  auto appendLe32 = [](Bytes& out, uint32_t value) {
    // Lowest byte first: 300 becomes 2C 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  Bytes body = {'R', 'M', 'I', 'D'};
  // The chunk size of 5 counts "INFO" and 'x' but not the padding zero, so a reader must round up
  // to an even offset to find the next chunk.
  const Bytes info = {'L', 'I', 'S', 'T', 5, 0, 0, 0, 'I', 'N', 'F', 'O', 'x', 0};  // padded
  if (infoBefore) body.insert(body.end(), info.begin(), info.end());
  body.insert(body.end(), {'d', 'a', 't', 'a'});
  // The size is that of the song alone. The padding byte added below for an odd length stays out
  // of it, though the outer RIFF size does count it.
  appendLe32(body, static_cast<uint32_t>(smf.size()));
  body.insert(body.end(), smf.begin(), smf.end());
  if (smf.size() % 2 != 0) body.push_back(0);
  // A chunk follows the data in both layouts, so a reader that took the rest of the file as the
  // song would pick up foreign bytes.
  body.insert(body.end(), info.begin(), info.end());
  Bytes out = {'R', 'I', 'F', 'F'};
  appendLe32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(Collection, ThreeHundredNamesPlayAllThreeHundredSongs) {
  TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    names.push_back("s" + std::to_string(i) + ".mid");
    dir.write(names.back(), markedSong(i));
  }
  const auto result =
      testsupport::runPlayer(names, virtualCapture(dir.file("c.txt")), "", dir.path);
  ASSERT_EQ(result.exitStatus, 0) << result.err.substr(0, 300);
  EXPECT_EQ(result.err, "");
  const std::vector<int> marks = playedMarks(dir.file("c.txt"));
  // The loop below indexes up to 299, so a short list has to end the test here.
  ASSERT_EQ(marks.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(marks[i], i);
}

// Far more songs than a 16-bit position counts: a folder of 40,000 plays
// every one, in order.
TEST(Collection, AFolderOfFortyThousandSongsPlaysThemAll) {
  TempDir dir;
  const int folders = 400, perFolder = 100, count = folders * perFolder;
  // Each song's one note-on tells which it is: mark bits 14 and up in the
  // channel, 7 to 13 in the velocity, 0 to 6 in the note.
  for (int mark = 0; mark < count; ++mark) {
    // Starting at 100 keeps each number three digits wide, which makes the byte order of the paths
    // the order of the marks; unpadded, "d10" would sort before "d2".
    const std::string folder = "tree/d" + std::to_string(100 + mark / perFolder);
    if (mark % perFolder == 0) std::filesystem::create_directories(dir.file(folder));
    // Mark 39999 becomes 92 3F 38: channel 2, note 63, velocity 56, and 2 * 16384 + 56 * 128 + 63
    // is 39999 again. Velocity 0 does occur here, which is harmless because the test compares
    // bytes, not sound.
    const auto status = static_cast<uint8_t>(0x90 | (mark >> 14));
    dir.write(folder + "/s" + std::to_string(100 + mark % perFolder) + ".mid",
              testsupport::song(0, 96,
                                {TrackBuilder{}
                                     .event(0, {status, static_cast<uint8_t>(mark & 0x7F),
                                                static_cast<uint8_t>((mark >> 7) & 0x7F)})
                                     .end()}));
  }
  const auto result =
      testsupport::runPlayer({"tree"}, virtualCapture(dir.file("c.txt")), "", dir.path);
  ASSERT_EQ(result.exitStatus, 0) << result.err.substr(0, 300);
  EXPECT_EQ(result.err, "");
  const auto capture = testsupport::readCapture(dir.file("c.txt"));
  // Each song adds 17 reset bytes and 3 note bytes, and one more reset closes the capture: 800,017
  // bytes. The fixed offsets below rely on this size.
  ASSERT_EQ(capture.size(), static_cast<std::size_t>(count) * 20 + 17);
  int wrong = 0;
  // Stops after five mismatches, so that one early slip does not print thousands of failures.
  for (int mark = 0; mark < count && wrong < 5; ++mark) {
    const std::size_t at = static_cast<std::size_t>(mark) * 20 + 17;
    const int shown =
        ((capture[at].byte & 0x0F) << 14) | (capture[at + 2].byte << 7) | capture[at + 1].byte;
    if (shown != mark) ++wrong;
    EXPECT_EQ(shown, mark);
  }
}

TEST(Collection, ADirectoryPlaysExactlyItsMidiFilesInByteOrderOfTheirPaths) {
  TempDir dir;
  namespace fs = std::filesystem;
  for (const char* sub : {"tree/a", "tree/.hdir", "tree/a/deep"})
    fs::create_directories(dir.file(sub));
  const struct {
    const char* path;
    int mark;  // -1: must not play
  } files[] = {
      {"tree/sub.MIDI", 7},     {"tree/a/y.KAR", 5},    {"tree/B.MID", 0},
      {"tree/a.mid", 2},        {"tree/Z.Smf", 1},      {"tree/a/x.mid", 4},
      {"tree/a/deep/w.mid", 3}, {"tree/notes.txt", -1}, {"tree/.hidden.mid", -1},
      {"tree/.hdir/h.mid", -1}, {"tree/a.mid.bak", -1},
  };
  // The files that must not play hold a valid song too, with mark 99, so playing one by mistake
  // shows up in the list of marks.
  for (const auto& file : files) dir.write(file.path, markedSong(file.mark < 0 ? 99 : file.mark));
  dir.write("tree/c.rmi", riffMidi(markedSong(6), true));
  // Both links lead to tree/a. Following either would play its songs twice, and the second has a
  // song's extension, so the name alone must not get it opened as a file.
  fs::create_directory_symlink("a", dir.file("tree/link"));
  fs::create_directory_symlink("a", dir.file("tree/link.mid"));

  const auto result =
      testsupport::runPlayer({"tree"}, virtualCapture(dir.file("c.txt")), "", dir.path);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // "a.mid" comes before "a/...", and "a/deep/" before "a/x.mid".
  EXPECT_EQ(playedMarks(dir.file("c.txt")), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(Collection, ARiffMidiFileSendsExactlyTheBytesOfItsInnerFile) {
  TempDir dir;
  // The last event leaves out its status byte and relies on running status, with velocity 0 as the
  // note-off.
  const Bytes inner = testsupport::song(
      1, 96,
      {TrackBuilder{}.tempo(0, 400000).event(5, {0xF0, 0x03, 0x43, 0x12, 0xF7}).end(),
       TrackBuilder{}.event(0, {0xC0, 5}).event(20, {0x90, 60, 90}).event(30, {60, 0}).end(1)});
  ASSERT_EQ(inner.size() % 2, 1u);  // the data chunk is padded
  dir.write("inner.mid", inner);
  dir.write("before.rmi", riffMidi(inner, true));
  dir.write("after.RMI", riffMidi(inner, false));
  const auto plain =
      testsupport::runPlayer({"inner.mid"}, virtualCapture(dir.file("p.txt")), "", dir.path);
  ASSERT_EQ(plain.exitStatus, 0) << plain.err;
  // The text of the capture holds the times as well as the bytes, so the comparison below covers
  // both.
  const std::string expected = testsupport::readFile(dir.file("p.txt"));
  // Guards against two captures that agree only because no song was sent: beyond the two resets,
  // the song has at least 11 bytes.
  EXPECT_GT(testsupport::readCapture(dir.file("p.txt")).size(), 2 * 17u + 10u);
  for (const char* name : {"before.rmi", "after.RMI"}) {
    const auto riff =
        testsupport::runPlayer({name}, virtualCapture(dir.file("r.txt")), "", dir.path);
    EXPECT_EQ(riff.exitStatus, 0) << riff.err;
    EXPECT_EQ(riff.err, "") << name;
    EXPECT_EQ(testsupport::readFile(dir.file("r.txt")), expected) << name;
  }
}

// A RIFF file of another form, or an RMID file without a data chunk, is not
// a song; one whose data chunk holds a song cut short ends as that song does.
TEST(Collection, OtherRiffFilesAreNotSongs) {
  TempDir dir;
  Bytes wave = riffMidi(markedSong(1), false);
  // Bytes 8 to 11 hold the form type, after "RIFF" and the size. The data chunk still holds a
  // playable song, so the form alone must rule the file out.
  wave[8] = 'W';
  wave[9] = 'A';
  wave[10] = 'V';
  wave[11] = 'E';
  dir.write("wave.rmi", wave);
  dir.write("empty.rmi", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'R', 'M', 'I', 'D'});
  Bytes cut = markedSong(2);
  // Takes off the end-of-track event, FF 2F 00. The cut comes before the wrapping, so the data
  // chunk's size is right and the song itself is what ends early.
  cut.resize(cut.size() - 3);
  dir.write("cut.rmi", riffMidi(cut, false));
  const auto result = testsupport::runPlayer({"wave.rmi", "empty.rmi", "cut.rmi"},
                                             virtualCapture(dir.file("c.txt")), "", dir.path);
  // Files that cannot be played are reported in the order given, yet the exit status stays 0.
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err,
            "ERROR: wave.rmi: Not a standard MIDI file\n"
            "ERROR: empty.rmi: Not a standard MIDI file\n"
            "ERROR: cut.rmi: Unexpected EOF\n");
}

TEST(Collection, HelpAndVersion) {
  // No a.mid is created: the option is answered even after a file name, without playing.
  const auto version = testsupport::runPlayer({"a.mid", "--version"}, {"PC98PLAY_DISPLAY=none"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.out, "PC-9801 MIDI player v0.91\n");
  // The MIDI setting is deliberately invalid; help has to appear without an error about it.
  const auto help = testsupport::runPlayer({"--help"}, {"PC98PLAY_MIDI=nonsense"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.err, "");
  // Searching backwards from position 0 can match only at the start, so this checks how the text
  // begins.
  EXPECT_EQ(help.out.rfind("PC-9801 MIDI player v0.91\nUsage: pc98play filename...\n", 0), 0u);
  for (const char* text :
       {"PC98PLAY_MIDI", "PC98PLAY_SOUNDFONT", "PC98PLAY_DISPLAY", "PC98PLAY_CLOCK",
        "PC98PLAY_REPEAT", "PC98PLAY_GAIN", "Space", "Page Down", "Escape", "Backspace", "Ctrl-Z"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
}

}  // namespace
