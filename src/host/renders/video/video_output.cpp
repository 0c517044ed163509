// The row `video:FILE`: the synthesizer's render and the screen as the window
// shows it, 60 frames a second on the virtual clock, into one video file
// through the encoder module (loaded the first time the row is chosen). Its
// sound sink and its picture sink (presented to by the display layer beside
// the display) share the one encoder.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/displays/devices.h"
#include "host/modules/module.h"
#include "host/outputs/backend.h"
#include "host/renders/audio/limiter.h"
#include "host/renders/video/encoder.h"
#include "machine/machine_internal.h"

// Defined only when the encoder is linked into the program.
extern "C" const machine::detail::VideoModule* pc98playVideoModule() __attribute__((weak));

namespace machine::detail {
namespace {

constexpr uint64_t kBillion = 1'000'000'000;

const ModuleRow<VideoModule> kVideoRow{"pc98play-video.so", "pc98playVideoModule",
                                       pc98playVideoModule};

struct VideoState {
  const VideoModule* module = nullptr;
  VideoEncoder* encoder = nullptr;
  char path[1024] = "";
  int scale = 0;  // set as it opens
  int rate = 0;
  uint64_t frames = 0;   // pictures written: frame n is the screen at n/60 s
  uint64_t samples = 0;  // sound frames written
  bool failed = false;
  bool pictured = false;  // `pixels` holds the last picture
  uint32_t pixels[display::kWidth * display::kHeight];
  float sound[2 * 4096];
  audio::Dither dither;
};
VideoState video;

bool fail(const char* line) {
  if (!video.failed) reportOutputFailure("%s", line);
  video.failed = true;
  return false;
}

// `pixels` once more as the next frame.
bool writeFrame() {
  char error[1200];
  if (!video.module->writeFrame(video.encoder, video.pixels, error, sizeof error)) {
    return fail(error);
  }
  ++video.frames;
  return true;
}

// --- the picture sink

bool pictureTake(const display::ScreenView& view, bool same) {
  if (video.encoder == nullptr || video.failed) return false;
  if (!same || !video.pictured) {
    display::render(view, video.pixels);
    video.pictured = true;
  }
  return writeFrame();
}

// Without a frame taken, the screen as it is left is the picture the
// frames up to the sound's end show.
void pictureFinish(const display::ScreenView& view) {
  if (video.encoder == nullptr || video.pictured) return;
  display::render(view, video.pixels);
  video.pictured = true;
}

// --- the sound sink

bool sinkOpen(int rate, char* error, std::size_t errorSize) {
  // Had here first: a song of the list is refused before the encoder empties
  // it, and a FIFO's reader is waited for with break requests live (held
  // open meanwhile, so the reader sees no end between the two opens).
  char reason[256];
  OutputOpening how;
  how.render = true;
  const int held = openOutputFile(video.path, how, reason, sizeof reason);
  if (held < 0) {
    formatError(error, errorSize, "pc98play: cannot open video file '%s': %s", video.path, reason);
    return false;
  }
  VideoRequest request{video.path, display::kWidth, display::kHeight, video.scale, rate, 0};
  video.encoder = video.module->open(request, error, errorSize);
  close(held);
  if (video.encoder == nullptr) {
    removeMadeRender();
    return false;
  }
  video.rate = rate;
  video.frames = 0;
  video.samples = 0;
  video.failed = false;
  video.pictured = false;
  std::memset(video.pixels, 0, sizeof video.pixels);
  audio::ditherReset(video.dither);
  return true;
}

// The samples as the WAV render quantises them (dithered from the same
// seed), so that the lossless file holds the same 16-bit samples.
bool sinkWrite(const float* frames, int count) {
  if (video.failed) return false;
  constexpr int kMost = static_cast<int>(sizeof video.sound / sizeof video.sound[0] / 2);
  while (count > 0) {
    const int n = count < kMost ? count : kMost;
    for (int i = 0; i < 2 * n; ++i) {
      video.sound[i] = static_cast<float>(audio::toDithered16(frames[i], video.dither)) / 32767.0f;
    }
    char error[1200];
    if (!video.module->writeAudio(video.encoder, video.sound, static_cast<std::size_t>(n), error,
                                  sizeof error)) {
      return fail(error);
    }
    video.samples += static_cast<uint64_t>(n);
    frames += 2 * n;
    count -= n;
  }
  return true;
}

// The picture runs on as long as the sound (the tail after the song's last
// event), the last frame held: the screen has been put back for the shell by
// now. After a break the picture ends where it stopped.
bool sinkClose() {
  if (video.encoder == nullptr) return !video.failed;
  const auto rate = static_cast<uint64_t>(video.rate);
  const uint64_t soundNs = video.samples / rate * kBillion + video.samples % rate * kBillion / rate;
  const uint64_t endNs = soundNs > nowNs() ? soundNs : nowNs();
  const uint64_t before = display::framesBefore(endNs, kVideoFrameRate);
  while (video.frames < before && !video.failed && !breakUnderway()) writeFrame();
  char error[1200];
  const bool closed = video.module->close(video.encoder, error, sizeof error);
  video.encoder = nullptr;
  if (!closed) return fail(error);
  return !video.failed;
}

constexpr SoundSink kSink{sinkOpen, sinkWrite, sinkClose};

}  // namespace

// The planes drawn for it, 60 frames a second.
extern const display::PictureSink kVideoPicture{
    .showsPlanes = true,
    .framesPerSecond = kVideoFrameRate,
    .take = pictureTake,
    .finish = pictureFinish,
};

const MidiBackend* videoPrepare(const MidiRequest& request, char* error, std::size_t errorSize) {
  video.scale = preparedConfig().videoScale;
  char reason[512] = "";
  video.module = moduleInterface(kVideoRow, reason, sizeof reason);
  if (video.module == nullptr) {
    formatError(error, errorSize, "pc98play: PC98PLAY_MIDI=%s: %s", request.text, reason);
    return nullptr;
  }
  std::snprintf(video.path, sizeof video.path, "%s", request.argument);
  return synthPrepareInto(kSink, request, error, errorSize);
}

}  // namespace machine::detail
