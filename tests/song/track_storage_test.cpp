#include "song/track_storage.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "host/host.h"
#include "song/song_playback.h"
#include "support/capture_fixture.h"
#include "support/smf.h"

namespace {

using TrackStorage = testsupport::CaptureFixture;

std::vector<uint8_t> pattern(std::size_t size) {
  std::vector<uint8_t> data(size);
  // 65408 % 251 is 148, so the second block has to start with 148; one filled from the start of
  // the data again would start with 0 and not match.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i % 251);
  return data;
}

TEST_F(TrackStorage, SplitsTracksIntoBlocksInFileOrder) {
  struct Case {
    std::size_t size;
    std::vector<uint16_t> blocks;
  } cases[] = {
      {0, {}},
      {1, {1}},
      {65408, {65408}},
      {65409, {65408, 1}},
      {200000, {65408, 65408, 65408, 3776}},
  };
  for (const Case& c : cases) {
    song::resetTrackStorage();
    const auto data = pattern(c.size);
    ASSERT_EQ(loadTrack(3, data), 0) << c.size;
    std::vector<uint16_t> lengths;
    std::size_t offset = 0;
    for (auto* chunk = common::tracks[3].firstChunk; chunk != nullptr; chunk = chunk->next) {
      lengths.push_back(chunk->length);
      EXPECT_EQ(chunk->block[0], data[offset]) << c.size;
      EXPECT_EQ(chunk->block[chunk->length - 1], data[offset + chunk->length - 1]) << c.size;
      offset += chunk->length;
    }
    EXPECT_EQ(lengths, c.blocks) << c.size;
    EXPECT_EQ(song::chunkRecordsInUse, c.blocks.size());
    song::freeTrackStorage();
  }
}

// Blocks and tracks are limited by memory alone: 1,000 tracks of two blocks.
TEST_F(TrackStorage, AnyNumberOfBlocksAndTracksAreStored) {
  song::resetTrackStorage();
  const auto twoBlocks = pattern(65409);
  for (uint32_t track = 0; track < 1000; ++track) {
    ASSERT_EQ(loadTrack(static_cast<int>(track), twoBlocks), 0) << track;
  }
  EXPECT_EQ(song::chunkRecordsInUse, 2000u);
  EXPECT_EQ(common::trackCount, 1000u);
  for (const uint32_t track : {0u, 31u, 32u, 999u}) {
    const common::TrackChunk* first = common::tracks[track].firstChunk;
    ASSERT_NE(first, nullptr) << track;
    ASSERT_NE(first->next, nullptr) << track;
    EXPECT_EQ(first->length + first->next->length, 65409) << track;
    EXPECT_EQ(first->next->block[0], twoBlocks[65408]) << track;
  }
  // Everything stored stays reachable, so one free gives it all back (the
  // leak checker of the sanitizer build watches this).
}

#if !defined(__SANITIZE_ADDRESS__)
// What memory cannot hold is "not enough memory": a chunk of 4 GB from
// /dev/zero under an address-space limit (the sanitizers' shadow memory needs
// no such limit, so the plain build checks it).
// Loads 4 GB of zeros with room for 256 MB more than the process holds.
[[noreturn]] void loadMoreThanMemoryHolds() {
  long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const auto room = static_cast<rlim_t>(pages) * 4096 + (256u << 20);
  const rlimit limit{room, room};
  setrlimit(RLIMIT_AS, &limit);
  song::resetTrackStorage();
  std::FILE* zero = std::fopen("/dev/zero", "rb");
  const int result = song::loadTrack(0, zero, 0xFFFFFFFFu);
  song::freeTrackStorage();
  std::_Exit(result);
}

TEST_F(TrackStorage, WhatMemoryCannotHoldIsNotEnoughMemory) {
  EXPECT_EXIT(loadMoreThanMemoryHolds(), ::testing::ExitedWithCode(1), "");
}
#endif

TEST_F(TrackStorage, ChunkRunningPastTheFileEndIsUnexpectedEof) {
  song::resetTrackStorage();
  const auto data = pattern(100);
  std::FILE* stream = fmemopen(const_cast<uint8_t*>(data.data()), data.size(), "rb");
  EXPECT_EQ(song::loadTrack(0, stream, 70000), 2);
  std::fclose(stream);
  // The partial block is still in the chain for the free.
  ASSERT_NE(common::tracks[0].firstChunk, nullptr);
}

}  // namespace

namespace {

// A song of 40 tracks plays every track, in track order within a tick, and
// a seek restores what each of them left: track k sets program k on channel
// k mod 16 at tick 500 + k, and sounds a note at tick 2,000.
TEST_F(TrackStorage, ASongOfFortyTracksPlaysAndSeeks) {
  std::vector<testsupport::Bytes> tracks;
  for (uint8_t k = 0; k < 40; ++k) {
    const auto channel = static_cast<uint8_t>(k % 16);
    tracks.push_back(testsupport::TrackBuilder{}
                         .event(500u + k, {static_cast<uint8_t>(0xC0 | channel), k})
                         .event(1500u - k, {static_cast<uint8_t>(0x90 | channel), 60, 64})
                         .end());
  }
  dir_.write("s.mid", testsupport::song(1, 96, tracks));
  // Right at 0.5 s (tick 96) lands on tick 1,056, after every program.
  typeKeys({{500'000'000, machine::kKeyRight}});
  EXPECT_EQ(song::playSong(dir_.file("s.mid").c_str(), "S.MID", 1, 1), common::kOutcomeNext);
  machine::shutdown();
  const auto capture = testsupport::readCapture(capturePath_);
  std::vector<int> programs(16, -1);  // as the seek sent them
  std::vector<int> notes;             // channels of the notes, in order
  for (std::size_t i = 0; i + 1 < capture.size(); ++i) {
    const uint8_t status = capture[i].byte;
    if ((status & 0xF0) == 0xC0 && capture[i].microseconds == 500000) {
      programs[status & 0x0F] = capture[i + 1].byte;
    }
    if ((status & 0xF0) == 0x90) {
      notes.push_back(status & 0x0F);
      EXPECT_NEAR(capture[i].microseconds, 500000 + (2000 - 1056) * 1e6 / 192, 1.0);
    }
  }
  for (int channel = 0; channel < 16; ++channel) {
    EXPECT_EQ(programs[channel], channel < 8 ? channel + 32 : channel + 16) << channel;
  }
  std::vector<int> expected;
  for (int k = 0; k < 40; ++k) expected.push_back(k % 16);
  EXPECT_EQ(notes, expected);
}

}  // namespace
