// The player as the desktop's media player: on a session bus of its own
// (dbus-run-session), the real playerctl reads its status, metadata and
// position and plays, pauses, skips and seeks, each checked on the bytes
// the capture output received on the real clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/player.h"
#include "support/smf.h"
#include "support/wait.h"
#include "support/xvfb.h"

namespace {

using testsupport::Bytes;
using testsupport::CapturedByte;

constexpr const char* kAddressVariable = "DBUS_SESSION_BUS_ADDRESS=";

// `notes` notes at 120 BPM, division 96, after program `program`: note k
// begins at k/4 s and lasts an eighth of a second; its number and velocity
// tell k (20 + k % 100, 1 + k / 100), so a note heard tells where the song is.
Bytes markedSong(int notes, uint8_t program) {
  testsupport::TrackBuilder track;
  track.event(0, {0xC0, program});
  for (int k = 0; k < notes; ++k) {
    const auto note = static_cast<uint8_t>(20 + k % 100);
    const auto velocity = static_cast<uint8_t>(1 + k / 100);
    track.event(k == 0 ? 0 : 24, {0x90, note, velocity}).event(24, {0x80, note, 0x00});
  }
  return testsupport::song(0, 96, {track.end()});
}

// A session bus for one test, started by dbus-run-session; it lasts until
// the test ends (or its daemon is killed).
struct SessionBus {
  pid_t session = -1;
  int hold = -1;  // the session's shell reads this pipe: closed, the session ends
  std::string address;

  bool start(const std::string& addressFile) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    session = fork();
    if (session == 0) {
      dup2(pipeFds[0], 0);
      const int nullFd = open("/dev/null", O_WRONLY);
      dup2(nullFd, 1);
      dup2(nullFd, 2);  // the daemon's complaints about its limits
      execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c",
             "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" >\"$0.new\" && mv \"$0.new\" \"$0\"; read x",
             addressFile.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipeFds[0]);
    hold = pipeFds[1];
    if (session < 0) return false;
    if (!testsupport::waitUntil([&] { return access(addressFile.c_str(), F_OK) == 0; }, 30)) {
      return false;
    }
    address = testsupport::readFile(addressFile);
    return !address.empty();
  }

  // The bus's daemon: the session's child named dbus-daemon.
  pid_t daemon() const {
    std::ifstream children("/proc/" + std::to_string(session) + "/task/" + std::to_string(session) +
                           "/children");
    pid_t child = 0;
    while (children >> child) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string name;
      comm >> name;
      if (name == "dbus-daemon") return child;
    }
    return -1;
  }

  ~SessionBus() {
    if (hold >= 0) close(hold);
    if (session > 0 && testsupport::exitWithin(session, 10) < 0) ADD_FAILURE() << "bus lingered";
  }
};

// playerctl's answer (its standard output, the last line end taken off) on
// the bus at `address`.
std::string playerctl(const std::string& address, const std::string& arguments) {
  const std::string command = "DBUS_SESSION_BUS_ADDRESS='" + address +
                              "' playerctl --player=pc98play " + arguments + " 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string text;
  char buffer[512];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

struct LiveMediaControls : ::testing::Test {
  testsupport::TempDir dir;
  SessionBus bus;
  pid_t player = -1;

  void SetUp() override {
    if (!testsupport::toolThere("dbus-run-session") || !testsupport::toolThere("playerctl")) {
      GTEST_SKIP() << "dbus-run-session or playerctl is missing";
    }
  }
  void TearDown() override {
    if (player > 0) testsupport::endChild(player, SIGKILL);
  }

  std::string capture() const { return dir.file("c.txt"); }
  std::vector<CapturedByte> bytes() const { return testsupport::readCapture(capture()); }
  std::string errors() const { return testsupport::readFile(dir.file("err.txt")); }

  // Starts the player on `songs` with the capture, no display and standard
  // input at its end, DBUS_SESSION_BUS_ADDRESS set to `address` alone.
  void startPlayer(const std::vector<std::string>& songs, const std::string& address) {
    testsupport::PlayerCommand command(
        songs, {"PC98PLAY_MIDI=capture:" + capture(), "PC98PLAY_DISPLAY=none",
                std::string(kAddressVariable) + address});
    std::vector<char*> env;
    for (char* entry : command.envp) {
      if (entry != nullptr &&
          std::strncmp(entry, kAddressVariable, std::strlen(kAddressVariable)) == 0 &&
          entry != command.envp[command.envp.size() - 2]) {
        continue;  // this process's own bus is not the test's
      }
      env.push_back(entry);
    }
    player = fork();
    if (player == 0) {
      const int nullFd = open("/dev/null", O_RDWR);
      const int errFd = open(dir.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(nullFd, 0);
      dup2(nullFd, 1);
      dup2(errFd, 2);
      if (chdir(dir.path.c_str()) != 0) _exit(126);
      execve(command.program.c_str(), command.argv.data(), env.data());
      _exit(127);
    }
    ASSERT_GT(player, 0);
  }

  std::string ask(const std::string& arguments) { return playerctl(bus.address, arguments); }
  bool waitForAnswer(const std::string& arguments, const std::string& answer) {
    return testsupport::waitUntil([&] { return ask(arguments) == answer; }, 30);
  }

  // The first index at or after `from` where `pattern` begins in the capture.
  std::size_t find(const Bytes& pattern, std::size_t from) const {
    return testsupport::findBytes(bytes(), pattern, from);
  }
  bool waitFor(const Bytes& pattern, std::size_t from, std::size_t& at) {
    return testsupport::waitUntil([&] { return (at = find(pattern, from)) != std::string::npos; },
                                  30);
  }
  bool waitForCount(std::size_t count) {
    return testsupport::waitUntil([&] { return bytes().size() >= count; }, 30);
  }
  // The note-ons of the capture, running status followed: where each
  // message begins and its mark (k).
  struct NoteOn {
    std::size_t at;
    int mark;
  };
  std::vector<NoteOn> noteOns() const {
    std::vector<NoteOn> found;
    const auto all = bytes();
    uint8_t status = 0;
    for (std::size_t i = 0; i < all.size();) {
      const uint8_t byte = all[i].byte;
      if (byte == 0xF0) {
        while (i < all.size() && all[i].byte != 0xF7) ++i;
        ++i;
        status = 0;
        continue;
      }
      std::size_t begin = i;
      if (byte >= 0x80) {
        status = byte;
        ++i;
      }
      const std::size_t length = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
      if (status < 0x80 || i + length > all.size()) break;
      if ((status & 0xF0) == 0x90 && all[i + 1].byte != 0) {
        found.push_back({begin, (all[i + 1].byte - 1) * 100 + all[i].byte - 20});
      }
      i += length;
    }
    return found;
  }
  // The mark of the first note-on beginning at or after byte `from`, -1 when none.
  int markAfter(std::size_t from) const {
    for (const NoteOn& note : noteOns()) {
      if (note.at >= from) return note.mark;
    }
    return -1;
  }
  bool waitForNoteAfter(std::size_t from, int& mark) {
    return testsupport::waitUntil([&] { return (mark = markAfter(from)) >= 0; }, 30);
  }
  // The mark of the last note-on in the capture so far.
  int lastMark() const {
    const auto notes = noteOns();
    return notes.empty() ? -1 : notes.back().mark;
  }
  // The program changes of the capture, in order.
  std::vector<int> programs() const {
    std::vector<int> found;
    const auto all = bytes();
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
      if (all[i].byte == 0xC0) found.push_back(all[i + 1].byte);
    }
    return found;
  }
  // The capture closes with the reset messages once the player is done.
  int exitStatus() { return testsupport::exitWithin(player, 30); }
};

const Bytes kSilence = {0xB0, 123, 0, 64, 0};

TEST_F(LiveMediaControls, StatusMetadataAndPlayPauseFollowTheSong) {
  dir.write("a song.mid", markedSong(240, 0x10));  // 60 s
  ASSERT_TRUE(bus.start(dir.file("bus.txt")));
  startPlayer({"a song.mid"}, bus.address);
  ASSERT_TRUE(waitForAnswer("status", "Playing")) << errors();
  EXPECT_EQ(ask("metadata xesam:title"), "a song.mid");
  EXPECT_EQ(ask("metadata xesam:url"), "file://" + dir.path + "/a%20song.mid");
  // The last note ends at 59.875 s.
  EXPECT_EQ(ask("metadata mpris:length"), "59875000");

  // Pause: the silence, and the status; nothing is sent until play-pause
  // again, after which the notes go on a quarter second apart.
  ASSERT_TRUE(waitForCount(17 + 2 + 2 * 3));
  const std::size_t before = bytes().size();
  ask("play-pause");
  std::size_t at = 0;
  ASSERT_TRUE(waitFor(kSilence, before - 6, at));
  EXPECT_EQ(ask("status"), "Paused");
  const auto pausedAt = std::chrono::steady_clock::now();
  const std::size_t pausedBytes = at + kSilence.size();
  ask("pause");  // a pause when paused changes nothing
  ask("play");
  const auto resumedAfter =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - pausedAt);
  ASSERT_TRUE(waitForCount(pausedBytes + 6));
  EXPECT_EQ(ask("status"), "Playing");
  {
    const auto all = bytes();
    const double gap = (all[pausedBytes].microseconds - all[pausedBytes - 1].microseconds) / 1e6;
    EXPECT_GE(gap, resumedAfter.count() - 0.05);
  }
  // Stop ends the player as q does: the reset messages close the capture.
  ask("stop");
  EXPECT_EQ(exitStatus(), 0) << errors();
  player = -1;
  const auto all = bytes();
  ASSERT_GE(all.size(), 17u);
  EXPECT_EQ(all[all.size() - 17].byte, 0xF0);
  EXPECT_EQ(errors(), "");
}

// A song with a name of its own, in Shift-JIS as PC-98 songs store it: the
// desktop shows that name, decoded, in place of the file's.
TEST_F(LiveMediaControls, TheTitleIsTheSongsOwnName) {
  // "曲名" in Shift-JIS, as the sequence name of the song's first track.
  testsupport::TrackBuilder track;
  track.event(0, {0xFF, 0x03, 0x04, 0x8B, 0xC8, 0x96, 0xBC}).event(0, {0xC0, 0x10});
  for (int k = 0; k < 240; ++k) {
    const auto note = static_cast<uint8_t>(20 + k % 100);
    track.event(k == 0 ? 0 : 24, {0x90, note, 1}).event(24, {0x80, note, 0x00});
  }
  dir.write("named.mid", testsupport::song(0, 96, {track.end()}));
  ASSERT_TRUE(bus.start(dir.file("bus.txt")));
  startPlayer({"named.mid"}, bus.address);
  ASSERT_TRUE(waitForAnswer("status", "Playing")) << errors();
  EXPECT_TRUE(waitForAnswer("metadata xesam:title", "\u66f2\u540d")) << ask("metadata xesam:title");
  EXPECT_EQ(ask("metadata xesam:url"), "file://" + dir.path + "/named.mid");
  ask("stop");
  EXPECT_EQ(exitStatus(), 0) << errors();
  player = -1;
}

TEST_F(LiveMediaControls, NextAndPreviousChangeTheSongAndItsMetadata) {
  dir.write("a.mid", markedSong(240, 0x10));
  dir.write("b.mid", markedSong(240, 0x20));
  ASSERT_TRUE(bus.start(dir.file("bus.txt")));
  startPlayer({"a.mid", "b.mid"}, bus.address);
  ASSERT_TRUE(waitForAnswer("metadata xesam:title", "a.mid")) << errors();
  ask("next");
  ASSERT_TRUE(waitForAnswer("metadata xesam:title", "b.mid"));
  EXPECT_TRUE(testsupport::waitUntil([&] { return programs().size() >= 2; }, 30));
  EXPECT_EQ(programs(), (std::vector<int>{0x10, 0x20}));
  const std::string firstId = ask("metadata mpris:trackid");
  ask("previous");
  ASSERT_TRUE(waitForAnswer("metadata xesam:title", "a.mid"));
  EXPECT_TRUE(testsupport::waitUntil([&] { return programs().size() >= 3; }, 30));
  EXPECT_EQ(programs(), (std::vector<int>{0x10, 0x20, 0x10}));
  EXPECT_NE(ask("metadata mpris:trackid"), firstId);  // a new play, a new track
  ask("stop");
  EXPECT_EQ(exitStatus(), 0) << errors();
  player = -1;
}

TEST_F(LiveMediaControls, PositionAndSeekMoveTheSongAsTheSeekKeysDo) {
  dir.write("long.mid", markedSong(240, 0x10));
  ASSERT_TRUE(bus.start(dir.file("bus.txt")));
  startPlayer({"long.mid"}, bus.address);
  ASSERT_TRUE(waitForAnswer("status", "Playing")) << errors();
  ASSERT_TRUE(waitForCount(17 + 2 + 2 * 3 * 4));

  // The position lies between the last note heard and the next one.
  const int heard = lastMark();
  const double position = std::atof(ask("position").c_str());
  EXPECT_GE(position, heard * 0.25 - 0.01);
  EXPECT_LE(position, (heard + 1) * 0.25 + 0.5);

  // 10 s ahead: the program again, then notes 40 marks on.
  std::size_t start = bytes().size();
  const int beforeSeek = lastMark();
  ask("position 10+");
  std::size_t at = 0;
  ASSERT_TRUE(waitFor({0xC0, 0x10}, start, at));
  int ahead = -1;
  ASSERT_TRUE(waitForNoteAfter(at, ahead));
  EXPECT_GE(ahead, beforeSeek + 39);
  EXPECT_LE(ahead, beforeSeek + 44);
  EXPECT_GE(std::atof(ask("position").c_str()), (beforeSeek + 39) * 0.25);

  // To 45 s (SetPosition), as the seek keys go: in 5 s steps from where the
  // song is, so within 2.5 s of it (marks 170 to 190).
  start = bytes().size();
  ask("position 45");
  ASSERT_TRUE(waitFor({0xC0, 0x10}, start, at));
  int set = -1;
  ASSERT_TRUE(waitForNoteAfter(at, set));
  EXPECT_GE(set, 170);
  EXPECT_LE(set, 191);

  // 5 s back: notes 20 marks before.
  start = bytes().size();
  const int beforeBack = lastMark();
  ask("position 5-");
  ASSERT_TRUE(waitFor({0xC0, 0x10}, start, at));
  int back = -1;
  ASSERT_TRUE(waitForNoteAfter(at, back));
  EXPECT_GE(back, beforeBack - 21);
  EXPECT_LE(back, beforeBack - 15);
  ask("stop");
  EXPECT_EQ(exitStatus(), 0) << errors();
  player = -1;
}

// Without a bus, or with one that never answers, the song plays to its end
// and nothing is said about it.
TEST_F(LiveMediaControls, WithoutABusTheSongPlaysWithNoMessage) {
  dir.write("short.mid", markedSong(6, 0x10));  // 1.5 s
  for (const std::string& address : {std::string(), "unix:path=" + dir.file("no-bus")}) {
    SCOPED_TRACE(address);
    std::remove(capture().c_str());
    startPlayer({"short.mid"}, address);
    EXPECT_EQ(exitStatus(), 0);
    player = -1;
    EXPECT_EQ(errors(), "");
    EXPECT_EQ(markAfter(0), 0);
    EXPECT_EQ(lastMark(), 5);
  }
}

TEST_F(LiveMediaControls, ABusKilledMidSongEndsNothing) {
  dir.write("song.mid", markedSong(16, 0x10));  // 4 s
  ASSERT_TRUE(bus.start(dir.file("bus.txt")));
  startPlayer({"song.mid"}, bus.address);
  ASSERT_TRUE(waitForAnswer("status", "Playing")) << errors();
  const pid_t daemon = bus.daemon();
  ASSERT_GT(daemon, 0);
  kill(daemon, SIGKILL);
  EXPECT_EQ(exitStatus(), 0) << errors();
  player = -1;
  EXPECT_EQ(errors(), "");
  EXPECT_EQ(lastMark(), 15);  // every note to the last
  const auto all = bytes();
  ASSERT_GE(all.size(), 17u);
  EXPECT_EQ(all.back().byte, 0xF7);  // the closing reset
}

}  // namespace
