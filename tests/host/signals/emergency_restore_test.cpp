// The emergency restores that crash signals run, and break requests made
// from normal code (a window's Ctrl-C).
#include <signal.h>
#include <unistd.h>

#include "machine/machine_internal.h"
#include "machine/machine_fixture.h"

namespace machine_test {
namespace {

void restoreA() {
  const ssize_t written = write(2, "A", 1);
  (void)written;
}
void restoreB() {
  const ssize_t written = write(2, "B", 1);
  (void)written;
}

struct BreakTaken {};
[[noreturn]] void throwingHandler() {
  throw BreakTaken{};
}

using EmergencyRestore = MachineTest;

TEST_F(EmergencyRestore, ACrashRunsEachRestoreOnceLatestFirstThenEndsByItsSignal) {
  for (int signalNumber : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT}) {
    EXPECT_EXIT(
        {
          machine::detail::addEmergencyRestore(restoreA);
          machine::detail::addEmergencyRestore(restoreB);
          machine::detail::addEmergencyRestore(restoreA);
          raise(signalNumber);
        },
        ::testing::KilledBySignal(signalNumber), "^BA$")
        << signalNumber;
  }
}

TEST_F(EmergencyRestore, ABreakSignalBeforeTheHandlerRestoresAndEndsTheProgram) {
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          machine::detail::addEmergencyRestore(restoreA);
          raise(signalNumber);
        },
        ::testing::KilledBySignal(signalNumber), "^A$")
        << signalNumber;
  }
}

TEST_F(EmergencyRestore, WithABreakHandlerABreakSignalLeavesTheRestoresToIt) {
  prepareVirtual();
  machine::setBreakHandler(throwingHandler);
  machine::detail::addEmergencyRestore(restoreA);  // registered later: must not take SIGTERM
  raise(SIGTERM);
  EXPECT_THROW(machine::readKey(), BreakTaken);
}

TEST_F(EmergencyRestore, ARequestFromCodeTakesTheBreakPath) {
  prepareVirtual();
  machine::setBreakHandler(throwingHandler);
  machine::detail::requestBreak();
  EXPECT_THROW(machine::waitForInput(), BreakTaken);  // keys can still come: it would block
  EXPECT_EQ(machine::readKey(), -1);                  // taken once
  // Before a handler is set it ends the program as Ctrl-C does.
  EXPECT_EXIT(
      {
        machine::setBreakHandler(nullptr);
        machine::detail::requestBreak();
      },
      ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace machine_test
