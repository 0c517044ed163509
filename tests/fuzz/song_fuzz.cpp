// A whole song from arbitrary bytes: loaded, read, scheduled and sent to the
// capture output on the virtual clock, with the note list and the visualizer
// running and no key ever arriving. Every input starts from program start.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../support/reset.h"
#include "common/common.h"
#include "fuzz_support.h"
#include "host/host.h"
#include "machine/machine.h"
#include "sequencer/event_output.h"
#include "song/song_playback.h"
#include "textui/screen.h"
#include "visual/note_list.h"
#include "visual/visualizer.h"

namespace {

std::string songPath;
std::string midiSpec;
int devNull = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& dir = fuzzsupport::makePrivateDir();
  songPath = dir + "/fuzz.mid";
  midiSpec = "capture:" + dir + "/capture.txt";
  devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) {
    std::perror("fuzz: /dev/null");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzzsupport::writeInput(songPath, data, size);

  testsupport::resetPlayerState();
  // No program-wide settings file: a name that cannot exist in any directory.
  common::programPath = "/nonexistent/pc98fuzz";

  machine::Config config;
  config.midi = midiSpec.c_str();
  config.display = "none";
  config.clock = machine::ClockKind::Virtual;
  config.keyboardFd = devNull;  // at its end at once: no key can come
  config.messageFd = devNull;
  char error[256] = "";
  if (!machine::prepare(config, error, sizeof error)) {
    std::fprintf(stderr, "fuzz: %s\n", error);
    std::abort();
  }
  // The file loop of the player around one song.
  textui::setupScreen();
  machine::openMidiPort();
  song::playSong(songPath.c_str(), "PC98FUZZ.MID", 1, 1);
  sequencer::sendResetMessages();
  textui::restoreScreen();
  machine::shutdown();
  return 0;
}
