// Argument expansion in a temporary directory: options, patterns, prefixes,
// names without a limit and the fatal message.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "support/player.h"

extern char** environ;

namespace {

using testsupport::TempDir;

struct Expanded {
  std::string program;
  std::vector<std::string> names;
  std::vector<std::string> options;
  bool expanded = false;  // false: memory ran out
};

// An allocator that has no memory to give.
void* noMemory(std::size_t) {
  return nullptr;
}

// Runs exargs on {program, args...} in the current directory and frees the
// name texts it took.
Expanded expand(const std::string& program, const std::vector<std::string>& args,
                driver::TextAllocator allocate = std::malloc) {
  std::vector<std::string> storage = {program};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : storage) argv.push_back(text.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(storage.size());
  char** vector = argv.data();
  char** options = nullptr;
  Expanded result;
  result.expanded = driver::exargs(argc, vector, options, allocate);
  if (!result.expanded) return result;
  result.program = vector[0];
  for (int i = 1; i < argc; ++i) {
    result.names.emplace_back(vector[i]);
    std::free(vector[i]);
  }
  EXPECT_EQ(vector[argc], nullptr);
  for (char** option = options; *option != nullptr; ++option) result.options.emplace_back(*option);
  return result;
}

class Exargs : public ::testing::Test {
 protected:
  void SetUp() override {
    previous = std::filesystem::current_path();
    for (const char* name : {"A.MID", "AB.MID", "C.Mid", "b.mid", "notes.txt", ".hidden.mid",
                             "A:K.MID", "a:l.mid", "sub/X.MID", "sub/y.mid", "sub/.z.mid"}) {
      std::filesystem::create_directories(std::filesystem::path(dir.file(name)).parent_path());
      dir.write(name, {0});
    }
    std::filesystem::create_directory(dir.file("SUB.MID"));  // a directory that looks like a song
    std::filesystem::create_symlink("A.MID", dir.file("link.mid"));
    std::filesystem::create_symlink("sub", dir.file("dirlink.mid"));
    std::filesystem::current_path(dir.path);
  }
  void TearDown() override { std::filesystem::current_path(previous); }

  TempDir dir;
  std::filesystem::path previous;
};

TEST_F(Exargs, PatternsExpandToRegularVisibleFilesInByteOrder) {
  using Names = std::vector<std::string>;
  const struct {
    Names args;
    Names names;
  } cases[] = {
      // Any case, regular files only (a symlink to one counts), no hidden ones.
      {{"*.MID"}, {"A.MID", "A:K.MID", "AB.MID", "C.Mid", "a:l.mid", "b.mid", "link.mid"}},
      {{"*.mId"}, {"A.MID", "A:K.MID", "AB.MID", "C.Mid", "a:l.mid", "b.mid", "link.mid"}},
      {{"?.mid"}, {"A.MID", "C.Mid", "b.mid"}},
      {{"?b*"}, {"AB.MID"}},
      {{"*"}, {"A.MID", "A:K.MID", "AB.MID", "C.Mid", "a:l.mid", "b.mid", "link.mid", "notes.txt"}},
      // The directory part is kept as typed, the name as the directory holds it.
      {{"sub/*.mid"}, {"sub/X.MID", "sub/y.mid"}},
      {{"sub//?.MID"}, {"sub//X.MID", "sub//y.mid"}},
      // A name without a wildcard names one file: as typed, never another case.
      {{"./sub/x.mid"}, {"./sub/x.mid"}},
      {{"B.MID", "a.mid"}, {"B.MID", "a.mid"}},  // the arguments keep their order
      {{"b.mid", "A.MID"}, {"b.mid", "A.MID"}},
      // An A: part stands at the start of the name exactly as typed.
      {{"A:*.mid"}, {"A:K.MID"}},
      {{"a:*"}, {"a:l.mid"}},
      {{"A:k.mid"}, {"A:k.mid"}},
      // Nothing matches: passed on as typed.
      {{"NONE*.MID"}, {"NONE*.MID"}},
      {{"SUB.MID"}, {"SUB.MID"}},  // a directory with no MIDI file in it
      {{".hidden.mid"}, {".hidden.mid"}},
      {{".*"}, {".*"}},
      {{"sub/.z.mid"}, {"sub/.z.mid"}},
      {{"SUB/*.mid"}, {"SUB/*.mid"}},  // no such directory
      {{"B:*.MID"}, {"B:*.MID"}},
      // A directory stands for the MIDI files under it; one named through a
      // link is followed.
      {{"sub/"}, {"sub/X.MID", "sub/y.mid"}},
      {{"sub"}, {"sub/X.MID", "sub/y.mid"}},
      {{"dirlink.mid"}, {"dirlink.mid/X.MID", "dirlink.mid/y.mid"}},
      {{""}, {""}},
      // On Linux only "-" starts an option; "/" starts a path.
      {{"-v", "--", "/no/such/x.mid", "b.mid"}, {"/no/such/x.mid", "b.mid"}},
  };
  for (const auto& c : cases) {
    const Expanded result = expand("pc98play", c.args);
    EXPECT_EQ(result.names, c.names) << testing::PrintToString(c.args);
  }
  // An absolute directory part.
  EXPECT_EQ(expand("p", {dir.path + "/sub/*"}).names,
            (Names{dir.path + "/sub/X.MID", dir.path + "/sub/y.mid"}));
}

TEST_F(Exargs, OptionsBeyondTheNinthAreDroppedAndNeverBecomeNames) {
  std::vector<std::string> args;
  for (int i = 1; i <= 12; ++i) {
    args.push_back("-o" + std::to_string(i));
    if (i == 5) args.push_back("b.mid");
  }
  const Expanded result = expand("pc98play", args);
  EXPECT_EQ(result.names, std::vector<std::string>{"b.mid"});
  ASSERT_EQ(result.options.size(), 9u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(result.options[i], "-o" + std::to_string(i + 1));
}

TEST_F(Exargs, ProgramNameIsTheBaseNameWithoutItsLastExtension) {
  const struct {
    const char* argv0;
    const char* name;
  } cases[] = {{"/usr/local/bin/PLAYER.EXE", "PLAYER"},
               {"build/pc98play", "pc98play"},
               {"dir.d/prog", "prog"},
               {"a.b.c", "a.b"},
               {"C:\\TOOLS\\PLAYER.EXE", "PLAYER"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(expand(c.argv0, {}).program, c.name) << c.argv0;
}

// Names of any length and number, typed, from a pattern or from a directory:
// far more than a 16-bit count holds.
TEST_F(Exargs, TakesLongArgumentsAndAHundredThousandNames) {
  const std::string longName(3000, 'x');
  EXPECT_EQ(expand("p", {longName}).names, std::vector<std::string>{longName});
  std::filesystem::create_directory("many");
  for (int i = 0; i < 300; ++i) dir.write("many/" + std::to_string(1000 + i) + ".mid", {0});
  const int typed = 100000;
  std::vector<std::string> args = {"many/*"};
  for (int i = 0; i < typed; ++i) args.push_back("n" + std::to_string(i));
  args.push_back("many");
  const Expanded result = expand("p", args);
  ASSERT_EQ(result.names.size(), 300u + typed + 300u);
  EXPECT_EQ(result.names[0], "many/1000.mid");
  EXPECT_EQ(result.names[299], "many/1299.mid");
  EXPECT_EQ(result.names[300 + 32767], "n32767");
  EXPECT_EQ(result.names[300 + typed - 1], "n99999");
  EXPECT_EQ(result.names[300 + typed], "many/1000.mid");
  EXPECT_EQ(result.names.back(), "many/1299.mid");
}

// A folder the walk cannot read is named in one line on standard error,
// with the system's reason, and the walk goes on past it.
TEST_F(Exargs, AFolderThatCannotBeReadIsNamedAndTheWalkGoesOn) {
  namespace fs = std::filesystem;
  for (const char* folder : {"tree/locked", "tree/z", "tree/a\x1b[2J"})
    fs::create_directories(folder);
  for (const char* file :
       {"tree/a.mid", "tree/locked/x.mid", "tree/z/y.mid", "tree/a\x1b[2J/w.mid"}) {
    dir.write(file, {0});
  }
  fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  for (const char* folder : {"tree/locked", "tree/a\x1b[2J"}) {
    fs::permissions(folder, fs::perms::none);
  }
  EXPECT_EXIT(
      {
        // The superuser reads every folder: the walk runs as nobody then.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::exit(2);
        const Expanded result = expand("p", {"tree", "tree/locked"});
        for (const std::string& name : result.names) std::fprintf(stderr, "[%s]", name.c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^pc98play: tree/a\\?\\[2J: Can't read directory: Permission denied\n"
      "pc98play: tree/locked: Can't read directory: Permission denied\n"
      "\\[tree/a\\.mid\\]\\[tree/z/y\\.mid\\]\\[tree/locked\\]$");
  for (const char* folder : {"tree/locked", "tree/a\x1b[2J"}) {
    fs::permissions(folder, fs::perms::owner_all);
  }
}

TEST_F(Exargs, NoMemoryForANameEndsWithStatusOne) {
  EXPECT_EXIT(
      {
        std::exit(expand("p", {"b.mid"}, noMemory).expanded ? 0 : 1);  // as the program ends then
      },
      ::testing::ExitedWithCode(1), "^exargs\\(\\): Not enough memory\n$");
}

// Memory running out is returned to the caller, which ends the program:
// the expansion itself ends nothing.
TEST_F(Exargs, NoMemoryIsReturnedToTheCaller) {
  ::testing::internal::CaptureStderr();
  const bool expanded = expand("p", {"b.mid"}, noMemory).expanded;
  const bool copied = driver::copyNameText("b.mid", noMemory) != nullptr;
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(expanded);
  EXPECT_FALSE(copied);
  EXPECT_EQ(err, "exargs(): Not enough memory\nexargs(): Not enough memory\n");
}

}  // namespace
