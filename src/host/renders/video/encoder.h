// Video files of the screen and its sound: the rendered pixels scaled by a
// whole factor and the synthesizer's samples, encoded and muxed by FFmpeg's
// libraries. Built as the module pc98play-video.so; nothing here names them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace machine::detail {

// Frame n (the n-th writeFrame since open) is shown at n / 60 s.
inline constexpr int kVideoFrameRate = 60;
inline constexpr int kVideoMaxScale = 4;

// A sample as the files take it: clipped to [-1, 1], NaN as silence.
inline float videoLevel(float value) {
  if (std::isnan(value)) return 0.0f;
  return value < -1.0f ? -1.0f : (value > 1.0f ? 1.0f : value);
}

// The 16-bit sample a lossless file keeps for `value`: videoLevel times
// 32767, rounded to the nearest (halves away from zero). A WAV written with
// the same rule holds the same samples.
inline int16_t videoSample(float value) {
  return static_cast<int16_t>(std::lround(videoLevel(value) * 32767.0f));
}

// An open video file; its contents live in the module.
struct VideoEncoder;

struct VideoRequest {
  const char* path;  // the name's extension picks the container: .mkv, .mp4, .webm
  int width;         // the picture as rendered (640x400), before scaling
  int height;
  int scale;                    // 1 to kVideoMaxScale, nearest neighbour
  int sampleRate;               // of the samples given to writeAudio
  int threads;                  // 1: the codecs on one thread; 0: on every core
  const char* title = nullptr;  // the file's title tag, or null
};

// The module's table. Every failure gives one line, "pc98play: ..." with the
// file's name and the reason, in `error`. After a failure the writes do
// nothing more and return false; close() still finishes what it can.
//
// - .mkv: FFV1 (version 3, in 24 slices) in 8-bit RGB and FLAC in 16 bits
//   (videoSample), both lossless.
// - .mp4: H.264 (libx264) in yuv420p, BT.709, and AAC at 192 kbit/s.
// - .webm: VP9 (libvpx) in yuv420p, BT.709, and Opus at 128 kbit/s, 48 kHz.
struct VideoModule {
  // Creates the file and writes its header; null with the line in `error`
  // (and no file left behind) when the name, the codecs or the file fail.
  VideoEncoder* (*open)(const VideoRequest& request, char* error, std::size_t errorSize);
  // The next frame: width x height pixels, 0x00RRGGBB, rows one after the other.
  bool (*writeFrame)(VideoEncoder* video, const uint32_t* pixels, char* error,
                     std::size_t errorSize);
  // `frames` stereo frames of interleaved samples, left first, at the
  // request's rate; values beyond [-1, 1] are clipped.
  bool (*writeAudio)(VideoEncoder* video, const float* samples, std::size_t frames, char* error,
                     std::size_t errorSize);
  // Encodes what is held back, finishes the container and closes the file,
  // whatever was written before (a stop at any point leaves a playable
  // file), and frees `video`. False with the line when anything failed,
  // since open included; `video` is gone either way. Null does nothing.
  bool (*close)(VideoEncoder* video, char* error, std::size_t errorSize);
};

}  // namespace machine::detail

// Linked into a program or test that builds the encoder in; looked up in
// pc98play-video.so otherwise.
extern "C" const machine::detail::VideoModule* pc98playVideoModule();
