// An in-process player on the virtual clock with the capture output: songs
// loaded as the loader does, the bytes sent read back from the capture file.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/common.h"
#include "common/tracks.h"
#include "host/host.h"
#include "machine/machine.h"
#include "settings/settings.h"
#include "song/track_storage.h"
#include "support/player.h"
#include "support/reset.h"

namespace testsupport {

class CaptureFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    resetPlayerState();
    settings::setDefaults();
    capturePath_ = dir_.file("capture.txt");
    midiSpec_ = "capture:" + capturePath_;
    devNull_ = open("/dev/null", O_RDWR);
    prepareWith(captureConfig());
  }

  // What the machine is prepared with: the capture output, display `none`,
  // the virtual clock, no keyboard; then as adjust() changes it.
  machine::Config captureConfig() {
    machine::Config config;
    config.midi = midiSpec_.c_str();
    config.display = "none";
    config.clock = machine::ClockKind::Virtual;
    config.keyboardFd = devNull_;
    config.messageFd = devNull_;
    adjust(config);
    return config;
  }
  // A fixture's own changes to the configuration.
  virtual void adjust(machine::Config&) {}

  // Prepares the machine again with `config`, before anything is played.
  void prepareWith(const machine::Config& config) {
    char error[256] = "";
    ASSERT_TRUE(machine::prepare(config, error, sizeof error)) << error;
    machine::openMidiPort();
  }

  // Prepares the machine again with `keys` typed at their clock times.
  void typeKeys(const std::vector<machine::ScriptedKey>& keys) {
    machine::Config config = captureConfig();
    config.keys = keys.data();
    config.keyCount = static_cast<int>(keys.size());
    prepareWith(config);
  }
  // The same, each key at a time in seconds.
  template <typename Seconds>
  void typeKeysAt(const std::vector<std::pair<Seconds, int16_t>>& keys) {
    std::vector<machine::ScriptedKey> scripted;
    for (const auto& [seconds, key] : keys) {
      scripted.push_back({static_cast<uint64_t>(seconds * 1e9), key});
    }
    typeKeys(scripted);
  }

  void TearDown() override {
    resetPlayerState();
    if (devNull_ >= 0) close(devNull_);
  }

  // Stores `data` as the data of `track`, as the loader does.
  int loadTrack(int track, const std::vector<uint8_t>& data) {
    // fmemopen refuses an empty buffer: give it one spare byte it never reaches.
    std::vector<uint8_t> copy = data;
    copy.push_back(0);
    std::FILE* stream = fmemopen(copy.data(), copy.size(), "rb");
    const int result = song::loadTrack(track, stream, static_cast<uint32_t>(data.size()));
    std::fclose(stream);
    return result;
  }

  // Every byte sent so far, reset messages included.
  std::vector<uint8_t> sentBytes() {
    machine::shutdown();
    std::vector<uint8_t> bytes;
    for (const CapturedByte& captured : readCapture(capturePath_)) bytes.push_back(captured.byte);
    return bytes;
  }

  // The text of the message line (row 18), trailing spaces removed.
  static std::string messageLine() {
    std::string line;
    for (int column = 0; column < 68; ++column) {
      line += static_cast<char>(machine::text().chars[18 * 80 + column] & 0xFF);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\0')) line.pop_back();
    return line;
  }

  TempDir dir_;
  std::string capturePath_;
  std::string midiSpec_;
  int devNull_ = -1;
};

}  // namespace testsupport
