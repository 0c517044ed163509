// Break requests: noticed at the next key poll, sleep or MIDI send, where the
// handler runs. A real handler never returns; the test handler throws.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "machine/machine_fixture.h"
#include "machine/machine_internal.h"
#include "support/wait.h"

namespace machine_test {
namespace {

struct BreakTaken {};
int breaksTaken = 0;

[[noreturn]] void throwingHandler() {
  ++breaksTaken;
  throw BreakTaken{};
}

// A second request while the handler runs enters it again.
[[noreturn]] void reenteringHandler() {
  if (++breaksTaken == 1) {
    raise(SIGINT);
    machine::readKey();
  }
  throw BreakTaken{};
}

class Break : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    breaksTaken = 0;
  }
};

TEST_F(Break, ARequestRunsTheHandlerAtTheNextPollSleepOrSend) {
  prepareVirtual();
  machine::openMidiPort();
  machine::startTickTimer();
  machine::setBreakHandler(throwingHandler);
  const struct {
    const char* where;
    void (*call)();
  } points[] = {
      {"readKey", [] { machine::readKey(); }},
      {"sendMidiByte", [] { machine::sendMidiByte(0x90); }},
      {"waitForTickOrInput", [] { machine::waitForTickOrInput(1000); }},
      {"waitForInput", [] { machine::waitForInput(); }},
  };
  for (const auto& point : points) {
    breaksTaken = 0;
    typeKeys("k");  // lets the ordinary call of waitForInput return
    point.call();   // nothing pending: an ordinary call
    while (machine::readKey() != -1) {
    }
    raise(SIGINT);
    EXPECT_THROW(point.call(), BreakTaken) << point.where;
    EXPECT_EQ(breaksTaken, 1) << point.where;
  }
  for (int signalNumber : {SIGTERM, SIGHUP}) {
    raise(signalNumber);
    EXPECT_THROW(machine::readKey(), BreakTaken) << signalNumber;
  }
  EXPECT_EQ(machine::readKey(), -1);  // each request is taken once
}

TEST_F(Break, ASecondRequestInsideTheHandlerEntersItAgain) {
  prepareVirtual();
  machine::setBreakHandler(reenteringHandler);
  raise(SIGINT);
  EXPECT_THROW(machine::readKey(), BreakTaken);
  EXPECT_EQ(breaksTaken, 2);
}

TEST_F(Break, ARequestFromOutsideEndsABlockingSleep) {
  prepareVirtual();
  machine::setBreakHandler(throwingHandler);
  const pid_t self = getpid();
  const std::string stat = "/proc/" + std::to_string(self) + "/stat";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Once the test's process sleeps (state S), the signal has a sleep to end.
    testsupport::waitUntil(
        [&] {
          char text[512] = "";
          const int fd = open(stat.c_str(), O_RDONLY);
          const ssize_t got = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
          if (fd >= 0) close(fd);
          const char* end = got > 0 ? std::strrchr(text, ')') : nullptr;
          return end != nullptr && end[1] == ' ' && end[2] == 'S';
        },
        10);
    kill(self, SIGTERM);
    _exit(0);
  }
  EXPECT_THROW(machine::waitForInput(), BreakTaken);  // keys can still come: it would block
  int status = 0;
  waitpid(child, &status, 0);
}

// SIGTERM and SIGHUP ask for the end as well; Ctrl-C does not.
TEST_F(Break, TermAndHangupAskForTheEndCtrlCDoesNot) {
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    machine::finishProgram(0);
    prepareVirtual();
    machine::setBreakHandler(throwingHandler);
    EXPECT_FALSE(machine::endRequested());
    raise(signalNumber);
    EXPECT_THROW(machine::takeBreakRequest(), BreakTaken) << signalNumber;
    EXPECT_EQ(machine::endRequested(), signalNumber != SIGINT) << signalNumber;
  }
}

// Started with SIGHUP ignored (nohup), the player leaves it ignored, also
// once it has restores to run; SIGTERM still breaks off.
TEST_F(Break, AHangupIgnoredFromTheStartStaysIgnored) {
  EXPECT_EXIT(
      {
        machine::finishProgram(0);
        signal(SIGHUP, SIG_IGN);
        prepareVirtual();
        machine::detail::addEmergencyRestore([] {});
        machine::setBreakHandler(throwingHandler);
        machine::setBreakHandler(nullptr);
        machine::setBreakHandler(throwingHandler);
        raise(SIGHUP);
        machine::takeBreakRequest();  // would throw had SIGHUP been taken
        raise(SIGTERM);
        try {
          machine::takeBreakRequest();
        } catch (const BreakTaken&) {
          _exit(0);
        }
        _exit(2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Break, BeforeAHandlerIsSetTheSignalEndsTheProgram) {
  EXPECT_EXIT(
      {
        prepareVirtual();
        raise(SIGTERM);
        machine::readKey();
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace machine_test
