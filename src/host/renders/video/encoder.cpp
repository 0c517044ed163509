// The video encoder: the frames scaled by whole factors into the encoder's
// own picture (converted to yuv here for the lossy codecs), the samples gathered into the audio
// encoder's frames, both encoded and interleaved by libavformat into the container the file name
// asks for. Built as the module pc98play-video.so.
#include "host/renders/video/encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/message.h"

namespace machine::detail {

// One row per container: its muxer and the codecs with their settings.
struct VideoContainer {
  const char* extension;
  const char* muxer;
  const char* videoCodec;
  AVPixelFormat pixelFormat;
  const char* videoOptions;  // the codec's own options, "key=value:..."
  const char* audioCodec;
  AVSampleFormat sampleFormat;
  int audioRate;         // 0: the request's rate
  int64_t audioBitRate;  // 0: lossless
  const char* muxerOptions;
  int slices;  // FFV1's: the picture cut into this many, encoded side by side; 0 for the others
  // On every core, at most this many encoder threads (0: as many as the
  // codec chooses). Beyond a few, x264's frame threads only cost: each one's
  // memory and its hand-overs made a render take twice as long with its own
  // choice (22 threads on 15 cores) as with 4 to 12.
  int mostThreads;
  // The sound's first block starts at 0 and the container states the codec's
  // delay beside it (Matroska's CodecDelay); otherwise the first packet is
  // early by the delay and the container trims it (MP4's edit list).
  bool delayInBlocks;
};

namespace {

constexpr int kGopFrames = 5 * kVideoFrameRate;  // a key frame every 5 s of the lossy ones
constexpr int kAudioChunk = 4096;                // input frames resampled at a time
constexpr int kResampledChunk = 2 * kAudioChunk + 256;
// FFV1 version 3 codes each slice on its own, so they go to the cores side
// by side; more slices than cores even out the busy middle of the screen
// against its black edges. Fixed, so that a file is the same on any machine.
constexpr int kFfv1Slices = 24;

// 0x00RRGGBB in memory on a little-endian machine is B, G, R, 0.
static_assert(std::endian::native == std::endian::little);

constexpr VideoContainer kContainers[] = {
    {".mkv", "matroska", "ffv1", AV_PIX_FMT_BGR0, "slicecrc=1", "flac", AV_SAMPLE_FMT_S16, 0, 0, "",
     kFfv1Slices, 0, true},
    {".mp4", "mp4", "libx264", AV_PIX_FMT_YUV420P, "preset=ultrafast:crf=18", "aac",
     AV_SAMPLE_FMT_FLTP, 0, 192000, "movflags=+faststart", 0, 8, false},
    {".webm", "webm", "libvpx-vp9", AV_PIX_FMT_YUV420P,
     "deadline=realtime:cpu-used=8:crf=30:row-mt=1", "libopus", AV_SAMPLE_FMT_FLT, 48000, 128000,
     "", 0, 0, true},
};

// The last message FFmpeg's libraries logged at error level, for the reason
// of a failure they report only as a code; they print nothing themselves.
char lastLogMessage[256];

void keepLogMessage(void* object, int level, const char* format, va_list arguments) {
  if (level > AV_LOG_ERROR) return;
  (void)object;
  std::vsnprintf(lastLogMessage, sizeof lastLogMessage, format, arguments);
  const std::size_t length = std::strlen(lastLogMessage);
  if (length > 0 && lastLogMessage[length - 1] == '\n') lastLogMessage[length - 1] = '\0';
}

void formatLine(char* error, std::size_t errorSize, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void formatLine(char* error, std::size_t errorSize, const char* format, ...) {
  if (error == nullptr || errorSize == 0) return;
  va_list arguments;
  va_start(arguments, format);
  common::formatMessageList(error, errorSize, format, arguments);
  va_end(arguments);
}

// The reason of an FFmpeg error code, with its last logged message when the
// code alone says little.
const char* reasonOf(int code, char* buffer, std::size_t size) {
  av_strerror(code, buffer, size);
  if ((code == AVERROR(EINVAL) || code == AVERROR_EXTERNAL || code == AVERROR_BUG) &&
      lastLogMessage[0] != '\0') {
    std::snprintf(buffer, size, "%s", lastLogMessage);
  }
  return buffer;
}

}  // namespace

// A colour in BT.709 limited range, and the last colours converted: a
// screen has few, in long runs.
struct Yuv {
  uint8_t y, u, v;
};
struct ColourCache {
  uint32_t key[256];
  Yuv value[256];
};

struct VideoEncoder {
  const VideoContainer* container = nullptr;
  char path[PATH_MAX];
  char failure[PATH_MAX + 256];  // the first failure's line; empty while all is well
  int width = 0, height = 0, scale = 1;
  AVFormatContext* format = nullptr;
  bool headerWritten = false;
  AVCodecContext* videoCodec = nullptr;
  AVCodecContext* audioCodec = nullptr;
  AVStream* videoStream = nullptr;
  AVStream* audioStream = nullptr;
  AVFrame* picture = nullptr;       // in the codec's pixel format and size
  uint8_t* planes[3] = {};          // the frame's Y, Cb and Cr before scaling (yuv420p only)
  ColourCache* colours = nullptr;   // yuv of the colours met lately
  AVFrame* sound = nullptr;         // one audio frame, filled sample by sample
  int soundFilled = 0;              // frames in `sound` so far
  SwrContext* resampler = nullptr;  // to the codec's rate, or null
  float* resampled = nullptr;       // kResampledChunk interleaved stereo frames
  AVPacket* packet = nullptr;
  int64_t framesWritten = 0;
  int64_t samplesSent = 0;  // at the codec's rate
};

namespace {

bool fail(VideoEncoder& video, char* error, std::size_t errorSize, const char* what, int code) {
  if (video.failure[0] == '\0') {
    char reason[256];
    formatLine(video.failure, sizeof video.failure, "pc98play: video file '%s': %s%s%s", video.path,
               what, what[0] != '\0' ? ": " : "", reasonOf(code, reason, sizeof reason));
  }
  formatLine(error, errorSize, "%s", video.failure);
  return false;
}

// Writes every packet `codec` has ready into the file.
bool drain(VideoEncoder& video, AVCodecContext* codec, AVStream* stream, char* error,
           std::size_t errorSize) {
  for (;;) {
    int result = avcodec_receive_packet(codec, video.packet);
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
    if (result < 0) return fail(video, error, errorSize, "cannot encode", result);
    if (codec == video.audioCodec && video.container->delayInBlocks) {
      // Matroska keeps the codec's delay as such: its first block is at 0.
      video.packet->pts += codec->initial_padding;
      video.packet->dts += codec->initial_padding;
    }
    av_packet_rescale_ts(video.packet, codec->time_base, stream->time_base);
    video.packet->stream_index = stream->index;
    result = av_interleaved_write_frame(video.format, video.packet);
    if (result >= 0 && video.format->pb->error < 0) result = video.format->pb->error;
    if (result < 0) return fail(video, error, errorSize, "", result);
  }
}

bool encode(VideoEncoder& video, AVCodecContext* codec, AVStream* stream, AVFrame* frame,
            char* error, std::size_t errorSize) {
  const int result = avcodec_send_frame(codec, frame);
  if (result < 0 && result != AVERROR_EOF) {
    return fail(video, error, errorSize, "cannot encode", result);
  }
  return drain(video, codec, stream, error, errorSize);
}

// Sends the audio frame gathered so far: a whole one, or at the end what
// there is, padded with silence for a codec that takes only whole frames.
bool sendSound(VideoEncoder& video, char* error, std::size_t errorSize) {
  AVFrame* frame = video.sound;
  if (video.soundFilled < frame->nb_samples) {
    if (video.audioCodec->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) {
      frame->nb_samples = video.soundFilled;
    } else {
      av_samples_set_silence(frame->data, video.soundFilled, frame->nb_samples - video.soundFilled,
                             2, video.audioCodec->sample_fmt);
    }
  }
  frame->pts = video.samplesSent;
  video.samplesSent += frame->nb_samples;
  const bool sent = encode(video, video.audioCodec, video.audioStream, frame, error, errorSize);
  video.soundFilled = 0;
  if (!sent) return false;
  if (av_frame_make_writable(frame) < 0) {
    return fail(video, error, errorSize, "cannot encode", AVERROR(ENOMEM));
  }
  return true;
}

// Puts `frames` interleaved stereo frames, at the codec's rate, into the
// audio frames in the codec's sample format.
bool gatherSound(VideoEncoder& video, const float* samples, std::size_t frames, char* error,
                 std::size_t errorSize) {
  AVFrame* frame = video.sound;
  const int whole = video.audioCodec->frame_size;
  while (frames > 0) {
    const std::size_t room = static_cast<std::size_t>(whole - video.soundFilled);
    const std::size_t take = frames < room ? frames : room;
    const int at = video.soundFilled;
    switch (video.audioCodec->sample_fmt) {
      case AV_SAMPLE_FMT_S16: {
        int16_t* out = reinterpret_cast<int16_t*>(frame->data[0]) + 2 * at;
        for (std::size_t i = 0; i < 2 * take; ++i) out[i] = videoSample(samples[i]);
        break;
      }
      case AV_SAMPLE_FMT_FLTP: {
        float* left = reinterpret_cast<float*>(frame->data[0]) + at;
        float* right = reinterpret_cast<float*>(frame->data[1]) + at;
        for (std::size_t i = 0; i < take; ++i) {
          left[i] = videoLevel(samples[2 * i]);
          right[i] = videoLevel(samples[2 * i + 1]);
        }
        break;
      }
      default: {  // interleaved float
        float* out = reinterpret_cast<float*>(frame->data[0]) + 2 * at;
        for (std::size_t i = 0; i < 2 * take; ++i) out[i] = videoLevel(samples[i]);
        break;
      }
    }
    samples += 2 * take;
    frames -= take;
    video.soundFilled += static_cast<int>(take);
    frame->nb_samples = whole;
    if (video.soundFilled == whole && !sendSound(video, error, errorSize)) return false;
  }
  return true;
}

// Runs the resampler on `frames` input frames (null: its last samples) and
// gathers what it gives.
bool resample(VideoEncoder& video, const float* samples, int frames, char* error,
              std::size_t errorSize) {
  const uint8_t* in[] = {reinterpret_cast<const uint8_t*>(samples)};
  uint8_t* out[] = {reinterpret_cast<uint8_t*>(video.resampled)};
  const int made =
      swr_convert(video.resampler, out, kResampledChunk, samples != nullptr ? in : nullptr, frames);
  if (made < 0) return fail(video, error, errorSize, "cannot resample the sound", made);
  return gatherSound(video, video.resampled, static_cast<std::size_t>(made), error, errorSize);
}

// The container whose extension ends `path`, or null.
const VideoContainer* containerOf(const char* path) {
  const std::size_t length = std::strlen(path);
  for (const VideoContainer& row : kContainers) {
    const std::size_t extension = std::strlen(row.extension);
    if (length > extension && strcasecmp(path + length - extension, row.extension) == 0) {
      return &row;
    }
  }
  return nullptr;
}

// Opens `name` with the container's `options`; an option the codec does not
// take is a failure rather than a silent default.
bool openCodec(VideoEncoder& video, AVCodecContext* codec, const char* options, char* error,
               std::size_t errorSize) {
  AVDictionary* dictionary = nullptr;
  int result = av_dict_parse_string(&dictionary, options, "=", ":", 0);
  if (result >= 0) result = avcodec_open2(codec, codec->codec, &dictionary);
  const AVDictionaryEntry* left = av_dict_get(dictionary, "", nullptr, AV_DICT_IGNORE_SUFFIX);
  char what[128];
  if (result >= 0 && left != nullptr) {
    std::snprintf(what, sizeof what, "%s takes no option '%s'", codec->codec->name, left->key);
    av_dict_free(&dictionary);
    return fail(video, error, errorSize, what, AVERROR(EINVAL));
  }
  av_dict_free(&dictionary);
  std::snprintf(what, sizeof what, "cannot start the %s encoder", codec->codec->name);
  return result >= 0 || fail(video, error, errorSize, what, result);
}

AVCodecContext* newCodec(VideoEncoder& video, const char* name, char* error,
                         std::size_t errorSize) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  char what[128];
  if (codec == nullptr) {
    std::snprintf(what, sizeof what, "this FFmpeg has no %s encoder", name);
    fail(video, error, errorSize, what, AVERROR_ENCODER_NOT_FOUND);
    return nullptr;
  }
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (context == nullptr) fail(video, error, errorSize, "", AVERROR(ENOMEM));
  return context;
}

bool openVideo(VideoEncoder& video, int threads, char* error, std::size_t errorSize) {
  const VideoContainer& row = *video.container;
  AVCodecContext* codec = video.videoCodec = newCodec(video, row.videoCodec, error, errorSize);
  if (codec == nullptr) return false;
  codec->width = video.width * video.scale;
  codec->height = video.height * video.scale;
  codec->pix_fmt = row.pixelFormat;
  codec->time_base = AVRational{1, kVideoFrameRate};
  codec->framerate = AVRational{kVideoFrameRate, 1};
  codec->sample_aspect_ratio = AVRational{1, 1};
  // The codecs' own threads: FFV1's slices, x264's frames, VP9's rows.
  codec->thread_count = threads;
  if (threads == 0 && row.mostThreads > 0) {
    codec->thread_count = std::min(av_cpu_count(), row.mostThreads);
  }
  if (row.pixelFormat == AV_PIX_FMT_YUV420P) {
    codec->gop_size = kGopFrames;
    codec->color_range = AVCOL_RANGE_MPEG;
    codec->colorspace = AVCOL_SPC_BT709;
    codec->color_primaries = AVCOL_PRI_BT709;
    codec->color_trc = AVCOL_TRC_IEC61966_2_1;
    codec->bit_rate = 0;  // constant quality
  } else {
    codec->gop_size = 1;
  }
  if (row.slices > 0) {
    codec->level = 3;
    codec->slices = row.slices;
  }
  if (video.format->oformat->flags & AVFMT_GLOBALHEADER) {
    codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  if (!openCodec(video, codec, row.videoOptions, error, errorSize)) return false;

  video.videoStream = avformat_new_stream(video.format, nullptr);
  if (video.videoStream == nullptr) return fail(video, error, errorSize, "", AVERROR(ENOMEM));
  video.videoStream->time_base = codec->time_base;
  video.videoStream->avg_frame_rate = codec->framerate;
  video.videoStream->r_frame_rate = codec->framerate;
  video.videoStream->sample_aspect_ratio = codec->sample_aspect_ratio;
  int result = avcodec_parameters_from_context(video.videoStream->codecpar, codec);
  if (result < 0) return fail(video, error, errorSize, "", result);

  video.picture = av_frame_alloc();
  if (video.picture == nullptr) return fail(video, error, errorSize, "", AVERROR(ENOMEM));
  video.picture->format = codec->pix_fmt;
  video.picture->width = codec->width;
  video.picture->height = codec->height;
  video.picture->color_range = codec->color_range;
  video.picture->colorspace = codec->colorspace;
  video.picture->color_primaries = codec->color_primaries;
  video.picture->color_trc = codec->color_trc;
  result = av_frame_get_buffer(video.picture, 0);
  if (result < 0) return fail(video, error, errorSize, "", result);
  if (row.pixelFormat != AV_PIX_FMT_BGR0) {
    bool allocated = true;
    for (uint8_t*& plane : video.planes) {
      plane =
          static_cast<uint8_t*>(av_malloc(static_cast<std::size_t>(video.width) * video.height));
      allocated = allocated && plane != nullptr;
    }
    video.colours = static_cast<ColourCache*>(av_malloc(sizeof(ColourCache)));
    if (!allocated || video.colours == nullptr) {
      return fail(video, error, errorSize, "", AVERROR(ENOMEM));
    }
    std::memset(video.colours->key, 0xFF, sizeof video.colours->key);  // no colour has them
  }
  return true;
}

bool openAudio(VideoEncoder& video, int sampleRate, char* error, std::size_t errorSize) {
  const VideoContainer& row = *video.container;
  AVCodecContext* codec = video.audioCodec = newCodec(video, row.audioCodec, error, errorSize);
  if (codec == nullptr) return false;
  const int rate = row.audioRate != 0 ? row.audioRate : sampleRate;
  codec->sample_fmt = row.sampleFormat;
  codec->sample_rate = rate;
  codec->time_base = AVRational{1, rate};
  av_channel_layout_default(&codec->ch_layout, 2);
  codec->bit_rate = row.audioBitRate;
  if (row.audioBitRate == 0) codec->bits_per_raw_sample = 16;
  if (video.format->oformat->flags & AVFMT_GLOBALHEADER) {
    codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  if (!openCodec(video, codec, "", error, errorSize)) return false;
  if (codec->frame_size <= 0) codec->frame_size = 1024;

  video.audioStream = avformat_new_stream(video.format, nullptr);
  if (video.audioStream == nullptr) return fail(video, error, errorSize, "", AVERROR(ENOMEM));
  video.audioStream->time_base = codec->time_base;
  int result = avcodec_parameters_from_context(video.audioStream->codecpar, codec);
  if (result < 0) return fail(video, error, errorSize, "", result);

  video.sound = av_frame_alloc();
  if (video.sound == nullptr) return fail(video, error, errorSize, "", AVERROR(ENOMEM));
  video.sound->format = codec->sample_fmt;
  video.sound->sample_rate = rate;
  video.sound->nb_samples = codec->frame_size;
  result = av_channel_layout_copy(&video.sound->ch_layout, &codec->ch_layout);
  if (result >= 0) result = av_frame_get_buffer(video.sound, 0);
  if (result < 0) return fail(video, error, errorSize, "", result);

  if (rate != sampleRate) {
    AVChannelLayout stereo;
    av_channel_layout_default(&stereo, 2);
    result = swr_alloc_set_opts2(&video.resampler, &stereo, AV_SAMPLE_FMT_FLT, rate, &stereo,
                                 AV_SAMPLE_FMT_FLT, sampleRate, 0, nullptr);
    if (result >= 0) result = swr_init(video.resampler);
    if (result < 0) return fail(video, error, errorSize, "cannot resample the sound", result);
    video.resampled = static_cast<float*>(
        av_malloc(sizeof(float) * 2 * static_cast<std::size_t>(kResampledChunk)));
    if (video.resampled == nullptr) return fail(video, error, errorSize, "", AVERROR(ENOMEM));
  }
  return true;
}

void release(VideoEncoder* video) {
  if (video->format != nullptr) {
    if (video->format->pb != nullptr) avio_closep(&video->format->pb);
    avformat_free_context(video->format);
  }
  avcodec_free_context(&video->videoCodec);
  avcodec_free_context(&video->audioCodec);
  av_frame_free(&video->picture);
  av_frame_free(&video->sound);
  for (uint8_t* plane : video->planes) av_free(plane);
  av_free(video->colours);
  av_free(video->resampled);
  swr_free(&video->resampler);
  av_packet_free(&video->packet);
  delete video;
}

VideoEncoder* videoOpen(const VideoRequest& request, char* error, std::size_t errorSize) {
  av_log_set_callback(keepLogMessage);
  lastLogMessage[0] = '\0';
  const VideoContainer* container = containerOf(request.path);
  if (container == nullptr) {
    formatLine(error, errorSize,
               "pc98play: video file '%s': the name must end in .mkv, .mp4 or .webm", request.path);
    return nullptr;
  }
  if (request.scale < 1 || request.scale > kVideoMaxScale || request.width <= 0 ||
      request.height <= 0 || request.sampleRate <= 0) {
    formatLine(error, errorSize,
               "pc98play: video file '%s': cannot scale %dx%d by %d (use 1 to %d)", request.path,
               request.width, request.height, request.scale, kVideoMaxScale);
    return nullptr;
  }
  if (std::strlen(request.path) >= PATH_MAX) {
    formatLine(error, errorSize, "pc98play: video file '%.64s...': the name is too long",
               request.path);
    return nullptr;
  }
  VideoEncoder* video = new VideoEncoder;
  std::snprintf(video->path, sizeof video->path, "%s", request.path);
  video->failure[0] = '\0';
  video->container = container;
  video->width = request.width;
  video->height = request.height;
  video->scale = request.scale;
  video->packet = av_packet_alloc();
  // "file:" keeps a colon in the name from reading as a protocol.
  char url[PATH_MAX + 8];
  std::snprintf(url, sizeof url, "file:%s", request.path);
  int result = avformat_alloc_output_context2(&video->format, nullptr, container->muxer, url);
  bool ready = video->packet != nullptr && result >= 0 && video->format != nullptr;
  if (!ready) fail(*video, error, errorSize, "", result < 0 ? result : AVERROR(ENOMEM));
  // Frame 0 at 0 s: no stream is moved for the sound's codec delay (the
  // containers keep it as such).
  if (ready) video->format->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
  // No random segment or track ids, no library version: one song, one file.
  if (ready) video->format->flags |= AVFMT_FLAG_BITEXACT;
  if (ready && request.title != nullptr) {
    av_dict_set(&video->format->metadata, "title", request.title, 0);
  }
  ready = ready && openVideo(*video, request.threads, error, errorSize) &&
          openAudio(*video, request.sampleRate, error, errorSize);
  bool created = false;
  if (ready) {
    result = avio_open(&video->format->pb, url, AVIO_FLAG_WRITE);
    if (result < 0) {
      // The one line of a file that cannot be made is the wav output's.
      char reason[256];
      formatLine(error, errorSize, "pc98play: cannot open video file '%s': %s", request.path,
                 reasonOf(result, reason, sizeof reason));
      release(video);
      return nullptr;
    }
    created = true;
    AVDictionary* options = nullptr;
    result = av_dict_parse_string(&options, container->muxerOptions, "=", ":", 0);
    if (result >= 0) result = avformat_write_header(video->format, &options);
    av_dict_free(&options);
    if (result >= 0) avio_flush(video->format->pb);
    if (result >= 0 && video->format->pb->error < 0) result = video->format->pb->error;
    if (result < 0) {
      fail(*video, error, errorSize, "", result);
    } else {
      video->headerWritten = true;
    }
    ready = video->headerWritten;
  }
  if (!ready) {
    release(video);
    if (created) unlink(request.path);
    return nullptr;
  }
  return video;
}

// `count` values each written `Scale` times: a whole-number factor known
// when compiled, so the copies are plain stores.
template <int Scale, typename T>
void widen(const T* in, int count, T* out) {
  for (int x = 0; x < count; ++x) {
    for (int k = 0; k < Scale; ++k) out[Scale * x + k] = in[x];
  }
}
template <typename T>
void widenBy(int scale, const T* in, int count, T* out) {
  switch (scale) {
    case 1:
      std::memcpy(out, in, sizeof(T) * static_cast<std::size_t>(count));
      break;
    case 2:
      widen<2>(in, count, out);
      break;
    case 3:
      widen<3>(in, count, out);
      break;
    default:
      widen<4>(in, count, out);
      break;
  }
}

// The RGB frame scaled into the BGR0 picture.
void scaleRgb(const VideoEncoder& video, const uint32_t* pixels, AVFrame* picture) {
  const int scale = video.scale;
  const std::size_t stride = static_cast<std::size_t>(picture->linesize[0]);
  const std::size_t rowBytes = sizeof(uint32_t) * static_cast<std::size_t>(video.width) * scale;
  for (int y = 0; y < video.height; ++y) {
    const uint32_t* in = pixels + static_cast<std::size_t>(y) * video.width;
    uint8_t* first = picture->data[0] + static_cast<std::size_t>(y) * scale * stride;
    widenBy(scale, in, video.width, reinterpret_cast<uint32_t*>(first));
    for (int k = 1; k < scale; ++k) std::memcpy(first + k * stride, first, rowBytes);
  }
}

uint8_t rounded(double value) {
  return static_cast<uint8_t>(std::lround(value));
}

Yuv yuvOf(uint32_t rgb) {
  const double r = ((rgb >> 16) & 255) / 255.0, g = ((rgb >> 8) & 255) / 255.0,
               b = (rgb & 255) / 255.0;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return Yuv{rounded(16 + 219 * y), rounded(128 + 224 * (b - y) / 1.8556),
             rounded(128 + 224 * (r - y) / 1.5748)};
}

// The RGB frame scaled into the yuv420p picture. With an even scale each
// chroma sample covers one pixel of the frame, so the colours stay exact;
// with an odd one it is the mean of the four pixels it covers.
void scaleYuv(VideoEncoder& video, const uint32_t* pixels, AVFrame* picture) {
  const int scale = video.scale, width = video.width, height = video.height;
  ColourCache& cache = *video.colours;
  uint8_t* const* planes = video.planes;
  uint32_t last = 0x01000000;  // no colour
  Yuv lastYuv{};
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
    const uint32_t rgb = pixels[i] & 0xFFFFFF;
    if (rgb != last) {
      const uint32_t slot = (rgb * 0x9E3779B1u) >> 24;
      if (cache.key[slot] != rgb) {
        cache.key[slot] = rgb;
        cache.value[slot] = yuvOf(rgb);
      }
      last = rgb;
      lastYuv = cache.value[slot];
    }
    planes[0][i] = lastYuv.y;
    planes[1][i] = lastYuv.u;
    planes[2][i] = lastYuv.v;
  }
  const std::size_t lumaStride = static_cast<std::size_t>(picture->linesize[0]);
  const std::size_t lumaRow = static_cast<std::size_t>(width) * scale;
  for (int y = 0; y < height; ++y) {
    uint8_t* first = picture->data[0] + static_cast<std::size_t>(y) * scale * lumaStride;
    widenBy(scale, planes[0] + static_cast<std::size_t>(y) * width, width, first);
    for (int k = 1; k < scale; ++k) std::memcpy(first + k * lumaStride, first, lumaRow);
  }
  for (int plane = 1; plane <= 2; ++plane) {
    const uint8_t* in = planes[plane];
    const std::size_t stride = static_cast<std::size_t>(picture->linesize[plane]);
    if (scale % 2 == 0) {
      const int half = scale / 2;
      for (int y = 0; y < height; ++y) {
        uint8_t* first = picture->data[plane] + static_cast<std::size_t>(y) * half * stride;
        widenBy(half, in + static_cast<std::size_t>(y) * width, width, first);
        for (int k = 1; k < half; ++k) {
          std::memcpy(first + k * stride, first, static_cast<std::size_t>(width) * half);
        }
      }
      continue;
    }
    const int chromaWidth = (width * scale + 1) / 2, chromaHeight = (height * scale + 1) / 2;
    const int lastX = width * scale - 1, lastY = height * scale - 1;
    for (int cy = 0; cy < chromaHeight; ++cy) {
      uint8_t* out = picture->data[plane] + static_cast<std::size_t>(cy) * stride;
      const uint8_t* top = in + static_cast<std::size_t>(2 * cy / scale) * width;
      const uint8_t* bottom =
          in + static_cast<std::size_t>(std::min(2 * cy + 1, lastY) / scale) * width;
      for (int cx = 0; cx < chromaWidth; ++cx) {
        const int left = 2 * cx / scale, right = std::min(2 * cx + 1, lastX) / scale;
        out[cx] =
            static_cast<uint8_t>((top[left] + top[right] + bottom[left] + bottom[right] + 2) / 4);
      }
    }
  }
}

bool videoWriteFrame(VideoEncoder* video, const uint32_t* pixels, char* error,
                     std::size_t errorSize) {
  if (video->failure[0] != '\0') return fail(*video, error, errorSize, "", 0);
  AVFrame* picture = video->picture;
  int result = av_frame_make_writable(picture);
  if (result < 0) return fail(*video, error, errorSize, "cannot encode", result);
  if (video->planes[0] != nullptr) {
    scaleYuv(*video, pixels, picture);
  } else {
    scaleRgb(*video, pixels, picture);
  }
  picture->pts = video->framesWritten++;
  return encode(*video, video->videoCodec, video->videoStream, picture, error, errorSize);
}

bool videoWriteAudio(VideoEncoder* video, const float* samples, std::size_t frames, char* error,
                     std::size_t errorSize) {
  if (video->failure[0] != '\0') return fail(*video, error, errorSize, "", 0);
  if (video->resampler == nullptr) return gatherSound(*video, samples, frames, error, errorSize);
  while (frames > 0) {
    const int take = frames < kAudioChunk ? static_cast<int>(frames) : kAudioChunk;
    if (!resample(*video, samples, take, error, errorSize)) return false;
    samples += 2 * take;
    frames -= static_cast<std::size_t>(take);
  }
  return true;
}

bool videoClose(VideoEncoder* video, char* error, std::size_t errorSize) {
  if (video == nullptr) return true;
  if (video->failure[0] == '\0') {
    // No container plays a track without a packet: a file closed before its
    // first frame gets a black one, and one without sound a frame of silence.
    bool flushed = true;
    if (video->framesWritten == 0) {
      void* black = av_mallocz(sizeof(uint32_t) * static_cast<std::size_t>(video->width) *
                               static_cast<std::size_t>(video->height));
      flushed = black != nullptr
                    ? videoWriteFrame(video, static_cast<uint32_t*>(black), error, errorSize)
                    : fail(*video, error, errorSize, "", AVERROR(ENOMEM));
      av_free(black);
    }
    // What the resampler and the last audio frame hold, then both encoders'
    // delayed packets.
    flushed =
        flushed && (video->resampler == nullptr || resample(*video, nullptr, 0, error, errorSize));
    if (flushed && video->samplesSent == 0 && video->soundFilled == 0) {
      av_samples_set_silence(video->sound->data, 0, video->sound->nb_samples, 2,
                             video->audioCodec->sample_fmt);
      video->soundFilled = video->sound->nb_samples;
    }
    flushed = flushed && (video->soundFilled == 0 || sendSound(*video, error, errorSize));
    flushed = flushed &&
              encode(*video, video->audioCodec, video->audioStream, nullptr, error, errorSize) &&
              encode(*video, video->videoCodec, video->videoStream, nullptr, error, errorSize);
    (void)flushed;
  }
  // The trailer even after a failure: a file cut short by a full disk or a
  // failed encoder is still finished as far as it goes.
  int result = av_write_trailer(video->format);
  if (result >= 0 && video->format->pb->error < 0) result = video->format->pb->error;
  if (result < 0) fail(*video, error, errorSize, "", result);
  result = avio_closep(&video->format->pb);
  if (result < 0) fail(*video, error, errorSize, "", result);
  const bool written = video->failure[0] == '\0';
  if (!written) formatLine(error, errorSize, "%s", video->failure);
  release(video);
  return written;
}

constexpr VideoModule kModule{videoOpen, videoWriteFrame, videoWriteAudio, videoClose};

}  // namespace
}  // namespace machine::detail

extern "C" __attribute__((visibility("default"))) const machine::detail::VideoModule*
pc98playVideoModule() {
  return &machine::detail::kModule;
}
