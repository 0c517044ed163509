// The environment through the option table, and prepare(): defaults, and
// one clear line for every output or value that cannot be had.
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "cli/options.h"
#include "host/host.h"
#include "machine/machine_fixture.h"

namespace machine_test {
namespace {

// The Config the option table makes of the environment alone.
bool configFromEnvironment(machine::Config& config, char* error, std::size_t errorSize) {
  char program[] = "pc98play";
  char* argv[] = {program, nullptr};
  char* rest[4] = {};
  cli::OptionValues values;
  std::FILE* out = std::tmpfile();
  const cli::OptionOutcome outcome = cli::readOptions(1, argv, rest, values, out, out);
  std::fclose(out);
  // Leaving here keeps config and error as the caller set them, since makeConfig() has not run
  // yet.
  if (outcome != cli::OptionOutcome::Play) return false;
  host::Config made;
  const bool understood = cli::makeConfig(values, made, error, errorSize);
  // The whole machine part is replaced, on failure too, so nothing a caller set in config
  // beforehand survives.
  config = made.machine;
  return understood;
}

// Tests in one process share its environment, so the player's variables are removed before each
// test, to hide those of the calling shell, and after it, to keep its values from the next.
class Environment : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    for (const char* name : kNames) unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kNames) unsetenv(name);
    MachineTest::TearDown();
  }
  // A variable that a test sets has to be listed here, since only these names are cleared between
  // tests and between table rows.
  static constexpr const char* kNames[] = {"PC98PLAY_MIDI", "PC98PLAY_DISPLAY", "PC98PLAY_CLOCK",
                                           "PC98PLAY_RATE"};
};

TEST_F(Environment, DefaultsWhenUnsetOrEmpty) {
  // The first round leaves the variables as SetUp() cleared them; the second sets all four to the
  // empty string, which has to give the same defaults.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    for (const char* name : kNames) {
      if (value != nullptr) setenv(name, value, 1);
    }
    machine::Config config;
    // Set to the opposite of the default, so the Real expected below can only have been written by
    // configFromEnvironment().
    config.clock = machine::ClockKind::Virtual;
    char error[256] = "";
    ASSERT_TRUE(configFromEnvironment(config, error, sizeof error)) << error;
    EXPECT_STREQ(config.midi, "auto");
    EXPECT_STREQ(config.display, "auto");
    EXPECT_EQ(config.clock, machine::ClockKind::Real);
  }
}

TEST_F(Environment, ValuesAreTakenAsGiven) {
  setenv("PC98PLAY_MIDI", "capture:/tmp/out.txt", 1);
  setenv("PC98PLAY_DISPLAY", "none", 1);
  setenv("PC98PLAY_CLOCK", "virtual", 1);
  machine::Config config;
  char error[256] = "";
  ASSERT_TRUE(configFromEnvironment(config, error, sizeof error)) << error;
  EXPECT_STREQ(config.midi, "capture:/tmp/out.txt");
  EXPECT_STREQ(config.display, "none");
  EXPECT_EQ(config.clock, machine::ClockKind::Virtual);
}

TEST_F(Environment, ValuesNotUnderstoodAreOneLineErrors) {
  // The rate rows stand one step outside each end of the range (7999 and 192001), carry a unit
  // after the digits (44.1k), or are too large for a 64-bit integer.
  const struct {
    const char* name;
    const char* value;
    const char* error;
  } cases[] = {
      {"PC98PLAY_CLOCK", "x", "pc98play: PC98PLAY_CLOCK: unknown clock 'x' (use real or virtual)"},
      {"PC98PLAY_DISPLAY", "tty",
       "pc98play: PC98PLAY_DISPLAY: unknown display 'tty' (use auto, window, terminal or none)"},
      {"PC98PLAY_MIDI", "midi:1",
       "pc98play: PC98PLAY_MIDI: unknown output 'midi:1' (use auto, synth, wav:FILE, file:PATH, "
       "video:FILE, "
       "alsa, alsa:PORT, rawmidi:DEVICE, serial:DEVICE, capture:FILE or null)"},
      {"PC98PLAY_MIDI",
       "capture:", "pc98play: PC98PLAY_MIDI: 'capture:' names no FILE (use capture:FILE)"},
      {"PC98PLAY_RATE", "7999",
       "pc98play: PC98PLAY_RATE: '7999' is not a sample rate from 8000 to 192000"},
      {"PC98PLAY_RATE", "192001",
       "pc98play: PC98PLAY_RATE: '192001' is not a sample rate from 8000 to 192000"},
      {"PC98PLAY_RATE", "44.1k",
       "pc98play: PC98PLAY_RATE: '44.1k' is not a sample rate from 8000 to 192000"},
      {"PC98PLAY_RATE", "99999999999999999999",
       "pc98play: PC98PLAY_RATE: '99999999999999999999' is not a sample rate from 8000 to "
       "192000"},
      {"PC98PLAY_MIDI", "null:x",
       "pc98play: PC98PLAY_MIDI: unknown output 'null:x' (use auto, synth, wav:FILE, file:PATH, "
       "video:FILE, "
       "alsa, alsa:PORT, rawmidi:DEVICE, serial:DEVICE, capture:FILE or null)"},
  };
  for (const auto& c : cases) {
    // Without this the clock value 'x' of the first row would still be set in the later rows,
    // which might then report the clock instead of their own variable.
    for (const char* name : kNames) unsetenv(name);
    setenv(c.name, c.value, 1);
    machine::Config config;
    char error[256] = "";
    EXPECT_FALSE(configFromEnvironment(config, error, sizeof error)) << c.value;
    EXPECT_STREQ(error, c.error);
  }
}

using Prepare = MachineTest;

TEST_F(Prepare, OutputsThatCannotBeHadAreOneLineErrors) {
  // Each row pairs one choice that fails with 'null' or 'none' for the other part. The terminal
  // row needs the test's standard output to go to a file or pipe.
  const struct {
    const char* midi;
    const char* display;
    const char* error;
  } cases[] = {
      {"capture:/nonexistent-dir/y.txt", "none",
       "pc98play: cannot open capture file '/nonexistent-dir/y.txt': No such file or directory"},
      {"serial:/dev/nonexistent-tty", "none",
       "pc98play: cannot open serial device '/dev/nonexistent-tty': No such file or directory"},
      // The synthesizer and ALSA outputs' errors: midi/synth_test.cpp.
      {"null", "window",
       "pc98play: PC98PLAY_DISPLAY=window: no graphical session (DISPLAY and WAYLAND_DISPLAY are "
       "unset)"},
      {"null", "terminal",
       "pc98play: PC98PLAY_DISPLAY=terminal: standard output is not a terminal"},
  };
  unsetenv("DISPLAY");  // no graphical session for the window case
  unsetenv("WAYLAND_DISPLAY");
  for (const auto& c : cases) {
    machine::Config settings = config(c.midi);
    settings.display = c.display;
    char error[256] = "";
    EXPECT_FALSE(machine::prepare(settings, error, sizeof error)) << c.midi << " " << c.display;
    EXPECT_STREQ(error, c.error);
  }
  EXPECT_EQ(messages(), "");  // the caller reports the line
}

TEST_F(Prepare, NothingIsOpenedWhenAnotherNamedPartFails) {
  const char* path = "/tmp/pc98capture-untouched.txt";
  // A file left by an earlier run would make the stat() below succeed, so it is removed first.
  unlink(path);
  const std::string choice = std::string("capture:") + path;
  machine::Config settings = config(choice.c_str());
  settings.display = "window";
  char error[256] = "";
  EXPECT_FALSE(machine::prepare(settings, error, sizeof error));
  struct stat info {};
  // A failing stat() means the path still does not exist; a capture file opened before the display
  // was refused would have been left behind.
  EXPECT_NE(stat(path, &info), 0);
}

// Whether this process may take a real-time policy, asked in a child.
bool realtimeAllowed() {
  // Asked in a child because a successful call changes the policy of the process that makes it,
  // and the test needs its own to stay SCHED_OTHER.
  const pid_t child = fork();
  if (child == 0) {
    sched_param param{};
    param.sched_priority = 1;
    // _exit() ends the child without flushing stdio buffers copied from the parent, so no test
    // output appears twice. Status 0 means allowed.
    _exit(sched_setscheduler(0, SCHED_FIFO, &param) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by a signal counts as not allowed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Prepare, TheRealClockRunsAtARealTimePriorityWhereAllowed) {
  const bool allowed = realtimeAllowed();
  for (const machine::ClockKind clock : {machine::ClockKind::Virtual, machine::ClockKind::Real}) {
    machine::Config settings = config();
    settings.clock = clock;
    char error[256] = "";
    ASSERT_TRUE(machine::prepare(settings, error, sizeof error)) << error;
    // Only the real clock raises the policy, and only where the system permits it; elsewhere both
    // rounds expect SCHED_OTHER, so the test holds with or without the privilege.
    const bool raised = allowed && clock == machine::ClockKind::Real;
    // Children of the player start as ordinary processes.
    EXPECT_EQ(sched_getscheduler(0), raised ? (SCHED_FIFO | SCHED_RESET_ON_FORK) : SCHED_OTHER);
    machine::finishProgram(0);
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
  }
}

// The scripted keyboard: each key arrives at its clock time, those of one
// time in the order given; more than the script holds is one line and
// nothing opened.
TEST_F(Prepare, ScriptedKeysArriveAtTheirTimesInOrder) {
  constexpr uint64_t kSecond = 1'000'000'000;
  // Given out of time order, with 'c' and 'd' both at 3 s: the expected a, b, c, d needs delivery
  // by time that keeps equal times as given.
  const machine::ScriptedKey keys[] = {
      {3 * kSecond, 'c'}, {kSecond, 'a'}, {3 * kSecond, 'd'}, {2 * kSecond, 'b'}};
  machine::Config scripted = config();
  scripted.keys = keys;
  scripted.keyCount = 4;
  char error[256] = "";
  ASSERT_TRUE(machine::prepare(scripted, error, sizeof error)) << error;
  const struct {
    int16_t key;
    uint64_t atNs;
  } arrivals[] = {{'a', kSecond}, {'b', 2 * kSecond}, {'c', 3 * kSecond}, {'d', 3 * kSecond}};
  for (const auto& arrival : arrivals) {
    // Waiting moves the virtual clock on to the next key's time. For 'd' there is nothing to move,
    // since the clock already stands at 3 s after 'c'.
    machine::waitForInput();
    EXPECT_EQ(machine::readKey(), arrival.key);
    EXPECT_EQ(machine::nowNs(), arrival.atNs) << static_cast<char>(arrival.key);
  }
  machine::finishProgram(0);

  std::vector<machine::ScriptedKey> tooMany(machine::kMaxScriptedKeys + 1, {kSecond, 'a'});
  scripted.keys = tooMany.data();
  scripted.keyCount = static_cast<int>(tooMany.size());
  // This path cannot be opened either, so getting the line about the keys shows that their number
  // is checked before the output is tried.
  scripted.midi = "capture:/nonexistent/never-made.txt";
  EXPECT_FALSE(machine::prepare(scripted, error, sizeof error));
  EXPECT_STREQ(error, "pc98play: 65 scripted keys (at most 64)");
}

}  // namespace
}  // namespace machine_test
