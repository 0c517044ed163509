/*
 * Checks how a track's bytes are cut into a chain of blocks of at most 65408 bytes, and what a
 * load returns when it cannot finish. Each test resets the storage, loads from a memory stream,
 * then looks at the chain in common::tracks or the count of chunk records. A load gives 0 when the
 * track is stored, 1 when the blocks run out and 2 at an early end of file.
 */
#include "song/track_storage.h"

#include <gtest/gtest.h>

#include "support/capture_fixture.h"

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

TEST_F(TrackStorage, FortyThirdBlockIsNotEnoughMemory) {
  song::resetTrackStorage();
  // One byte more than a block, so each track takes two: 21 tracks use 42.
  const auto twoBlocks = pattern(65409);
  for (int track = 0; track < 21; ++track) ASSERT_EQ(loadTrack(track, twoBlocks), 0) << track;
  EXPECT_EQ(song::chunkRecordsInUse, 42);
  EXPECT_EQ(loadTrack(21, pattern(1)), 1);
  // Everything stored stays reachable, so one free gives it all back (the
  // leak checker of the sanitizer build watches this).
}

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
