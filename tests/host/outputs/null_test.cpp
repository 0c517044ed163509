// The null output: silent, and where auto finds nothing, one notice.
#include "machine/machine_fixture.h"

namespace machine_test {
namespace {

using NullOutput = MachineTest;

TEST_F(NullOutput, AutoFallsBackToSilenceWithOneNotice) {
  prepareVirtual("auto");
  EXPECT_EQ(messages(), "pc98play: no MIDI output found, playing silently (set PC98PLAY_MIDI)\n");
  machine::openMidiPort();
  EXPECT_EQ(machine::sendMidiByte(0x90), 0);
}

TEST_F(NullOutput, NullIsQuiet) {
  prepareVirtual("null");
  machine::openMidiPort();
  EXPECT_EQ(machine::sendMidiByte(0x90), 0);
  EXPECT_EQ(messages(), "");
}

}  // namespace
}  // namespace machine_test
