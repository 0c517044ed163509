// The serial output over a pseudo-terminal: bytes pass unchanged, and the
// line reads back as raw 8N1 at 31,250 baud. termios2 only: <termios.h>
// cannot be included beside <asm/termbits.h>.
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"
#include "host/host.h"
#include "machine/machine.h"
#include "support/player.h"
#include "support/wait.h"

namespace {

class SerialPort : public ::testing::Test {
 protected:
  void SetUp() override {
    machine::finishProgram(0);
    ASSERT_EQ(pipe2(keys_, O_CLOEXEC), 0);
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slavePath_ = ptsname(master_);
    termios2 raw{};
    ASSERT_EQ(ioctl(master_, TCGETS2, &raw), 0);
    raw.c_iflag = 0;
    raw.c_oflag = 0;
    raw.c_lflag = 0;
    ASSERT_EQ(ioctl(master_, TCSETS2, &raw), 0);
    // The slave starts cooked: output processing and flow control on.
    const int slave = open(slavePath_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios2 cooked{};
    ASSERT_EQ(ioctl(slave, TCGETS2, &cooked), 0);
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_iflag |= IXON | ICRNL;
    cooked.c_cflag |= PARENB | CSTOPB;
    ASSERT_EQ(ioctl(slave, TCSETS2, &cooked), 0);
    close(slave);
  }
  void TearDown() override {
    machine::finishProgram(0);
    for (int fd : {master_, keys_[0], keys_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  bool prepare(const std::string& device, char* error, std::size_t size) {
    midi_ = "serial:" + device;
    machine::Config config;
    config.midi = midi_.c_str();
    config.display = "none";
    config.clock = machine::ClockKind::Virtual;
    config.keyboardFd = keys_[0];
    return machine::prepare(config, error, size);
  }

  int master_ = -1;
  int keys_[2] = {-1, -1};
  std::string slavePath_;
  std::string midi_;
};

TEST_F(SerialPort, BytesReachTheLineUnchanged) {
  char error[256] = "";
  ASSERT_TRUE(prepare(slavePath_, error, sizeof error)) << error;
  machine::openMidiPort();
  const std::vector<uint8_t> sent = {0x0A, 0x0D, 0x11, 0x13, 0x03, 0x7F, 0xFF};
  for (uint8_t byte : sent) EXPECT_EQ(machine::sendMidiByte(byte), 0);
  std::vector<uint8_t> received;
  while (received.size() < sent.size()) {
    pollfd entry{master_, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 10'000), 1) << "the line stayed silent";
    uint8_t chunk[64];
    const ssize_t got = read(master_, chunk, sizeof chunk);
    ASSERT_GT(got, 0);
    received.insert(received.end(), chunk, chunk + got);
  }
  EXPECT_EQ(received, sent);

  termios2 line{};
  const int slave = open(slavePath_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  ASSERT_EQ(ioctl(slave, TCGETS2, &line), 0);
  close(slave);
  EXPECT_EQ(line.c_ospeed, 31250u);
  EXPECT_EQ(line.c_ispeed, 31250u);
  EXPECT_EQ(line.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
  EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_NE(line.c_cflag & CLOCAL, 0u);
  EXPECT_EQ(line.c_oflag & OPOST, 0u);
  EXPECT_EQ(line.c_iflag & (IXON | IXOFF | ICRNL), 0u);
  EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u);
  machine::shutdown();
}

TEST_F(SerialPort, ABusyLineDropsTheByteAndTheNextSendStartsAfresh) {
  char error[256] = "";
  ASSERT_TRUE(prepare(slavePath_, error, sizeof error)) << error;
  machine::openMidiPort();
  int accepted = 0;
  while (machine::sendMidiByte(0x55) == 0) {  // nobody reads the master: the line fills up
    ASSERT_LT(++accepted, 1 << 22) << "the line never filled";
  }
  EXPECT_EQ(machine::sendMidiByte(0x66), -1);
  uint8_t chunk[4096];
  int drained = 0;
  while (drained < accepted) {
    pollfd entry{master_, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 10'000), 1) << "bytes were lost";
    const ssize_t got = read(master_, chunk, sizeof chunk);
    ASSERT_GT(got, 0);
    for (ssize_t i = 0; i < got; ++i) ASSERT_EQ(chunk[i], 0x55);  // the dropped 66h never left
    drained += static_cast<int>(got);
  }
  EXPECT_EQ(drained, accepted);
  const int slave = open(slavePath_.c_str(), O_RDWR | O_NOCTTY);  // wait until the line has room
  ASSERT_GE(slave, 0);
  pollfd room{slave, POLLOUT, 0};
  ASSERT_EQ(poll(&room, 1, 10'000), 1);
  close(slave);
  EXPECT_EQ(machine::sendMidiByte(0x77), 0);
  pollfd entry{master_, POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, 10'000), 1);
  ASSERT_EQ(read(master_, chunk, sizeof chunk), 1);
  EXPECT_EQ(chunk[0], 0x77);
}

// A paced send (a seek's chase) waits for a slow line instead of dropping:
// the reader takes 64 bytes at a time, far slower than the bytes are sent.
TEST_F(SerialPort, APacedSendWaitsForASlowLineAndDropsNothing) {
  char error[256] = "";
  ASSERT_TRUE(prepare(slavePath_, error, sizeof error)) << error;
  machine::openMidiPort();
  constexpr int kCount = 40'000;
  std::vector<uint8_t> received;
  std::atomic<bool> allSent{false};
  const int line = open(slavePath_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(line, 0);
  const std::string sender = "/proc/self/task/" + std::to_string(gettid()) + "/stat";
  // Whether the sending thread sleeps (waits in the kernel for the line).
  const auto senderSleeps = [&] {
    const std::string stat = testsupport::readFile(sender);
    const std::size_t end = stat.rfind(") ");
    return end != std::string::npos && stat.compare(end + 2, 1, "S") == 0;
  };
  std::thread reader([&] {
    uint8_t chunk[64];
    while (received.size() < kCount) {
      // Read only once the line is full and the sender waits for it, or once
      // everything is sent: a sender that gave up on a full line dropped.
      const bool waited = testsupport::waitUntil(
          [&] {
            pollfd room{line, POLLOUT, 0};
            return (poll(&room, 1, 0) == 0 && senderSleeps()) || allSent;
          },
          10);
      if (!waited) return;  // the sender stopped short of a full line: fails below
      pollfd entry{master_, POLLIN, 0};
      if (poll(&entry, 1, 10'000) != 1) return;  // the line stayed silent: fails below
      const ssize_t got = read(master_, chunk, sizeof chunk);
      if (got <= 0) return;
      received.insert(received.end(), chunk, chunk + got);
    }
  });
  machine::beginPacedMidi();
  int failed = 0;
  for (int i = 0; i < kCount; ++i)
    failed += machine::sendMidiByte(static_cast<uint8_t>(i & 0x7F)) != 0;
  machine::endPacedMidi();
  allSent = true;
  reader.join();
  close(line);
  EXPECT_EQ(failed, 0);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(received[i], i & 0x7F) << "byte " << i;
}

// A break request ends a paced send that waits for a line nobody reads.
TEST_F(SerialPort, ABreakRequestEndsAPacedWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        char error[256] = "";
        if (!prepare(slavePath_, error, sizeof error)) std::_Exit(5);
        machine::openMidiPort();
        machine::setBreakHandler([] { std::_Exit(42); });
        std::thread breaker([this] {
          // Once the line is full, the sender waits: then the break comes.
          const int slave = open(slavePath_.c_str(), O_RDWR | O_NOCTTY);
          testsupport::waitUntil(
              [&] {
                pollfd room{slave, POLLOUT, 0};
                return poll(&room, 1, 0) == 0;
              },
              10);
          kill(getpid(), SIGINT);
        });
        breaker.detach();
        machine::beginPacedMidi();
        for (int i = 0; i < (1 << 22); ++i) machine::sendMidiByte(0x55);
        std::_Exit(7);  // every byte taken: nobody read them, so never
      },
      ::testing::ExitedWithCode(42), "");
}

TEST_F(SerialPort, ALineThatWentAwayEndsTheProgramWithOneLine) {
  // The child runs the test afresh, so that it alone holds its line's master.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        char error[256] = "";
        if (!prepare(slavePath_, error, sizeof error)) std::_Exit(5);
        machine::openMidiPort();
        machine::sendMidiByte(0x90);
        close(master_);  // the interface unplugged: writes fail with EIO
        try {
          for (int i = 0; i < 1000; ++i) machine::sendMidiByte(0x3C);
        } catch (const machine::ProgramEnd& end) {  // no break handler: the play ends there
          std::exit(machine::finishProgram(end.status));
        }
        std::exit(machine::finishProgram(0));
      },
      ::testing::ExitedWithCode(1),
      "^pc98play: serial device '/dev/pts/[0-9]+': Input/output error\n$");
}

TEST_F(SerialPort, ADeviceThatIsNotALineIsAnError) {
  char error[256] = "";
  EXPECT_FALSE(prepare("/dev/null", error, sizeof error));
  EXPECT_STREQ(error,
               "pc98play: cannot set up serial device '/dev/null': Inappropriate ioctl for device");
  EXPECT_FALSE(prepare("/nonexistent/ttyS9", error, sizeof error));
  EXPECT_STREQ(
      error, "pc98play: cannot open serial device '/nonexistent/ttyS9': No such file or directory");
}

}  // namespace
