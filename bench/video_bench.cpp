// The video benchmark's program (bench/video.py runs it): screens that grow
// the way the kaleidoscope's do, eight mirrored lines at a time on black in
// the sixteen colours, with a chord as their sound, either encoded through
// the video encoder (THREADS 1: one thread; 0, the default: every core) or
// written raw for ffmpeg's own encoder.
//
//   pc98play-video-bench encode FILE SECONDS SCALE [THREADS]
//   pc98play-video-bench raw SECONDS SOUND_FILE   (bgr0 frames on stdout, f32le sound)
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/renders/video/encoder.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 400;
constexpr int kRate = 44100;
constexpr int kSamplesPerFrame = kRate / machine::detail::kVideoFrameRate;

uint32_t colour(int index) {
  const int g = (index >> 2) & 1, r = (index >> 1) & 1, b = index & 1;
  const uint32_t level = index >= 8 ? 255 : 170;
  return (r * level << 16) | (g * level << 8) | (b * level);
}

// The kaleidoscope's way of drawing: each point a 3x3 dot drawn eight times,
// mirrored about the centre, the oldest erased again so that a trail of
// recent points stays; the trail grows and shrinks over the song.
struct Screen {
  static constexpr int kRing = 1500;
  std::vector<uint32_t> pixels = std::vector<uint32_t>(kWidth * kHeight);
  int ringU[kRing] = {}, ringV[kRing] = {};
  int written = 0, erased = 0;
  int voiceU[6] = {10, 40, 80, 120, 160, 190}, voiceV[6] = {20, 60, 100, 30, 150, 90};
  uint32_t seed = 12345;

  int random(int range) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 16) % static_cast<uint32_t>(range));
  }
  void dots(int u, int v, uint32_t rgb) {
    const int xs[8] = {318 + u, 318 - u, 318 + u, 318 - u, 318 + v, 318 - v, 318 + v, 318 - v};
    const int ys[8] = {198 + v, 198 + v, 198 - v, 198 - v, 198 + u, 198 + u, 198 - u, 198 - u};
    for (int k = 0; k < 8; ++k) {
      if (xs[k] < 0 || xs[k] > 630 || ys[k] < 0 || ys[k] > 390) continue;
      for (int y = ys[k] + 2; y <= ys[k] + 4; ++y) {
        for (int x = xs[k] + 2; x <= xs[k] + 4; ++x) pixels[y * kWidth + x] = rgb;
      }
    }
  }
  // Frame n: eight new points from six wandering voices; the trail's length
  // between 24 and 600 points, swelling and fading every 20 s.
  void advance(int n) {
    const int trail = 24 + static_cast<int>(288 * (1 - std::cos(n * 2 * M_PI / 1200)));
    for (int k = 0; k < 8; ++k) {
      const int voice = k % 6;
      voiceU[voice] = std::clamp(voiceU[voice] + random(9) - 4, 0, 200);
      voiceV[voice] = std::clamp(voiceV[voice] + random(9) - 4, 0, 200);
      dots(voiceU[voice], voiceV[voice], colour(1 + (voice * 5 + n / 60) % 15));
      ringU[written % kRing] = voiceU[voice];
      ringV[written % kRing] = voiceV[voice];
      ++written;
    }
    // The points that fell out of the trail, oldest first.
    for (; erased < written - trail; ++erased) {
      dots(ringU[erased % kRing], ringV[erased % kRing], 0);
    }
  }
};

// The sound of frame n: a soft chord, kSamplesPerFrame stereo frames.
void sound(int n, float* out) {
  for (int i = 0; i < kSamplesPerFrame; ++i) {
    const double t = static_cast<double>(n * kSamplesPerFrame + i) / kRate;
    const double v = 0.2 * std::sin(2 * M_PI * 220 * t) + 0.15 * std::sin(2 * M_PI * 277.2 * t) +
                     0.1 * std::sin(2 * M_PI * 329.6 * t);
    out[2 * i] = static_cast<float>(v);
    out[2 * i + 1] = static_cast<float>(0.8 * v);
  }
}

int encode(const char* path, int frames, int scale, int threads) {
  const machine::detail::VideoModule& video = *pc98playVideoModule();
  char error[512] = "";
  machine::detail::VideoEncoder* encoder =
      video.open({path, kWidth, kHeight, scale, kRate, threads, "benchmark"}, error, sizeof error);
  if (encoder == nullptr) {
    std::fprintf(stderr, "%s\n", error);
    return 1;
  }
  Screen screen;
  std::vector<float> samples(2 * kSamplesPerFrame);
  bool written = true;
  for (int n = 0; n < frames && written; ++n) {
    screen.advance(n);
    sound(n, samples.data());
    written = video.writeFrame(encoder, screen.pixels.data(), error, sizeof error) &&
              video.writeAudio(encoder, samples.data(), kSamplesPerFrame, error, sizeof error);
  }
  written = video.close(encoder, error, sizeof error) && written;
  if (!written) std::fprintf(stderr, "%s\n", error);
  return written ? 0 : 1;
}

int raw(int frames, const char* soundPath) {
  std::FILE* soundFile = std::fopen(soundPath, "wb");
  if (soundFile == nullptr) return 1;
  Screen screen;
  std::vector<float> samples(2 * kSamplesPerFrame);
  for (int n = 0; n < frames; ++n) {
    screen.advance(n);
    sound(n, samples.data());
    std::fwrite(samples.data(), sizeof(float), samples.size(), soundFile);
    if (std::fwrite(screen.pixels.data(), sizeof(uint32_t), screen.pixels.size(), stdout) !=
        screen.pixels.size()) {
      return 1;
    }
  }
  return std::fclose(soundFile) == 0 && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "encode") == 0) {
    return encode(argv[2], std::atoi(argv[3]) * machine::detail::kVideoFrameRate,
                  std::atoi(argv[4]), argc == 6 ? std::atoi(argv[5]) : 0);
  }
  if (argc == 4 && std::strcmp(argv[1], "raw") == 0) {
    return raw(std::atoi(argv[2]) * machine::detail::kVideoFrameRate, argv[3]);
  }
  std::fprintf(stderr,
               "usage: pc98play-video-bench encode FILE SECONDS SCALE [THREADS]\n"
               "       pc98play-video-bench raw SECONDS SOUND_FILE\n");
  return 2;
}
