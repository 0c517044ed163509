// Playing a song takes no memory, and loading none beyond the track blocks.
#include <gtest/gtest.h>

#include <cstddef>

#include "sequencer/scheduler.h"
#include "song/song_playback.h"
#include "support/machine_fixture.h"
#include "support/smf.h"

// The sanitizers replace the allocator themselves, so the count is taken in
// the plain build only.
#if !defined(__SANITIZE_ADDRESS__)
#define PC98_COUNT_ALLOCATIONS 1

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

namespace {
bool counting = false;
int allocations = 0;
}  // namespace

extern "C" void* malloc(std::size_t size) {
  if (counting) ++allocations;
  return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
  if (counting) ++allocations;
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* pointer, std::size_t size) {
  if (counting) ++allocations;
  return __libc_realloc(pointer, size);
}
#endif

namespace {

using testsupport::TrackBuilder;

class Allocation : public testsupport::MachineFixture {};

TEST_F(Allocation, PlayingAndLoadingTakeOnlyTheBlocks) {
#ifndef PC98_COUNT_ALLOCATIONS
  GTEST_SKIP() << "allocations are counted in the plain build";
#else
  // Three tracks, one of two blocks, with tempo changes, sysex, text and a
  // message-line error at the end of the last track.
  testsupport::Bytes big = TrackBuilder{}.event(0, {0xFF, 0x01, 0x83, 0xFF, 0x7F}).data;
  big.resize(big.size() + 65535, 'x');
  big.insert(big.end(), {0x00, 0x90, 0x3C, 0x40, 0x60, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00});
  const auto songBytes = testsupport::song(
      1, 96,
      {TrackBuilder{}.tempo(0, 500000).tempo(96, 400000).end(),
       big,
       {0x00, 0xF0, 0x02, 0x01, 0xF7, 0x30, 0xC1, 0x05, 0x30, 0xE1, 0x00, 0x40, 0x30, 0xF4}});
  dir_.write("s.mid", songBytes);
  const std::string path = dir_.file("s.mid");
  counting = true;
  allocations = 0;
  const common::PlayOutcome outcome = song::playSong(path.c_str(), "S.MID", 1, 1);
  counting = false;
  EXPECT_EQ(outcome, common::kOutcomeEscape);
  EXPECT_EQ(messageLine(), "ERROR: Illegal event at position 14 track 2");
  // The stream's own record, four blocks (one, two, one) and the exception
  // object that abandons the playback.
  EXPECT_EQ(allocations, 1 + 4 + 1);

  // A song that plays to its end: the stream and its one block.
  dir_.write("t.mid", testsupport::song(0, 96,
                                        {TrackBuilder{}
                                             .event(0, {0x90, 0x3C, 0x40})
                                             .tempo(10, 300000)
                                             .event(10, {0xF0, 0x01, 0xF7})
                                             .end()}));
  const std::string second = dir_.file("t.mid");
  counting = true;
  allocations = 0;
  EXPECT_EQ(song::playSong(second.c_str(), "T.MID", 1, 1), common::kOutcomeNext);
  counting = false;
  EXPECT_EQ(allocations, 1 + 1);
#endif
}

}  // namespace
