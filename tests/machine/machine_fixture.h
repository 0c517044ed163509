// A machine prepared for one test: virtual clock, keys from a pipe, message
// lines into a pipe, everything returned to program start afterwards.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/common.h"
#include "host/host.h"
#include "machine/machine.h"
#include "support/display_row.h"
#include "support/reset.h"

namespace machine_test {

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::resetPlayerState();
    ASSERT_EQ(pipe2(keys_, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(messages_, O_CLOEXEC | O_NONBLOCK), 0);
  }

  void TearDown() override {
    testsupport::resetPlayerState();
    for (int fd : {keys_[0], keys_[1], messages_[0], messages_[1]}) {
      if (fd >= 0) close(fd);
    }
  }

  machine::Config config(const char* midi = "null") const {
    machine::Config result;
    result.midi = midi;
    result.display = "none";
    result.clock = machine::ClockKind::Virtual;
    result.keyboardFd = keys_[0];
    result.messageFd = messages_[1];
    return result;
  }

  void prepareVirtual(const char* midi = "null") {
    char error[256] = "";
    ASSERT_TRUE(machine::prepare(config(midi), error, sizeof error)) << error;
  }

  // As prepareVirtual(), the display being `ops` (a row of the test's own).
  void prepareShowing(const machine::display::DisplayOps* ops, const char* midi = "null") {
    machine::Config showing = config(midi);
    showing.displayDevice = testsupport::displayRow(ops);
    char error[256] = "";
    ASSERT_TRUE(machine::prepare(showing, error, sizeof error)) << error;
  }

  void typeKeys(const std::string& bytes) const {
    ASSERT_EQ(write(keys_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  void endKeys() {
    close(keys_[1]);
    keys_[1] = -1;
  }

  // Everything written to the message descriptor so far.
  std::string messages() const {
    std::string text;
    char chunk[512];
    ssize_t got;
    while ((got = read(messages_[0], chunk, sizeof chunk)) > 0) text.append(chunk, got);
    return text;
  }

  int keys_[2] = {-1, -1};
  int messages_[2] = {-1, -1};
};

}  // namespace machine_test
