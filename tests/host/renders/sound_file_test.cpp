// The render's own WAV writer at the end of what a WAV can hold: past
// 4 GiB of samples its 32-bit lengths would lie, so the render ends first,
// with the reason, and the file stays whole.
#include "host/renders/sound_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace machine::detail;

TEST(WavFile, EndsWithTheReasonBeforeItsLengthsOverflow) {
  char error[512] = "";
  ASSERT_TRUE(soundFileOpen("/dev/null", SoundType::Wav, 44100, error, sizeof error)) << error;
  constexpr int kFrames = 16384;
  const std::vector<float> silence(2 * kFrames, 0.0f);
  constexpr uint64_t kMost = 0xFFFFFFFFull - 36;  // the data a RIFF length can state
  uint64_t written = 0;
  bool refused = false;
  // A little past the end, so that a writer without the limit is seen going on.
  while (written <= kMost + 4u * kFrames) {
    if (!soundFileWrite(silence.data(), kFrames)) {
      refused = true;
      break;
    }
    written += 4u * kFrames;
  }
  EXPECT_TRUE(refused) << "wrote " << written << " bytes of samples";
  EXPECT_LE(written, kMost);
  EXPECT_GT(written + 4u * kFrames, kMost - 4u * kFrames);
  EXPECT_EQ(std::string(soundFileError()).rfind("File too large", 0), 0u) << soundFileError();
  soundFileClose();
}

}  // namespace
