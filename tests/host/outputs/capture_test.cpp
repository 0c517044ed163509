// The capture output: one "MICROSECONDS HH" line per byte, timed from
// openMidiPort, complete on every exit path.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "host/host.h"
#include "machine/machine_fixture.h"
#include "support/player.h"

namespace machine_test {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class Capture : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    char pattern[] = "/tmp/pc98capture-XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = pattern;
    midi_ = "capture:" + path_;
  }
  void TearDown() override {
    MachineTest::TearDown();
    std::remove(path_.c_str());
  }
  std::string path_;
  std::string midi_;
};

TEST_F(Capture, WritesOneLinePerByteTimedFromTheOpen) {
  prepareVirtual(midi_.c_str());
  EXPECT_EQ(machine::sendMidiByte(0xF0), -1);  // the port is not open yet
  machine::startTickTimer();
  machine::waitForTickOrInput(5);  // 50 ms: the port opens here
  machine::openMidiPort();
  EXPECT_EQ(machine::sendMidiByte(0x90), 0);
  machine::waitForTickOrInput(6);
  EXPECT_EQ(machine::sendMidiByte(0x3C), 0);
  EXPECT_EQ(machine::sendMidiByte(0x7F), 0);
  machine::setTimerPeriod(57'600);
  machine::waitForTickOrInput(7);  // 1,041,666.67 ns later: whole microseconds, rounded down
  EXPECT_EQ(machine::sendMidiByte(0x0A), 0);
  machine::waitForTickOrInput(7 + 57'600 * 3);  // three minutes on
  EXPECT_EQ(machine::sendMidiByte(0xFF), 0);
  machine::shutdown();
  EXPECT_EQ(readFile(path_),
            "0 90\n"
            "10000 3c\n"
            "10000 7f\n"
            "11041 0a\n"
            "180011041 ff\n");
  EXPECT_EQ(machine::sendMidiByte(0x80), -1);  // closed by shutdown
  machine::shutdown();                         // a second call changes nothing
  EXPECT_EQ(readFile(path_).size(), 45u);
}

TEST_F(Capture, ManyBytesAllArriveInOrder) {
  prepareVirtual(midi_.c_str());
  machine::openMidiPort();
  for (int i = 0; i < 20'000; ++i) machine::sendMidiByte(static_cast<uint8_t>(i));
  machine::shutdown();
  const std::string text = readFile(path_);
  ASSERT_EQ(text.size(), 20'000u * 5);
  EXPECT_EQ(text.substr(255 * 5, 10), "0 ff\n0 00\n");
  EXPECT_EQ(text.substr(text.size() - 5), "0 1f\n");  // 19,999 = 4E1Fh
}

TEST_F(Capture, ExitProgramFlushesTheFile) {
  EXPECT_EXIT(
      {
        prepareVirtual(midi_.c_str());
        machine::openMidiPort();
        machine::sendMidiByte(0xB0);
        machine::sendMidiByte(0x7B);
        std::exit(machine::finishProgram(3));
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(readFile(path_), "0 b0\n0 7b\n");
}

TEST_F(Capture, ReachesItsFileWhenTheMainLineSleeps) {
  machine::Config real = config(midi_.c_str());
  real.clock = machine::ClockKind::Real;
  char error[256] = "";
  ASSERT_TRUE(machine::prepare(real, error, sizeof error)) << error;
  machine::openMidiPort();
  ASSERT_EQ(machine::sendMidiByte(0x90), 0);
  machine::startTickTimer();
  // Tick by tick, each wait a sleep unless the machine is too busy to sleep
  // before the tick: the line is there after the first sleep.
  for (uint32_t tick = 1; tick <= 500 && readFile(path_).empty(); ++tick) {
    machine::waitForTickOrInput(tick);
  }
  EXPECT_EQ(readFile(path_).substr(1), " 90\n");
}

// A handler as the player's: the reset messages, then the end as broken off.
void brokenOff() {
  std::fputs("handler ran\n", stderr);
  std::fflush(stderr);
  for (uint8_t byte : testsupport::resetBytes()) machine::sendMidiByte(byte);
  std::exit(machine::finishProgram(130));
}

// Bytes sent until the output reports its failure at a break check.
void sendUntilTheEnd() {
  for (int i = 0; i < 100'000; ++i) machine::sendMidiByte(0x90);
  std::fputs("never noticed\n", stderr);
  std::exit(machine::finishProgram(0));
}

TEST_F(Capture, AFailedWriteRunsTheBreakHandlerAndEndsWithOneLine) {
  machine::Config full = config("capture:/dev/full");
  full.messageFd = 2;
  EXPECT_EXIT(
      {
        char error[256] = "";
        if (!machine::prepare(full, error, sizeof error)) std::_Exit(5);
        machine::setBreakHandler(brokenOff);
        machine::openMidiPort();
        sendUntilTheEnd();
      },
      ::testing::ExitedWithCode(1),
      "^handler ran\npc98play: capture file '/dev/full': No space left on device\n$");
}

TEST_F(Capture, AFailureAtTheLastFlushStillEndsWithStatusOne) {
  machine::Config full = config("capture:/dev/full");
  full.messageFd = 2;
  EXPECT_EXIT(
      {
        char error[256] = "";
        if (!machine::prepare(full, error, sizeof error)) std::_Exit(5);
        machine::openMidiPort();
        machine::sendMidiByte(0xFE);
        std::exit(machine::finishProgram(0));
      },
      ::testing::ExitedWithCode(1),
      "^pc98play: capture file '/dev/full': No space left on device\n$");
}

TEST_F(Capture, AReaderThatWentAwayIsAWriteErrorNotASignal) {
  testsupport::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const char* kind : {"capture:", "rawmidi:"}) {
    const std::string midi = kind + fifo;
    machine::Config piped = config(midi.c_str());
    piped.messageFd = 2;
    const std::string what = std::string(kind) == "capture:" ? "capture file" : "raw MIDI device";
    EXPECT_EXIT(
        {
          const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
          char error[256] = "";
          if (reader < 0 || !machine::prepare(piped, error, sizeof error)) std::_Exit(5);
          machine::setBreakHandler(brokenOff);
          machine::openMidiPort();
          machine::sendMidiByte(0x90);
          machine::startTickTimer();
          machine::waitForTickOrInput(1);  // the capture writes what it holds before it sleeps
          close(reader);
          machine::waitForTickOrInput(2);
          sendUntilTheEnd();
        },
        ::testing::ExitedWithCode(1),
        "^handler ran\npc98play: " + what + " '" + fifo + "': Broken pipe\n$")
        << kind;
  }
}

}  // namespace
}  // namespace machine_test
