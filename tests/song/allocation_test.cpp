// Playing a song takes no memory, and loading none beyond the track blocks.
#include <gtest/gtest.h>

#include <cstddef>

#include "sequencer/scheduler.h"
#include "sequencer/song_map.h"
#include "support/capture_fixture.h"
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

class Allocation : public testsupport::CaptureFixture {};

#ifdef PC98_COUNT_ALLOCATIONS
// Loads every track of `file` as the song loader does, with the tables
// sized from the song, counting the allocations; the stream is opened before
// counting starts.
int countLoading(const std::string& file) {
  std::FILE* stream = std::fopen(file.c_str(), "rb");
  std::fseek(stream, 14, SEEK_SET);
  song::resetTrackStorage();
  counting = true;
  allocations = 0;
  for (int track = 0;; ++track) {
    uint8_t id[8];
    if (std::fread(id, 1, 8, stream) != 8) break;
    const uint32_t length =
        (uint32_t{id[4]} << 24) | (uint32_t{id[5]} << 16) | (uint32_t{id[6]} << 8) | id[7];
    EXPECT_EQ(song::loadTrack(track, stream, length), 0);
  }
  EXPECT_TRUE(sequencer::prepareSongMap());
  counting = false;
  std::fclose(stream);
  return allocations;
}

// Plays the loaded tracks, counting the allocations.
int countPlaying() {
  common::division = 96;
  counting = true;
  allocations = 0;
  try {
    sequencer::playTracks();
  } catch (const common::AbortTrap&) {
  }
  counting = false;
  return allocations;
}
#endif

TEST_F(Allocation, PlayingAndLoadingTakeOnlyTheBlocks) {
#ifndef PC98_COUNT_ALLOCATIONS
  GTEST_SKIP() << "allocations are counted in the plain build";
#else
  // Three tracks, one of two blocks, with tempo changes, sysex, text and an
  // illegal event at the end of the last track.
  testsupport::Bytes big = TrackBuilder{}.event(0, {0xFF, 0x01, 0x83, 0xFF, 0x7F}).data;
  big.resize(big.size() + 65535, 'x');
  big.insert(big.end(), {0x00, 0x90, 0x3C, 0x40, 0x60, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00});
  dir_.write("s.mid", testsupport::song(1, 96,
                                        {TrackBuilder{}.tempo(0, 500000).tempo(96, 400000).end(),
                                         big,
                                         {0x00, 0xF0, 0x02, 0x01, 0xF7, 0x30, 0xC1, 0x05, 0x30,
                                          0xE1, 0x00, 0x40, 0x30, 0xF4}}));
  EXPECT_EQ(countLoading(dir_.file("s.mid")), 6);  // blocks of one, two and one; two tables
  // Only the exception object that abandons the song at the illegal event.
  EXPECT_EQ(countPlaying(), 1);
  EXPECT_EQ(messageLine(), "ERROR: Illegal event at position 14 track 2");
  song::freeTrackStorage();

  // A song that plays to its end allocates nothing at all.
  dir_.write("t.mid", testsupport::song(0, 96,
                                        {TrackBuilder{}
                                             .event(0, {0x90, 0x3C, 0x40})
                                             .tempo(10, 300000)
                                             .event(10, {0xF0, 0x01, 0xF7})
                                             .end()}));
  EXPECT_EQ(countLoading(dir_.file("t.mid")), 3);
  EXPECT_EQ(countPlaying(), 0);
  song::freeTrackStorage();

  // Nor do a pause, seeks both ways and the title's time, over a GS reset,
  // 20 drum parameters with their data and increments, and tempo changes.
  TrackBuilder notes;
  notes.event(0, {0xC0, 0x05}).event(0, {0xB0, 0x65, 0x00}).event(0, {0xB0, 0x06, 0x02});
  notes.event(0, {0xF0, 0x0A, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7});
  for (uint8_t note = 35; note < 55; ++note) {
    notes.event(0, {0xB9, 99, 0x18}).event(0, {0xB9, 98, note}).event(0, {0xB9, 6, note});
    notes.event(0, {0xB9, 96, 0}).event(0, {0xB9, 38, 1}).tempo(1, 400000u + note);
  }
  for (int i = 0; i < 100; ++i)
    notes.event(i == 0 ? 0 : 96, {0x90, 0x3C, 0x40}).event(48, {0x3C, 0});
  dir_.write("u.mid", testsupport::song(0, 96, {notes.end()}));
  EXPECT_EQ(countLoading(dir_.file("u.mid")), 3);
  typeKeysAt(std::vector<std::pair<double, int16_t> >{{1.0, ' '},
                                                      {2.0, ' '},
                                                      {3.0, machine::kKeyPageDown},
                                                      {4.0, machine::kKeyLeft},
                                                      {5.0, machine::kKeyRight},
                                                      {6.0, machine::kKeyPageUp}});
  EXPECT_EQ(countPlaying(), 0);
#endif
}

}  // namespace
