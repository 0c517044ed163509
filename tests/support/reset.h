// The one call that puts the player back to its state at program start
// between tests: the machine, the shared values, the track storage, the
// note pool and the visualizer, the event output's running status; and the
// same without the machine, which a play itself returns to program start.
#pragma once

#include "common/common.h"
#include "host/host.h"
#include "machine/machine.h"
#include "sequencer/event_output.h"
#include "sequencer/loop_points.h"
#include "song/track_storage.h"
#include "textui/text_panels.h"
#include "visual/note_list.h"
#include "visual/visualizer.h"

namespace testsupport {

// The player's own state, the machine left as it is.
inline void resetPlayerLogic() {
  song::freeTrackStorage();
  song::resetTrackStorage();
  common::resetSharedState();
  visual::resetVisualState();
  sequencer::lastSentStatus = 0;
  sequencer::setLoopJumps(0);
  sequencer::setLoopPlays(1, 0);
  textui::forgetFileRows();
}

inline void resetPlayerState() {
  machine::finishProgram(0);  // the machine as before any prepare
  resetPlayerLogic();
}

}  // namespace testsupport
