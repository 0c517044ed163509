#include "host/play.h"

#include <cstdio>
#include <cstdlib>

#include "common/common.h"
#include "host/renders/batch.h"
#include "sequencer/event_output.h"
#include "sequencer/loop_points.h"
#include "textui/screen.h"
#include "visual/visualizer.h"

namespace host {

namespace {

// The names as typed, kept for the run beside their upper-cased copies.
char** typedNames = nullptr;
char** shownNames = nullptr;

void report(const Config& config, const char* error) {
  if (config.reportError != nullptr) {
    config.reportError(error, config.byOption, stderr);
  } else {
    common::putMessageLine(error, stderr);
  }
}

}  // namespace

int play(const Config& config, int count, char** names) {
  // A folder or a pattern: each song a render of its own, in a process of its own.
  if (!config.batchSong && batch::named(config.machine.midi))
    return batch::run(config, count, names);
  visual::resetVisualState();  // the kaleidoscope of a play before is gone
  // Names are opened as typed; the upper-cased copy is what the player shows.
  // Those of a play before are given back first.
  for (int i = 1; shownNames != nullptr && shownNames[i] != nullptr; ++i) std::free(shownNames[i]);
  std::free(shownNames);
  std::free(typedNames);
  typedNames = static_cast<char**>(std::calloc(static_cast<std::size_t>(count) + 2, sizeof(char*)));
  shownNames = static_cast<char**>(std::calloc(static_cast<std::size_t>(count) + 2, sizeof(char*)));
  if (typedNames == nullptr || shownNames == nullptr) {
    std::fputs("exargs(): Not enough memory\n", stderr);
    return 1;
  }
  for (int i = 1; i <= count; ++i) {
    typedNames[i] = names[i - 1];
    shownNames[i] = driver::copyNameText(names[i - 1]);
    if (shownNames[i] == nullptr) return 1;
  }
  machine::Config machineConfig = config.machine;
  machineConfig.songs = typedNames + 1;
  machineConfig.songCount = count;
  // Armed before anything slow (the SoundFont load): a break while the
  // machine is prepared is taken as soon as it is ready, and gives it all back.
  driver::installTraps();
  try {
    char error[512];
    if (!machine::prepare(machineConfig, error, sizeof error)) {
      report(config, error);
      return machine::finishProgram(1);  // what was had is given back
    }
    machine::takeBreakRequest();
    textui::setupScreen();
    if (machine::outputTakesPictures(machineConfig) && config.machine.videoText) {
      // A video that shows the text: as if Tab and i had been pressed, the
      // text layer and the channel panel from the start.
      common::playerFlags |= common::kFlagTextLayerShown | common::kFlagPanelShown;
      textui::showTextLayer();
    }
    machine::openMidiPort();
    sequencer::setLoopPlays(config.loops, static_cast<uint64_t>(config.fadeSeconds * 1e9 + 0.5));
    driver::runFileLoop(count + 1, shownNames, typedNames, config.repeat);
    sequencer::sendResetMessages();
    textui::restoreScreen();
    return machine::finishProgram(0);  // 1 instead when an output failed on the way
  } catch (const machine::ProgramEnd& end) {
    // A break, or a failed output, after its closing reset and the screen given back.
    return machine::finishProgram(end.status);
  }
}

}  // namespace host
