// The video encoder, read back by FFmpeg's own programs: the lossless file
// frame for frame and sample for sample, the lossy ones by their codecs,
// rate, length and closeness to the input, files closed at any point, and
// the one line of each failure.
#include "host/renders/video/encoder.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/player.h"
#include "support/smf.h"

namespace {

using machine::detail::VideoEncoder;
using machine::detail::VideoRequest;
using testsupport::TempDir;

constexpr int kWidth = 640;
constexpr int kHeight = 400;
constexpr int kRate = 44100;
constexpr int kSamplesPerFrame = kRate / 60;

const machine::detail::VideoModule& video() {
  return *pc98playVideoModule();
}

bool haveFfmpeg() {
  return std::system("ffmpeg -version >/dev/null 2>&1") == 0 &&
         std::system("ffprobe -version >/dev/null 2>&1") == 0;
}
#define SKIP_WITHOUT_FFMPEG() \
  if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed"

struct Output {
  std::string out;
  int status;
};

// A command's standard output and exit status (standard error goes to the
// test's log).
Output run(const std::string& command) {
  std::FILE* pipe = popen(command.c_str(), "r");
  Output result{"", -1};
  if (pipe == nullptr) return result;
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, got);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The sixteen colours of an analog palette: four bits a component.
uint32_t paletteColour(int index) {
  static const uint8_t levels[16][3] = {{0, 0, 0},  {0, 0, 10},  {10, 0, 0},  {10, 0, 10},
                                        {0, 10, 0}, {0, 10, 10}, {10, 10, 0}, {10, 10, 10},
                                        {5, 5, 5},  {0, 0, 15},  {15, 0, 0},  {15, 0, 15},
                                        {0, 15, 0}, {0, 15, 15}, {15, 15, 0}, {15, 15, 15}};
  const uint8_t* c = levels[index & 15];
  return (uint32_t{c[0]} * 17u << 16) | (uint32_t{c[1]} * 17u << 8) | uint32_t{c[2]} * 17u;
}

// A screen of the kind the player shows, different in every frame: blocks of
// colour, one row of them changing colour; diamonds about a moving centre;
// one-pixel lines.
std::vector<uint32_t> screen(int frame) {
  std::vector<uint32_t> pixels(static_cast<std::size_t>(kWidth) * kHeight);
  const int cx = 320 + (frame * 7) % 200 - 100;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      int index;
      if (y < kHeight / 2) {
        index = (x / 8 + (y / 8) * 3 + (y / 8 == frame % 25 ? frame : 0)) % 16;
      } else {
        index = ((std::abs(x - cx) + std::abs(y - 300)) / 6 + frame) % 16;
      }
      if ((x + 2 * y + frame * 5) % 97 == 0) index = 15;
      pixels[static_cast<std::size_t>(y) * kWidth + x] = paletteColour(index);
    }
  }
  return pixels;
}

// Stereo sound: a sine on each side with clicks of one sample, a few of
// them beyond full scale (the encoder clips them).
std::vector<float> sound(std::size_t frames) {
  std::vector<float> samples(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    samples[2 * i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 441.0 * t));
    samples[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * M_PI * 660.0 * t + 1.0));
    if (i % 4410 == 100) samples[2 * i] = 0.891f;
    if (i % 4410 == 200) samples[2 * i + 1] = -0.891f;
    if (i % 9000 == 300) samples[2 * i] = 1.5f;
  }
  return samples;
}

struct Written {
  std::vector<std::vector<uint32_t>> frames;
  std::vector<float> samples;
};

// Writes `frames` screens and `audioFrames` of sound, the sound in uneven
// pieces between the frames, then closes the file.
Written writeFile(const std::string& path, int scale, int frames, std::size_t audioFrames) {
  Written written;
  written.samples = sound(audioFrames);
  char error[512] = "";
  VideoEncoder* encoder = video().open(
      VideoRequest{path.c_str(), kWidth, kHeight, scale, kRate, 1, "a test"}, error, sizeof error);
  EXPECT_NE(encoder, nullptr) << error;
  if (encoder == nullptr) return written;
  const std::size_t pieces[] = {1, kSamplesPerFrame, 5000, 3, 2 * kSamplesPerFrame - 4};
  std::size_t sent = 0;
  for (int n = 0; n < frames || sent < audioFrames; ++n) {
    if (n < frames) {
      written.frames.push_back(screen(n));
      EXPECT_TRUE(video().writeFrame(encoder, written.frames.back().data(), error, sizeof error))
          << error;
    }
    std::size_t piece = pieces[n % 5];
    if (n + 1 >= frames || piece > audioFrames - sent) piece = audioFrames - sent;
    EXPECT_TRUE(
        video().writeAudio(encoder, written.samples.data() + 2 * sent, piece, error, sizeof error))
        << error;
    sent += piece;
  }
  EXPECT_TRUE(video().close(encoder, error, sizeof error)) << error;
  return written;
}

// What ffprobe says of the file, one "key=value" a line.
std::string probe(const std::string& path, const std::string& entries) {
  return run("ffprobe -v error -show_entries " + entries + " -of default=nw=1 '" + path + "'").out;
}

std::vector<double> videoPacketTimes(const std::string& path) {
  const std::string text =
      run("ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 '" + path +
          "'")
          .out;
  std::vector<double> times;
  for (const char* p = text.c_str(); *p != '\0';) {
    char* end = nullptr;
    times.push_back(std::strtod(p, &end));
    if (end == p) break;
    p = end;
    while (*p == '\n' || *p == ',') ++p;
  }
  std::sort(times.begin(), times.end());
  return times;
}

// Every frame the file holds as ffmpeg decodes it, in RGB. Passed through
// as they come: at a constant rate ffmpeg would fill the 6.5 ms that Opus
// sound starts before the first frame with a copy of it (its own .webm
// files get the same).
std::string decodedFrames(const std::string& path) {
  return run("ffmpeg -v error -i '" + path +
             "' -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -")
      .out;
}

uint32_t decodedPixel(const std::string& frames, std::size_t frameBytes, std::size_t n, int width,
                      int x, int y) {
  const auto* p = reinterpret_cast<const uint8_t*>(frames.data()) + frameBytes * n +
                  3 * (static_cast<std::size_t>(y) * width + x);
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

// The peak signal-to-noise ratio of decoded frame `n` against the screen it
// was made from, scaled.
double psnr(const std::string& frames, std::size_t n, const std::vector<uint32_t>& screen,
            int scale) {
  const int width = kWidth * scale;
  const std::size_t frameBytes = 3 * static_cast<std::size_t>(width) * kHeight * scale;
  double squares = 0;
  for (int y = 0; y < kHeight * scale; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t want = screen[static_cast<std::size_t>(y / scale) * kWidth + x / scale];
      const uint32_t got = decodedPixel(frames, frameBytes, n, width, x, y);
      for (int shift : {0, 8, 16}) {
        const double d = static_cast<double>((want >> shift) & 255) - ((got >> shift) & 255);
        squares += d * d;
      }
    }
  }
  const double mean = squares / (3.0 * width * kHeight * scale);
  return mean == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mean);
}

struct Closeness {
  double leastPsnr = 0;         // of any frame
  int medianColourError = 255;  // the largest of the three, amid the blocks
};

// How near the decoded frames come to the screens: the PSNR of each, and
// the colours themselves away from the edges the codecs blur (the middle
// of each block of the upper half, in every frame). Nothing when the frames
// are not all there.
Closeness closenessOf(const std::string& frames, const std::vector<std::vector<uint32_t>>& screens,
                      int scale) {
  Closeness closeness;
  const int width = kWidth * scale;
  const std::size_t frameBytes = 3u * width * kHeight * scale;
  EXPECT_EQ(frames.size(), frameBytes * screens.size());
  if (frames.size() != frameBytes * screens.size()) return closeness;
  closeness.leastPsnr = 99.0;
  std::vector<int> errors;
  for (std::size_t n = 0; n < screens.size(); ++n) {
    closeness.leastPsnr = std::min(closeness.leastPsnr, psnr(frames, n, screens[n], scale));
    for (int y = 4; y < kHeight / 2; y += 8) {
      for (int x = 4; x < kWidth; x += 8) {
        const uint32_t want = screens[n][static_cast<std::size_t>(y) * kWidth + x];
        const uint32_t got = decodedPixel(frames, frameBytes, n, width, x * scale + scale / 2,
                                          y * scale + scale / 2);
        int worst = 0;
        for (int shift : {0, 8, 16}) {
          worst = std::max(worst, std::abs(static_cast<int>((want >> shift) & 255) -
                                           static_cast<int>((got >> shift) & 255)));
        }
        errors.push_back(worst);
      }
    }
  }
  std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
  closeness.medianColourError = errors[errors.size() / 2];
  return closeness;
}

// --- the lossless file

TEST(VideoEncoder, MatroskaHoldsEveryPixelAndSampleAtEachScale) {
  SKIP_WITHOUT_FFMPEG();
  const struct {
    int scale;
    int frames;
  } cases[] = {{1, 30}, {2, 30}, {3, 6}, {4, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE("scale " + std::to_string(c.scale));
    TempDir dir;
    const std::string path = dir.file("exact.mkv");
    const std::size_t audioFrames = static_cast<std::size_t>(c.frames) * kSamplesPerFrame + 9000;
    const Written written = writeFile(path, c.scale, c.frames, audioFrames);

    const std::string streams =
        probe(path, "stream=codec_name,pix_fmt,width,height,r_frame_rate,sample_rate,channels");
    const int width = kWidth * c.scale, height = kHeight * c.scale;
    for (const std::string& want :
         {std::string("codec_name=ffv1"), std::string("pix_fmt=bgr0"),
          "width=" + std::to_string(width), "height=" + std::to_string(height),
          std::string("r_frame_rate=60/1"), std::string("codec_name=flac"),
          std::string("sample_rate=44100"), std::string("channels=2")}) {
      EXPECT_NE(streams.find(want + "\n"), std::string::npos) << want << " in\n" << streams;
    }

    const std::string frames = decodedFrames(path);
    const std::size_t frameBytes = 3 * static_cast<std::size_t>(width) * height;
    ASSERT_EQ(frames.size(), frameBytes * c.frames);
    for (int n = 0; n < c.frames; ++n) {
      int wrong = 0;
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const uint32_t want =
              written.frames[n][static_cast<std::size_t>(y / c.scale) * kWidth + x / c.scale];
          const uint32_t got = decodedPixel(frames, frameBytes, n, width, x, y);
          if (got != want && wrong++ == 0) {
            ADD_FAILURE() << "frame " << n << " at " << x << "," << y << ": " << std::hex << got
                          << " for " << want;
          }
        }
      }
      EXPECT_EQ(wrong, 0) << "frame " << n;
    }

    const std::string pcm =
        run("ffmpeg -v error -i '" + path + "' -map 0:a -f s16le -acodec pcm_s16le -").out;
    ASSERT_EQ(pcm.size(), written.samples.size() * 2);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < written.samples.size(); ++i) {
      int16_t got;
      std::memcpy(&got, pcm.data() + 2 * i, 2);
      const int16_t want = machine::detail::videoSample(written.samples[i]);
      if (got != want && wrong++ == 0) {
        ADD_FAILURE() << "sample " << i / 2 << " channel " << i % 2 << ": " << got << " for "
                      << want;
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(VideoEncoder, SamplesAreQuantisedToSixteenBitsByRounding) {
  const struct {
    float value;
    int16_t sample;
  } cases[] = {{0.0f, 0},          {1.0f, 32767},      {-1.0f, -32767},      {1.5f, 32767},
               {-7.0f, -32767},    {0.5f, 16384},      {-0.5f, -16384},      {1.0f / 32767, 1},
               {0.49f / 32767, 0}, {0.51f / 32767, 1}, {-0.51f / 32767, -1}, {NAN, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(machine::detail::videoSample(c.value), c.sample) << c.value;
  }
  // The lossy files take floats, clipped the same way.
  const float levels[][2] = {{0.25f, 0.25f}, {-1.0f, -1.0f}, {2.0f, 1.0f},
                             {-3.0f, -1.0f}, {NAN, 0.0f},    {INFINITY, 1.0f}};
  for (const auto& level : levels) {
    EXPECT_EQ(machine::detail::videoLevel(level[0]), level[1]) << level[0];
  }
}

// --- every container

struct ContainerCase {
  const char* name;
  const char* videoCodec;
  const char* pixelFormat;
  const char* audioCodec;
  const char* sampleRate;
  double timeTolerance;  // of a frame's time against n / 60 s, as the container stores it
  double leastPsnr;      // of every decoded frame
};

const ContainerCase kContainers[] = {
    {"a.mkv", "ffv1", "bgr0", "flac", "44100", 0.0005, 99.0},
    {"a.mp4", "h264", "yuv420p", "aac", "44100", 1e-6, 24.0},
    {"a.webm", "vp9", "yuv420p", "opus", "48000", 0.0005, 24.0},
};

TEST(VideoEncoder, EachContainerHasItsCodecsRateLengthAndPicture) {
  SKIP_WITHOUT_FFMPEG();
  constexpr int kFrames = 60;
  for (const ContainerCase& c : kContainers) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file(c.name);
    const Written written = writeFile(path, 2, kFrames, kFrames * kSamplesPerFrame);

    const std::string streams =
        probe(path, "stream=codec_name,pix_fmt,r_frame_rate,avg_frame_rate,sample_rate");
    for (const std::string& want :
         {"codec_name=" + std::string(c.videoCodec), "pix_fmt=" + std::string(c.pixelFormat),
          std::string("r_frame_rate=60/1"), "codec_name=" + std::string(c.audioCodec),
          "sample_rate=" + std::string(c.sampleRate)}) {
      EXPECT_NE(streams.find(want + "\n"), std::string::npos) << want << " in\n" << streams;
    }
    const double duration =
        std::atof(run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'")
                      .out.c_str());
    EXPECT_NEAR(duration, 1.0, 0.03);

    const std::vector<double> times = videoPacketTimes(path);
    ASSERT_EQ(times.size(), static_cast<std::size_t>(kFrames));
    for (int n = 0; n < kFrames; ++n) EXPECT_NEAR(times[n], n / 60.0, c.timeTolerance) << n;

    const Closeness closeness = closenessOf(decodedFrames(path), written.frames, 2);
    EXPECT_GE(closeness.leastPsnr, c.leastPsnr);
    EXPECT_LE(closeness.medianColourError, 3);

    // The sound back at the input's rate: as long as what went in (ffmpeg
    // keeps the padding of the last AAC frame), and as loud.
    const std::string pcm =
        run("ffmpeg -v error -i '" + path + "' -map 0:a -ar 44100 -f f32le -acodec pcm_f32le -")
            .out;
    const std::size_t got = pcm.size() / 8;
    EXPECT_NEAR(static_cast<double>(got), kFrames * kSamplesPerFrame, 1024.0);
    double inEnergy = 0, outEnergy = 0;
    for (std::size_t i = 0; i < written.samples.size() && i < 2 * got; ++i) {
      float value;
      std::memcpy(&value, pcm.data() + 4 * i, 4);
      inEnergy += written.samples[i] * written.samples[i];
      outEnergy += value * value;
    }
    EXPECT_NEAR(10 * std::log10(outEnergy / inEnergy), 0.0, 0.5);
  }
}

// The sound keeps time with the picture: a click at 0.5 s, decoded onto the
// file's own timeline (its timestamps kept, and each sample placed at its
// timestamp by ffmpeg's resampler), is heard at 0.5 s, the time of frame 30,
// whatever delay the codec adds.
TEST(VideoEncoder, SoundKeepsTimeWithThePicture) {
  SKIP_WITHOUT_FFMPEG();
  for (const ContainerCase& c : kContainers) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file(c.name);
    char error[512] = "";
    VideoEncoder* encoder =
        video().open(VideoRequest{path.c_str(), kWidth, kHeight, 1, kRate, 1}, error, sizeof error);
    ASSERT_NE(encoder, nullptr) << error;
    std::vector<float> samples(2 * kSamplesPerFrame);
    for (int n = 0; n < 60; ++n) {
      const std::vector<uint32_t> pixels = screen(n);
      EXPECT_TRUE(video().writeFrame(encoder, pixels.data(), error, sizeof error)) << error;
      std::fill(samples.begin(), samples.end(), 0.0f);
      if (n == 30) samples[0] = samples[1] = 0.9f;
      EXPECT_TRUE(
          video().writeAudio(encoder, samples.data(), kSamplesPerFrame, error, sizeof error))
          << error;
    }
    EXPECT_TRUE(video().close(encoder, error, sizeof error)) << error;
    const std::string pcm = run("ffmpeg -v error -copyts -i '" + path +
                                "' -map 0:a -af aresample=async=1:first_pts=0 -ar 44100 "
                                "-ac 1 -f f32le -acodec pcm_f32le -")
                                .out;
    std::size_t loudest = 0;
    float peak = 0;
    for (std::size_t i = 0; i < pcm.size() / 4; ++i) {
      float value;
      std::memcpy(&value, pcm.data() + 4 * i, 4);
      if (std::fabs(value) > peak) peak = std::fabs(value), loudest = i;
    }
    EXPECT_NEAR(static_cast<double>(loudest) / kRate, 0.5, 0.001) << "peak " << peak;
  }
}

// The picture of the lossy files at the other scales: an odd one mixes the
// colours of the pixels that share a chroma sample, an even one does not.
TEST(VideoEncoder, LossyPictureAtEachScale) {
  SKIP_WITHOUT_FFMPEG();
  for (const char* name : {"a.mp4", "a.webm"}) {
    for (int scale : {1, 3, 4}) {
      SCOPED_TRACE(std::string(name) + " at scale " + std::to_string(scale));
      TempDir dir;
      const std::string path = dir.file(name);
      const Written written = writeFile(path, scale, 8, 8 * kSamplesPerFrame);
      const Closeness closeness = closenessOf(decodedFrames(path), written.frames, scale);
      // Below the even scales' bound where one chroma sample spans the
      // one-pixel lines and the edges of blocks.
      EXPECT_GE(closeness.leastPsnr, scale == 1 ? 17.0 : scale == 3 ? 21.0 : 24.0);
      EXPECT_LE(closeness.medianColourError, 3);
    }
  }
}

// A render stopped early closes the file where it stands: every frame given
// is in it, and FFmpeg reads it to the end without a complaint, even with
// no frame or no sound given at all.
TEST(VideoEncoder, FileClosedAtAnyPointIsPlayable) {
  SKIP_WITHOUT_FFMPEG();
  const struct {
    int frames;
    std::size_t audioFrames;
  } stops[] = {{10, 7 * kSamplesPerFrame}, {10, 0}, {0, 1000}, {1, 1}, {0, 0}};
  for (const ContainerCase& c : kContainers) {
    for (const auto& stop : stops) {
      SCOPED_TRACE(std::string(c.name) + ": " + std::to_string(stop.frames) + " frames, " +
                   std::to_string(stop.audioFrames) + " samples");
      TempDir dir;
      const std::string path = dir.file(c.name);
      writeFile(path, 1, stop.frames, stop.audioFrames);
      const Output probed =
          run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path + "' 2>&1");
      EXPECT_EQ(probed.status, 0) << probed.out;
      EXPECT_EQ(probed.out, std::string(c.videoCodec) + "\n" + c.audioCodec + "\n");
      const Output decoded = run("ffmpeg -v error -i '" + path + "' -f null - 2>&1");
      EXPECT_EQ(decoded.status, 0);
      EXPECT_EQ(decoded.out, "");
      // One black frame stands in for none.
      EXPECT_EQ(decodedFrames(path).size(), 3u * kWidth * kHeight * std::max(stop.frames, 1));
    }
  }
}

// A name is a file's name, never a protocol or an option, whatever it holds;
// the extension is read in either case. The title goes into the file.
TEST(VideoEncoder, AnyNameIsAFileInTheCurrentFolder) {
  SKIP_WITHOUT_FFMPEG();
  TempDir dir;
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  for (const char* name : {"pipe:1.mkv", "http:x.mp4", "-i.webm", "a song, take 2.MKV"}) {
    SCOPED_TRACE(name);
    writeFile(name, 1, 2, 100);
    EXPECT_EQ(access(name, R_OK), 0);
    const std::string tags = probe(dir.file(name), "format_tags=title");
    EXPECT_EQ(tags, "TAG:title=a test\n");
  }
  ASSERT_EQ(chdir(previous), 0);
}

// --- on every core

// The threads of this process.
int threadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

// The raw packet of the first video frame, as the file holds it.
std::string firstVideoPacket(const std::string& path) {
  return run("ffmpeg -v error -i '" + path + "' -map 0:v -c copy -frames:v 1 -f data -").out;
}

// The slices of an FFV1 frame, walked from its end as a decoder does: each
// ends in its length (24 bits) and, with CRCs on, a status byte and a CRC
// of 32 bits. -1 when the lengths do not lead back to the frame's start.
int ffv1Slices(const std::string& packet) {
  constexpr std::size_t kTrailer = 3 + 5;
  std::size_t end = packet.size();
  int slices = 0;
  while (end > 0) {
    if (end < kTrailer) return -1;
    const auto* p = reinterpret_cast<const uint8_t*>(packet.data()) + end - kTrailer;
    const std::size_t length = (std::size_t{p[0]} << 16 | std::size_t{p[1]} << 8 | p[2]) + kTrailer;
    if (length > end) return -1;
    end -= length;
    ++slices;
  }
  return slices;
}

// x264's own record of its settings in the stream: "threads=N".
int x264Threads(const std::string& path) {
  const std::string packet = firstVideoPacket(path);
  const std::size_t at = packet.find(" threads=");
  return at == std::string::npos ? -1 : std::atoi(packet.c_str() + at + 9);
}

int cores() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// FFV1 cuts every picture into 24 slices, whatever the scale, so that its
// threads share each frame; the slices do not depend on the thread count.
TEST(VideoEncoder, MatroskaPictureIsCutInSlices) {
  SKIP_WITHOUT_FFMPEG();
  for (int scale = 1; scale <= machine::detail::kVideoMaxScale; ++scale) {
    for (int threads : {0, 1}) {
      SCOPED_TRACE("scale " + std::to_string(scale) + ", threads " + std::to_string(threads));
      TempDir dir;
      const std::string path = dir.file("sliced.mkv");
      char error[512] = "";
      VideoEncoder* encoder = video().open(
          VideoRequest{path.c_str(), kWidth, kHeight, scale, kRate, threads}, error, sizeof error);
      ASSERT_NE(encoder, nullptr) << error;
      const std::vector<uint32_t> pixels = screen(3);
      EXPECT_TRUE(video().writeFrame(encoder, pixels.data(), error, sizeof error)) << error;
      EXPECT_TRUE(video().close(encoder, error, sizeof error)) << error;
      EXPECT_EQ(ffv1Slices(firstVideoPacket(path)), 24);
    }
  }
}

// On every core the codecs have threads of their own by the time the file
// holds a second (VP9 keeps its first frames back before it starts them),
// and the close ends every one of them.
TEST(VideoEncoder, ThreadsOnEveryCoreEndWithTheFile) {
  SKIP_WITHOUT_FFMPEG();
  if (cores() < 2) GTEST_SKIP() << "one core";
  for (const ContainerCase& c : kContainers) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file(c.name);
    const int before = threadCount();
    char error[512] = "";
    VideoEncoder* encoder =
        video().open(VideoRequest{path.c_str(), kWidth, kHeight, 2, kRate, 0}, error, sizeof error);
    ASSERT_NE(encoder, nullptr) << error;
    const std::vector<float> samples = sound(kSamplesPerFrame);
    for (int n = 0; n < 60; ++n) {
      const std::vector<uint32_t> pixels = screen(n);
      EXPECT_TRUE(video().writeFrame(encoder, pixels.data(), error, sizeof error)) << error;
      EXPECT_TRUE(
          video().writeAudio(encoder, samples.data(), kSamplesPerFrame, error, sizeof error));
    }
    EXPECT_GT(threadCount(), before);
    EXPECT_TRUE(video().close(encoder, error, sizeof error)) << error;
    EXPECT_EQ(threadCount(), before);
    EXPECT_EQ(decodedFrames(path).size(), 3u * 4 * kWidth * kHeight * 60);
  }
}

// The player's renders use every core: x264 on its frame threads (as many
// as the cores, at most 8), FFV1 in its slices.
TEST(VideoEncoder, PlayerRendersOnEveryCore) {
  SKIP_WITHOUT_FFMPEG();
  TempDir dir;
  testsupport::TrackBuilder track;
  track.event(0, {0x90, 60, 100}).event(480, {0x80, 60, 0});
  dir.write("song.mid", testsupport::song(0, 480, {track.end()}));
  for (const char* name : {"out.mp4", "out.mkv"}) {
    SCOPED_TRACE(name);
    const testsupport::RunResult result =
        testsupport::runPlayer({"-o", std::string("video:") + name, "song.mid"},
                               {"PC98PLAY_CLOCK=virtual", "PC98PLAY_DISPLAY=none"}, "", dir.path);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    if (std::strcmp(name, "out.mp4") == 0) {
      EXPECT_EQ(x264Threads(dir.file(name)), std::min(cores(), 8));
    } else {
      EXPECT_EQ(ffv1Slices(firstVideoPacket(dir.file(name))), 24);
    }
  }
}

// --- failures

TEST(VideoEncoder, OpenFailuresAreOneLineAndLeaveNoFile) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("folder.mkv").c_str(), 0700), 0);
  const std::string missing = dir.file("no/such/a.mkv");
  const struct {
    std::string path;
    int scale;
    std::string line;
  } cases[] = {
      {missing, 2, "pc98play: cannot open video file '" + missing + "': No such file or directory"},
      {dir.file("folder.mkv"), 2,
       "pc98play: cannot open video file '" + dir.file("folder.mkv") + "': Is a directory"},
      {dir.file("a.avi"), 2,
       "pc98play: video file '" + dir.file("a.avi") +
           "': the name must end in .mkv, .mp4 or .webm"},
      {dir.file("mkv"), 2,
       "pc98play: video file '" + dir.file("mkv") + "': the name must end in .mkv, .mp4 or .webm"},
      {dir.file("a.mp4"), 0,
       "pc98play: video file '" + dir.file("a.mp4") + "': cannot scale 640x400 by 0 (use 1 to 4)"},
      {dir.file(std::string(5000, 'x') + ".mkv"), 2,
       "pc98play: video file '" + dir.file(std::string(5000, 'x')).substr(0, 64) +
           "...': the name is too long"},
      {dir.file("a.webm"), 5,
       "pc98play: video file '" + dir.file("a.webm") + "': cannot scale 640x400 by 5 (use 1 to 4)"},
  };
  for (const auto& c : cases) {
    char error[512] = "";
    VideoEncoder* encoder = video().open(
        VideoRequest{c.path.c_str(), kWidth, kHeight, c.scale, kRate, 1}, error, sizeof error);
    EXPECT_EQ(encoder, nullptr) << c.path;
    EXPECT_EQ(std::string(error), c.line);
    video().close(encoder, error, sizeof error);
  }
  const Output left = run("find '" + dir.path + "' -type f");
  EXPECT_EQ(left.out, "");
}

// A device that takes no more: /dev/full under the file's name fails the
// header's write with ENOSPC, as a disk full from the start does; nothing is
// left under the name.
TEST(VideoEncoder, FullDiskAtTheStartIsOneLine) {
  for (const ContainerCase& c : kContainers) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file(c.name);
    ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
    char error[512] = "";
    VideoEncoder* encoder =
        video().open(VideoRequest{path.c_str(), kWidth, kHeight, 2, kRate, 1}, error, sizeof error);
    EXPECT_EQ(encoder, nullptr);
    EXPECT_EQ(std::string(error), "pc98play: video file '" + path + "': No space left on device");
    video().close(encoder, error, sizeof error);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
  }
}

// A file that can grow no more in the middle of a render (a child process
// whose files may not pass 256 kB, the limit ignored as a signal): the write
// that meets it fails with one line, the writes after it take nothing and
// fail with the same line, and so does the close. A Matroska file cut short
// so still opens.
TEST(VideoEncoder, WriteFailureInTheMiddleIsOneLine) {
  SKIP_WITHOUT_FFMPEG();
  for (const ContainerCase& c : kContainers) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file(c.name);
    int lines[2];
    ASSERT_EQ(pipe(lines), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(lines[0]);
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{256 << 10, 256 << 10};
      setrlimit(RLIMIT_FSIZE, &limit);
      std::string report;
      char error[512] = "";
      VideoEncoder* encoder = video().open(VideoRequest{path.c_str(), kWidth, kHeight, 2, kRate, 1},
                                           error, sizeof error);
      report += std::string(encoder != nullptr ? "opened" : error) + "\n";
      const std::vector<float> samples = sound(kSamplesPerFrame);
      int n = 0;
      bool written = encoder != nullptr;
      for (; n < 600 && written; ++n) {
        const std::vector<uint32_t> pixels = screen(n);
        written =
            video().writeFrame(encoder, pixels.data(), error, sizeof error) &&
            video().writeAudio(encoder, samples.data(), kSamplesPerFrame, error, sizeof error);
      }
      report += std::string(written ? "no failure" : error) + "\n";
      const std::vector<uint32_t> pixels = screen(0);
      error[0] = '\0';
      report +=
          std::string(video().writeFrame(encoder, pixels.data(), error, sizeof error) ? "taken"
                                                                                      : error) +
          "\n";
      error[0] = '\0';
      report += std::string(video().close(encoder, error, sizeof error) ? "closed" : error) + "\n";
      report += n > 1 ? "after frames\n" : "at once\n";
      const bool sent =
          write(lines[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
      _exit(sent ? 0 : 1);
    }
    close(lines[1]);
    std::string report;
    char buffer[1024];
    ssize_t got;
    while ((got = read(lines[0], buffer, sizeof buffer)) > 0) report.append(buffer, got);
    close(lines[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string line = "pc98play: video file '" + path + "': File too large";
    EXPECT_EQ(report, "opened\n" + line + "\n" + line + "\n" + line + "\nafter frames\n");
    if (std::string(c.name) == "a.mkv") {
      EXPECT_EQ(run("ffprobe -v quiet '" + path + "'").status, 0);
    }
  }
}

// --- the module

TEST(VideoEncoder, ModuleHoldsTheEncoderAndThePlayerDoesNotLinkFfmpeg) {
  std::string build = PC98_BINARY;
  build.erase(build.rfind('/'));
  const std::string module = build + "/pc98play-video.so";
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  using Entry = const machine::detail::VideoModule* (*)();
  const auto entry = reinterpret_cast<Entry>(dlsym(handle, "pc98playVideoModule"));
  ASSERT_NE(entry, nullptr);
  const machine::detail::VideoModule* table = entry();
  EXPECT_TRUE(table->open && table->writeFrame && table->writeAudio && table->close);
  dlclose(handle);
  const std::string needs = run("ldd '" + module + "'").out;
  EXPECT_NE(needs.find("libavcodec"), std::string::npos) << needs;
  EXPECT_NE(needs.find("libavformat"), std::string::npos) << needs;
  const std::string playerNeeds = run("ldd '" PC98_BINARY "'").out;
  EXPECT_EQ(playerNeeds.find("libav"), std::string::npos) << playerNeeds;
}

}  // namespace
