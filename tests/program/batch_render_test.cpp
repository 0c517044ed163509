// Batches as users run them: a folder or a pattern of files from a list of
// songs, each file the same bytes as the song rendered alone, the names
// checked before anything is written, a song that fails named while the
// others are written, and a break that ends every render.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/player.h"
#include "support/smf.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::TrackBuilder;

// A song of `notes` notes from `first` up, a quarter of a second each: each
// song of a batch sounds (and so renders) differently.
testsupport::Bytes scale(uint8_t first, int notes) {
  TrackBuilder track;
  for (int i = 0; i < notes; ++i) {
    const auto note = static_cast<uint8_t>(first + i);
    track.event(0, {0x90, note, 0x50});
    track.event(48, {0x80, note, 0x00});
  }
  return testsupport::song(0, 96, {track.end()});
}

// Ten minutes of notes: a render that is still going when it is broken off.
testsupport::Bytes longSong() {
  TrackBuilder track;
  for (int i = 0; i < 2400; ++i) {
    const auto note = static_cast<uint8_t>(0x30 + i % 24);
    track.event(0, {0x90, note, 0x50});
    track.event(48, {0x80, note, 0x00});
  }
  return testsupport::song(0, 96, {track.end()});
}

testsupport::RunResult run(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-d", "none"});
  return testsupport::runPlayer(args, {}, "", dir.path);
}

// The songs a.mid, b.mid and sub/c.mid.
void writeSongs(const TempDir& dir) {
  fs::create_directory(dir.file("sub"));
  dir.write("a.mid", scale(60, 3));
  dir.write("b.mid", scale(48, 5));
  dir.write("sub/c.mid", scale(72, 2));
}

std::string contentOf(const std::string& path);

// What `song` rendered alone holds, as `-o file:NAME song` writes it.
std::string aloneRender(const TempDir& dir, const std::string& song, const std::string& ext) {
  const std::string name = "alone-" + fs::path(song).stem().string() + "." + ext;
  const std::string output = (ext == "mkv" ? "video:" : "file:") + name;
  const auto alone = run(dir, {"-o", output, song});
  EXPECT_EQ(alone.exitStatus, 0) << alone.err;
  return contentOf(dir.file(name));
}

// What a file holds, to compare with another render: its bytes, of every
// type (an Ogg stream's serial and Matroska's ids are the same every time).
std::string contentOf(const std::string& path) {
  return testsupport::readFile(path);
}

std::vector<std::string> filesUnder(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), path).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct BatchCase {
  const char* name;
  std::vector<std::string> options;
  const char* ext;
  // The files of a.mid, b.mid and sub/c.mid.
  const char* files[3];
};

class BatchRender : public ::testing::TestWithParam<BatchCase> {};

// Every file of the batch holds the bytes its song rendered alone gives.
TEST_P(BatchRender, EachFileIsItsSongRenderedAlone) {
  const BatchCase& c = GetParam();
  TempDir dir;
  writeSongs(dir);
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"a.mid", "b.mid", "sub/c.mid"});
  const auto batch = run(dir, args);
  ASSERT_EQ(batch.exitStatus, 0) << batch.err;
  EXPECT_EQ(batch.err, "");
  const char* songs[] = {"a.mid", "b.mid", "sub/c.mid"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(fs::exists(dir.file(c.files[i]))) << c.files[i];
    EXPECT_GT(fs::file_size(dir.file(c.files[i])), 1000u) << c.files[i];
    const std::string file = contentOf(dir.file(c.files[i]));
    EXPECT_TRUE(file == aloneRender(dir, songs[i], c.ext)) << c.files[i] << " differs";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, BatchRender,
    ::testing::Values(BatchCase{"FolderOfFlac",
                                {"-o", "file:out/"},
                                "flac",
                                {"out/a.flac", "out/b.flac", "out/c.flac"}},
                      BatchCase{"FolderOfWav",
                                {"-o", "file:out/", "--format=wav"},
                                "wav",
                                {"out/a.wav", "out/b.wav", "out/c.wav"}},
                      BatchCase{"FolderOfOggOneAtATime",
                                {"-j", "1", "-o", "file:out/", "--format", "ogg"},
                                "ogg",
                                {"out/a.ogg", "out/b.ogg", "out/c.ogg"}},
                      BatchCase{"PatternOfNumbers",
                                {"-o", "file:%i-%n%%.flac", "-j4"},
                                "flac",
                                {"1-a%.flac", "2-b%.flac", "3-c%.flac"}},
                      BatchCase{"PatternInAFolder",
                                {"-o", "file:sub/%n-%i.opus"},
                                "opus",
                                {"sub/a-1.opus", "sub/b-2.opus", "sub/c-3.opus"}},
                      BatchCase{"FolderOfVideos",
                                {"-o", "video:films/"},
                                "mkv",
                                {"films/a.mkv", "films/b.mkv", "films/c.mkv"}}),
    [](const auto& row) { return std::string(row.param.name); });

// -j 1 and -j 4 write the same files, byte for byte.
TEST(BatchJobs, OneAtATimeAndFourAtOnceWriteTheSameFiles) {
  TempDir dir;
  writeSongs(dir);
  dir.write("d.mid", scale(40, 4));
  dir.write("e.mid", scale(55, 6));
  const std::vector<std::string> songs = {"a.mid", "b.mid", "sub/c.mid", "d.mid", "e.mid"};
  for (const char* jobs : {"1", "4"}) {
    std::vector<std::string> args = {"-j", jobs, "-o", std::string("file:j") + jobs + "/"};
    args.insert(args.end(), songs.begin(), songs.end());
    const auto batch = run(dir, args);
    ASSERT_EQ(batch.exitStatus, 0) << batch.err;
  }
  ASSERT_EQ(filesUnder(dir.file("j1")).size(), 5u);
  EXPECT_EQ(filesUnder(dir.file("j1")), filesUnder(dir.file("j4")));
  for (const auto& name : filesUnder(dir.file("j1"))) {
    EXPECT_TRUE(testsupport::readFile(dir.file("j1/" + name)) ==
                testsupport::readFile(dir.file("j4/" + name)))
        << name;
  }
}

struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  const char* said;  // a part of the one line
};

class BatchRefused : public ::testing::TestWithParam<RefusedCase> {};

// Names that cannot all be written are one line, status 1, before any file.
TEST_P(BatchRefused, InOneLineBeforeAnythingIsWritten) {
  const RefusedCase& c = GetParam();
  TempDir dir;
  writeSongs(dir);
  dir.write("sub/a.mid", scale(30, 2));
  const auto before = filesUnder(dir.path);
  const auto refused = run(dir, c.args);
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  EXPECT_EQ(refused.err.rfind("pc98play: ", 0), 0u) << refused.err;
  EXPECT_NE(refused.err.find(c.said), std::string::npos) << refused.err;
  EXPECT_EQ(filesUnder(dir.path), before);
}

INSTANTIATE_TEST_SUITE_P(
    Names, BatchRefused,
    ::testing::Values(
        RefusedCase{"TwoSongsOfOneName",
                    {"-o", "file:%n.flac", "a.mid", "b.mid", "sub/a.mid"},
                    "'a.mid' and 'sub/a.mid' would both be written to 'a.flac'"},
        RefusedCase{"NoNameInThePattern", {"-o", "file:song%%.flac", "a.mid", "b.mid"}, "song%"},
        RefusedCase{"FolderOfOneName", {"-o", "file:sub/", "a.mid", "sub/a.mid"}, "sub/a.flac"},
        RefusedCase{
            "OverASong", {"-o", "file:sub/%n.mid", "--format=flac", "sub/c.mid"}, "over a song"},
        RefusedCase{"UnknownPercent", {"-o", "file:%x.flac", "a.mid"}, "%x.flac"},
        RefusedCase{"VideoFormatForSound", {"-o", "file:out/", "--format=mp4", "a.mid"}, "mp4"},
        RefusedCase{"SoundFormatForVideo", {"-o", "video:out/", "--format=flac", "a.mid"}, "flac"},
        RefusedCase{"NoSuchFormat", {"-o", "file:out/", "--format=mp3", "a.mid"}, "mp3"},
        RefusedCase{"NoJobs", {"-j", "0", "-o", "file:out/", "a.mid"}, "--jobs"}),
    [](const auto& row) { return std::string(row.param.name); });

// A song that cannot be read is named in its line, the others are written
// as they would be alone, and the status says not all went well.
TEST(BatchFailure, NamesTheSongAndWritesTheOthers) {
  TempDir dir;
  writeSongs(dir);
  dir.write("bad.mid", {'j', 'u', 'n', 'k', '\n'});
  const auto batch = run(dir, {"-o", "file:out/", "a.mid", "bad.mid", "missing.mid", "b.mid"});
  EXPECT_EQ(batch.exitStatus, 1);
  EXPECT_EQ(std::count(batch.err.begin(), batch.err.end(), '\n'), 2) << batch.err;
  EXPECT_NE(batch.err.find("bad.mid"), std::string::npos) << batch.err;
  EXPECT_NE(batch.err.find("missing.mid"), std::string::npos) << batch.err;
  EXPECT_EQ(filesUnder(dir.file("out")), (std::vector<std::string>{"a.flac", "b.flac"}));
  EXPECT_TRUE(testsupport::readFile(dir.file("out/a.flac")) == aloneRender(dir, "a.mid", "flac"));
  EXPECT_TRUE(testsupport::readFile(dir.file("out/b.flac")) == aloneRender(dir, "b.mid", "flac"));
}

// SIGTERM once the first file exists: every render ends, the batch with
// status 130 and no process of it left behind; each file left is one the
// tools read, as a render broken off alone leaves it.
TEST(BatchBreak, EndsEveryRenderAndLeavesNoProcess) {
  TempDir dir;
  for (const char* name : {"a.mid", "b.mid", "c.mid", "d.mid"}) dir.write(name, longSong());
  // The renders' processes become this one's when the batch is gone.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const auto broken = testsupport::runPlayer(
      {"-d", "none", "-j", "2", "-o", "file:out/", "a.mid", "b.mid", "c.mid", "d.mid"}, {}, "",
      dir.path, SIGTERM, testsupport::whenFileHolds(dir.file("out/a.flac"), 1), 30);
  EXPECT_EQ(broken.exitStatus, 130) << broken.err;
  int status = 0;
  const pid_t left = waitpid(-1, &status, WNOHANG);
  const int error = errno;
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(left == -1 && error == ECHILD) << "a render outlived its batch: " << left;
  EXPECT_FALSE(fs::exists(dir.file("out/c.flac")));
  EXPECT_FALSE(fs::exists(dir.file("out/d.flac")));
  for (const auto& name : filesUnder(dir.file("out"))) {
    const std::string command = "soxi -s '" + dir.file("out/" + name) + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << name << " is not whole";
  }
}

// On a terminal the batch shows one progress line of its own, and no
// render's.
TEST(BatchProgress, OneLineForTheBatchOnATerminal) {
  TempDir dir;
  for (const char* name : {"a.mid", "b.mid", "c.mid"}) dir.write(name, scale(50, 8));
  int master = -1, replica = -1;
  ASSERT_EQ(openpty(&master, &replica, nullptr, nullptr, nullptr), 0);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  testsupport::PlayerCommand command(
      {"-d", "none", "-j", "2", "-o", "file:out/", "a.mid", "b.mid", "c.mid"}, {});
  const pid_t pid = fork();
  if (pid == 0) {
    const int nullFd = open("/dev/null", O_RDONLY);
    dup2(nullFd, 0);
    dup2(replica, 1);
    dup2(replica, 2);
    testsupport::defaultBreakSignals();
    if (chdir(dir.path.c_str()) != 0) _exit(126);
    execve(command.program.c_str(), command.argv.data(), command.envp.data());
    _exit(127);
  }
  close(replica);
  std::string seen;
  const bool ended = testsupport::waitUntil(
      [&] {
        pollfd entry{master, POLLIN, 0};
        char buffer[4096];
        while (poll(&entry, 1, 0) == 1) {
          const ssize_t got = read(master, buffer, sizeof buffer);
          if (got <= 0) return true;  // the terminal's last holder is gone
          seen.append(buffer, static_cast<std::size_t>(got));
        }
        return false;
      },
      120);
  close(master);
  EXPECT_TRUE(ended);
  EXPECT_EQ(testsupport::waitForExit(pid, 30), 0) << seen;
  EXPECT_NE(seen.find("of 3 songs rendered"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("real time"), std::string::npos) << seen;
  EXPECT_EQ(filesUnder(dir.file("out")).size(), 3u);
}

}  // namespace
