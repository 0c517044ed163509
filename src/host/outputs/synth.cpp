// The embedded synthesizer: FluidSynth with a General MIDI SoundFont, set up
// as a GS sound module, played through its audio driver (`synth`) or rendered
// on this thread into a sound file (`wav:FILE`, `file:PATH`) up to each
// byte's clock time. Its float output goes through the peak limiter before
// it becomes samples. Built as the module pc98play-synth.so unless the
// synthesizer is linked into the program.
#include <dirent.h>
#include <fluidsynth.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/outputs/backend.h"
#include "host/outputs/gs_module.h"
#include "host/outputs/parse.h"
#include "host/renders/audio/limiter.h"
#include "host/renders/audio/loudness.h"
#include "host/renders/sound_file.h"
#include "machine/machine_internal.h"

namespace machine::detail {
namespace {

// Frames rendered in one call into the file; events land within one of the
// synthesizer's own 64-frame blocks of their time.
constexpr int kChunkFrames = 4096;
// The tail ends once every voice is gone and the sound (reverb included) has
// stayed below -90 dBFS this long; at the latest after kLongestTailSeconds.
constexpr float kSilentLevel = 3.1622777e-5f;
constexpr double kQuietSeconds = 0.1;
constexpr double kLongestTailSeconds = 30.0;
// The driver's period: FluidSynth calls back for this many frames at a
// time, and PulseAudio holds as much (46 ms): enough that a busy machine
// keeps the sound server fed.
constexpr int kPeriodFrames = 768;
constexpr int kPeriods = 2;
// Bytes closer than this to the one before belong to the same burst.
constexpr uint64_t kBurstGapNs = 1'000'000;

// Audio drivers tried in order for `synth`; JACK is left out because its
// client library talks on standard error when no server runs.
constexpr const char* kAudioDrivers[] = {"pulseaudio", "alsa"};

// `--normalize`: the render is played once without a file, each byte kept
// with its time, its loudness measured after the limiter at these gains
// (dB against the synthesizer's); then played again from the bytes kept, at
// the gain that meets the reference loudness.
constexpr double kTrialGains[] = {-12, -8, -4, 0, 4, 8, 12, 16, 20, 24};
constexpr int kTrials = sizeof kTrialGains / sizeof kTrialGains[0];
struct KeptByte {
  uint64_t songNs;
  uint8_t byte;
};
// Address space for the bytes kept, taken as the render opens; pages are
// given only as bytes come.
constexpr std::size_t kKeptRoom = std::size_t{1} << 34;

struct SynthState {
  fluid_settings_t* settings = nullptr;
  fluid_synth_t* synth = nullptr;
  fluid_audio_driver_t* driver = nullptr;
  bool rendering = false;  // into the sound file
  SoundType type = SoundType::Wav;
  int rate = 0;  // set as it opens
  uint64_t framesRendered = 0;
  int framesToSkip = 0;    // the limiter's delay, left out of the file's start
  uint64_t shiftNs = 0;    // rendering time the bytes that follow at once are dated back by
  uint64_t lastEndNs = 0;  // when the last byte was done, since the port opened
  midiparse::Parser parser;
  char wavPath[1024] = "";
  bool wavFailed = false;           // rendering stops at the first block that was not written
  const SoundSink* sink = nullptr;  // the render goes there instead of a sound file
  audio::Limiter limiter;
  float chunk[2 * kChunkFrames];
  // A system exclusive that arrives in pieces, F0 and F7 left out.
  char sysex[4096];
  std::size_t sysexLength = 0;
  bool sysexOverflow = false;
  // Resets of the module held back until the sound goes on after them:
  // the closing one never cuts the last notes' tail.
  struct HeldReset {
    char data[16];
    int length;
  };
  HeldReset heldResets[4];
  int heldCount = 0;
  // The loudness and true peak of what the file gets, for its ReplayGain tags.
  audio::Meter meter;
  bool metered = false;
  // `--normalize`.
  bool normalize = false;
  bool measuring = false;  // the first pass: nothing written
  KeptByte* kept = nullptr;
  std::size_t keptCount = 0;
  bool keptOverflow = false;
  float gainFactor = 1.0f;  // applied before the limiter in the second pass
  audio::Limiter trialLimiters[kTrials];
  audio::Meter trialMeters[kTrials];
  float trial[2 * kChunkFrames];
  char soundFont[PATH_MAX] = "";
  bool soundFontNamed = false;
  // A song's fade-out, in frames since the port opened: the gain falls
  // from 1 at fadeFrom to 0 at fadeTo and stays 0 until the next byte
  // after it; a render that ends in it ends at fadeTo.
  bool fading = false;
  uint64_t fadeFrom = 0;
  uint64_t fadeTo = 0;
  uint64_t fadeFromNs = 0;
  uint64_t fadeToNs = 0;
};
SynthState state;

// Live sound: the main line queues each byte with the time it was sent; the
// audio driver's thread takes them off and applies each at the sample of
// its time on the audio clock, a fixed delay later.
struct TimedByte {
  uint64_t ns;  // CLOCK_MONOTONIC when it was sent
  uint8_t byte;
  bool hush;  // not a byte: the sound stops here
};
constexpr uint32_t kQueueSize = 1u << 16;
// Late by more than this (the sink was suspended, the machine stalled), a
// note is left out rather than sounded in a burst with the others.
constexpr double kLatestNoteSeconds = 0.1;
// The audio clock is anchored afresh when it lags the machine's this much.
constexpr double kStallSeconds = 0.5;
// A hush releases every voice this fast (timecents: 17 ms to silence, 20 dB
// in under 4 ms), and fades the reverb and chorus out in kWetFadeSeconds;
// they come back with the next note, in kWetReturnSeconds.
constexpr float kHushRelease = -7000.0f;
constexpr double kWetFadeSeconds = 0.005;
constexpr double kWetReturnSeconds = 0.02;
constexpr int kMostVoices = 1024;
// The effects are rendered apart in pieces of this many frames at most.
constexpr int kWetFrames = 1024;
// The tail of live sound waits at most this long at the end.
constexpr double kLongestLiveTailSeconds = 5.0;
struct LiveState {
  TimedByte queue[kQueueSize];
  std::atomic<uint32_t> written{0};      // by the main line
  std::atomic<uint32_t> taken{0};        // by the audio thread
  std::atomic<uint64_t> frames{0};       // rendered by the audio thread
  std::atomic<uint64_t> quietFrames{0};  // since the sound last rose above -90 dBFS
  std::atomic<bool> failed{false};       // the driver's thread gave up
  std::atomic<bool> running{false};
  pthread_t thread{};
  std::atomic<bool> threadKnown{false};
  int64_t anchorNs = 0;  // CLOCK_MONOTONIC of the audio clock's frame 0
  bool started = false;  // the first byte has been taken
  int64_t lastCallNs = 0;
  std::atomic<bool> steady{false};  // the server has asked at its own pace, not to fill up
  int delayFrames = 0;
  midiparse::Parser parser;
  char failure[256] = "";
  // The reverb and chorus, rendered apart so that a hush can fade them.
  float wet[4][kWetFrames];
  float wetGain = 1.0f;
  float wetTarget = 1.0f;
  fluid_voice_t* voices[kMostVoices];
};
LiveState live;

uint64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

char lastLogMessage[256];
float synthGain = 0.0f;  // set as it opens

// FluidSynth never writes to the terminal; its last complaint is kept for
// the error line.
void keepLogMessage(int level, const char* message, void*) {
  if (message == nullptr) return;
  // An error on the audio driver's thread: the sound server went away.
  if (level <= FLUID_ERR && live.running.load() && live.threadKnown.load() &&
      pthread_equal(pthread_self(), live.thread) != 0) {
    if (!live.failed.load()) {
      std::snprintf(live.failure, sizeof live.failure, "%s", message);
      live.failed.store(true);
    }
    return;
  }
  if (level <= FLUID_WARN) std::snprintf(lastLogMessage, sizeof lastLogMessage, "%s", message);
}

void silenceFluidSynth() {
  for (int level = FLUID_PANIC; level < LAST_LOG_LEVEL; ++level) {
    fluid_set_log_function(level, keepLogMessage, nullptr);
  }
}

int masked(int value) {
  return value & 0x7F;
}

void applyWholeSysex(const char* data, int length) {
  fluid_synth_sysex(state.synth, data, length, nullptr, nullptr, nullptr, 0);
  gs::sysex(state.synth, data, length);
}

// The held resets, in their order: the sound goes on after them.
void applyHeldResets() {
  for (int i = 0; i < state.heldCount; ++i) {
    applyWholeSysex(state.heldResets[i].data, state.heldResets[i].length);
  }
  state.heldCount = 0;
}

// The notes a reset would cut, released instead, with their pedals.
void releaseNotes() {
  for (int channel = 0; channel < 16; ++channel) {
    fluid_synth_cc(state.synth, channel, 64, 0);
    fluid_synth_cc(state.synth, channel, 66, 0);
  }
  fluid_synth_all_notes_off(state.synth, -1);
}

// A render applies a held reset before it renders on (at the reset's own
// time); live sound at the next message or once the tail has faded, its
// notes released meanwhile.
void applySysex(const char* data, int length) {
  const bool reset = gs::isModuleReset(data, length);
  if (reset && length <= static_cast<int>(sizeof state.heldResets[0].data)) {
    if (!state.rendering && state.heldCount == 0) releaseNotes();
    if (state.heldCount == static_cast<int>(sizeof state.heldResets / sizeof state.heldResets[0])) {
      applyHeldResets();
    }
    SynthState::HeldReset& held = state.heldResets[state.heldCount++];
    std::memcpy(held.data, data, static_cast<std::size_t>(length));
    held.length = length;
    return;
  }
  applyHeldResets();
  applyWholeSysex(data, length);
}

void applySysexPiece(const snd_seq_event_t& event) {
  const auto* data = static_cast<const unsigned char*>(event.data.ext.ptr);
  std::size_t length = event.data.ext.len;
  if (length > 0 && data[0] == 0xF0) {
    state.sysexLength = 0;
    state.sysexOverflow = false;
    ++data;
    --length;
  }
  const bool last = length > 0 && data[length - 1] == 0xF7;
  if (last) --length;
  if (state.sysexLength + length > sizeof state.sysex) {
    state.sysexOverflow = true;
  } else {
    for (std::size_t i = 0; i < length; ++i) {
      state.sysex[state.sysexLength++] = static_cast<char>(data[i] & 0x7F);
    }
  }
  if (last && !state.sysexOverflow) applySysex(state.sysex, static_cast<int>(state.sysexLength));
  if (last) state.sysexLength = 0;
}

// One whole message of the stream, as the synthesizer's call.
void applyEvent(const snd_seq_event_t& event) {
  fluid_synth_t* synth = state.synth;
  const int channel = event.data.note.channel & 0x0F;
  if (event.type != SND_SEQ_EVENT_SYSEX) applyHeldResets();
  switch (event.type) {
    case SND_SEQ_EVENT_NOTEON:
      gs::noteOn(synth, channel, masked(event.data.note.note), masked(event.data.note.velocity));
      break;
    case SND_SEQ_EVENT_NOTEOFF:
      fluid_synth_noteoff(synth, channel, masked(event.data.note.note));
      break;
    case SND_SEQ_EVENT_KEYPRESS:
      fluid_synth_key_pressure(synth, event.data.control.channel & 0x0F,
                               masked(static_cast<int>(event.data.control.param)),
                               masked(event.data.control.value));
      break;
    case SND_SEQ_EVENT_CONTROLLER:
      fluid_synth_cc(synth, event.data.control.channel & 0x0F,
                     masked(static_cast<int>(event.data.control.param)),
                     masked(event.data.control.value));
      gs::control(synth, event.data.control.channel & 0x0F,
                  masked(static_cast<int>(event.data.control.param)),
                  masked(event.data.control.value));
      break;
    case SND_SEQ_EVENT_PGMCHANGE:
      fluid_synth_program_change(synth, event.data.control.channel & 0x0F,
                                 masked(event.data.control.value));
      break;
    case SND_SEQ_EVENT_CHANPRESS:
      fluid_synth_channel_pressure(synth, event.data.control.channel & 0x0F,
                                   masked(event.data.control.value));
      break;
    case SND_SEQ_EVENT_PITCHBEND:
      fluid_synth_pitch_bend(synth, event.data.control.channel & 0x0F,
                             (event.data.control.value + 8192) & 0x3FFF);
      break;
    case SND_SEQ_EVENT_SYSEX:
      applySysexPiece(event);
      break;
    case SND_SEQ_EVENT_RESET:
      fluid_synth_system_reset(synth);
      gs::reset(synth);
      break;
    default:
      break;  // timing and song position messages mean nothing to a synthesizer
  }
}

void applyByte(uint8_t byte) {
  snd_seq_event_t event;
  if (midiparse::feed(state.parser, byte, event)) applyEvent(event);
}

// The progress line of a long render, whenever standard error is a terminal
// that no screen is drawn on (the terminal display draws on standard output):
// at most ten updates a second, erased at the end.
struct Progress {
  bool shown = false;
  bool asked = false;  // whether it is wanted, decided once the display has started
  bool wanted = false;
  uint64_t startNs = 0;
  uint64_t lastNs = 0;
  uint32_t songSerial = 0;
  uint64_t songStartFrames = 0;  // where the announced song began in the file
};
Progress progress;

void progressStart() {
  progress = Progress{};
  progress.startNs = monotonicNs();
}

void progressShow() {
  if (!progress.asked) {
    progress.asked = true;
    progress.wanted = isatty(2) == 1 && !(displayShown() && isatty(1) == 1);
  }
  if (!progress.wanted) return;
  // The first render after a song is announced is where it begins.
  const AnnouncedSong& song = announcedSong();
  if (song.serial != progress.songSerial) {
    progress.songSerial = song.serial;
    progress.songStartFrames = state.framesRendered;
  }
  const uint64_t now = monotonicNs();
  if (now - progress.lastNs < 100'000'000u || now - progress.startNs < 500'000'000u) return;
  progress.lastNs = now;
  const double rendered = static_cast<double>(state.framesRendered) / state.rate;
  const double speed = rendered / (static_cast<double>(now - progress.startNs) / 1e9);
  const double inSong =
      static_cast<double>(state.framesRendered - progress.songStartFrames) / state.rate;
  const double length = static_cast<double>(song.lengthNs) / 1e9;
  char line[200];
  std::size_t used = 0;
  const auto append = [&](const char* format, auto... values) {
    const int n = std::snprintf(line + used, sizeof line - used, format, values...);
    if (n > 0) used = std::min(sizeof line - 1, used + static_cast<std::size_t>(n));
  };
  append("%s", "\rpc98play: ");
  if (song.count > 0) append("song %d/%d, ", song.index, song.count);
  append("%d:%04.1f", static_cast<int>(inSong) / 60, std::fmod(inSong, 60.0));
  if (song.lengthNs > 0) {
    append(" of %d:%04.1f", static_cast<int>(length) / 60, std::fmod(length, 60.0));
  }
  append(" rendered, %.0fx real time\033[K", speed);
  writeAll(2, line, used);
  progress.shown = true;
}

void progressErase() {
  if (progress.shown) writeAll(2, "\r\033[K", 4);
  progress = Progress{};
}

bool reportFileFailure(const char* reason) {
  state.wavFailed = true;
  reportOutputFailure("pc98play: %s '%s': %s", soundTypeName(state.type), state.wavPath, reason);
  return false;
}

// The first pass of `--normalize`: the chunk limited and measured at each
// trial gain.
void measureTrials(const float* chunk, int n) {
  for (int t = 0; t < kTrials; ++t) {
    const auto factor = static_cast<float>(std::pow(10.0, kTrialGains[t] / 20.0));
    for (int i = 0; i < 2 * n; ++i) state.trial[i] = chunk[i] * factor;
    audio::limit(state.trialLimiters[t], state.trial, state.trial + 1, 2, n);
    audio::meterAdd(state.trialMeters[t], state.trial, n);
  }
}

// The gain factor that brings the measured render to the reference
// loudness: between the two trials around it, in dB; 1 for silence.
float normalizingFactor() {
  double loudness[kTrials];
  for (int t = 0; t < kTrials; ++t) loudness[t] = audio::meterLoudness(state.trialMeters[t]);
  if (!std::isfinite(loudness[0])) return 1.0f;
  const double target = audio::kReferenceLoudness;
  double gain = kTrialGains[kTrials - 1];
  if (target <= loudness[0]) {
    gain = kTrialGains[0] + target - loudness[0];
  } else {
    for (int t = 1; t < kTrials; ++t) {
      if (target <= loudness[t]) {
        const double part = (target - loudness[t - 1]) / (loudness[t] - loudness[t - 1]);
        gain = kTrialGains[t - 1] + part * (kTrialGains[t] - kTrialGains[t - 1]);
        break;
      }
    }
  }
  return static_cast<float>(std::pow(10.0, gain / 20.0));
}

// The fade's gain on `n` frames from framesRendered on.
void applyFade(float* chunk, int n) {
  const double span = static_cast<double>(state.fadeTo - state.fadeFrom);
  for (int i = 0; i < n; ++i) {
    const uint64_t frame = state.framesRendered + static_cast<uint64_t>(i);
    if (frame < state.fadeFrom) continue;
    const float gain = frame >= state.fadeTo
                           ? 0.0f
                           : static_cast<float>(static_cast<double>(state.fadeTo - frame) / span);
    chunk[2 * i] *= gain;
    chunk[2 * i + 1] *= gain;
  }
}

// `count` frames into the file, in chunks; false (the failure reported) when
// they were not written. `loudest` gets the synthesizer's largest sample.
// A break request ends it between chunks: a long silence in the song never
// holds up the end.
bool renderFrames(uint64_t count, float* loudest = nullptr) {
  if (state.wavFailed) return false;
  while (count > 0) {
    if (breakUnderway()) {
      progressShow();
      return false;
    }
    const int n = count < kChunkFrames ? static_cast<int>(count) : kChunkFrames;
    float* chunk = state.chunk;
    fluid_synth_write_float(state.synth, n, chunk, 0, 2, chunk, 1, 2);
    if (state.fading) applyFade(chunk, n);
    if (loudest != nullptr) {
      for (int i = 0; i < 2 * n; ++i) *loudest = std::fmax(*loudest, std::fabs(chunk[i]));
    }
    if (state.measuring) {
      measureTrials(chunk, n);
      state.framesRendered += static_cast<uint64_t>(n);
      count -= static_cast<uint64_t>(n);
      continue;
    }
    if (state.gainFactor != 1.0f) {
      for (int i = 0; i < 2 * n; ++i) chunk[i] *= state.gainFactor;
    }
    audio::limit(state.limiter, chunk, chunk + 1, 2, n);
    const int skip = state.framesToSkip < n ? state.framesToSkip : n;
    state.framesToSkip -= skip;
    if (state.metered) audio::meterAdd(state.meter, chunk + 2 * skip, n - skip);
    if (skip < n && state.sink != nullptr && !state.sink->write(chunk + 2 * skip, n - skip)) {
      state.wavFailed = true;  // the sink said why
      return false;
    }
    if (skip < n && state.sink == nullptr && !soundFileWrite(chunk + 2 * skip, n - skip)) {
      return reportFileFailure(soundFileError());
    }
    state.framesRendered += static_cast<uint64_t>(n);
    count -= static_cast<uint64_t>(n);
  }
  progressShow();
  return true;
}

uint64_t framesAt(uint64_t ns) {
  constexpr uint64_t kBillion = 1'000'000'000;
  const auto rate = static_cast<uint64_t>(state.rate);
  return ns / kBillion * rate + ns % kBillion * rate / kBillion;
}

bool synthReady() {
  return true;
}

// The sound server gone: reported once, as a failed output.
bool liveFailed() {
  if (!live.failed.load()) return false;
  if (!outputFailed()) {
    reportOutputFailure("pc98play: synth: the sound server went away: %s", live.failure);
  }
  return true;
}

bool liveReady() {
  if (liveFailed()) return true;  // the write drops the byte
  return live.written.load(std::memory_order_relaxed) - live.taken.load(std::memory_order_acquire) <
         kQueueSize;
}

bool liveWrite(uint8_t byte, uint64_t) {
  if (liveFailed()) return true;
  const uint32_t at = live.written.load(std::memory_order_relaxed);
  if (at - live.taken.load(std::memory_order_acquire) >= kQueueSize) return false;
  live.queue[at % kQueueSize] = TimedByte{monotonicNs(), byte, false};
  live.written.store(at + 1, std::memory_order_release);
  return true;
}

// A pause or a seek: the audio thread stops the sound at its next block,
// ahead of the bytes' own delay.
void liveHush() {
  if (liveFailed()) return;
  const uint32_t at = live.written.load(std::memory_order_relaxed);
  if (at - live.taken.load(std::memory_order_acquire) >= kQueueSize) return;
  live.queue[at % kQueueSize] = TimedByte{monotonicNs(), 0, true};
  live.written.store(at + 1, std::memory_order_release);
}

void liveFlush() {
  liveFailed();
}

void keepByte(uint64_t songNs, uint8_t byte) {
  if (state.keptCount == kKeptRoom / sizeof(KeptByte)) {
    state.keptOverflow = true;
    return;
  }
  state.kept[state.keptCount++] = KeptByte{songNs, byte};
}

// Audio up to the byte's time first, so the byte lands in the block that
// starts at or just after its time. On the real clock the time spent
// rendering is not the song's: bytes that follow at once (the rest of the
// message) are dated back by it.
bool wavWrite(uint8_t byte, uint64_t sinceOpenNs) {
  const uint64_t callNs = nowNs();
  uint64_t songNs = sinceOpenNs;
  if (state.shiftNs != 0 && sinceOpenNs - state.lastEndNs <= kBurstGapNs &&
      sinceOpenNs >= state.shiftNs) {
    songNs = sinceOpenNs - state.shiftNs;
  } else {
    state.shiftNs = 0;
  }
  const uint64_t target = framesAt(songNs);
  if (state.framesRendered < target) {
    applyHeldResets();
    renderFrames(target - state.framesRendered);
    state.shiftNs += nowNs() - callNs;
  }
  if (state.fading && target > state.fadeTo) state.fading = false;  // the next song
  applyByte(byte);
  if (state.measuring) keepByte(songNs, byte);
  state.lastEndNs = sinceOpenNs + (nowNs() - callNs);
  return true;
}

// After the last byte: on until every voice has faded and the reverb with
// it, then the limiter's delay, so that the file ends with the whole tail.
// A closing reset is not applied: the notes it would cut are released.
void renderTail() {
  if (state.fading) {
    // Faded out: the render ends at the fade's end, the limiter's delay after it.
    const uint64_t end = state.fadeTo + static_cast<uint64_t>(audio::limiterLatency(state.limiter));
    if (state.framesRendered < end) renderFrames(end - state.framesRendered);
    state.heldCount = 0;
    return;
  }
  if (state.heldCount > 0) {
    releaseNotes();
    state.heldCount = 0;
  }
  const auto quietFrames = static_cast<uint64_t>(kQuietSeconds * state.rate);
  const auto longest = static_cast<uint64_t>(kLongestTailSeconds * state.rate);
  constexpr int kBlock = 1024;
  uint64_t rendered = 0;
  uint64_t quietFor = 0;
  while (rendered < longest && quietFor < quietFrames) {
    float loudest = 0;
    if (!renderFrames(kBlock, &loudest)) return;
    rendered += kBlock;
    const bool quiet =
        loudest < kSilentLevel && fluid_synth_get_active_voice_count(state.synth) == 0;
    quietFor = quiet ? quietFor + kBlock : 0;
  }
  renderFrames(static_cast<uint64_t>(audio::limiterLatency(state.limiter)));
}

bool createSynth(bool rendering, int rate, char* error, std::size_t errorSize);
void setFade(uint64_t fromNs, uint64_t toNs);
bool loadSoundFont(const char* path, bool named, char* error, std::size_t errorSize);

// The second pass of `--normalize`: a fresh synthesizer plays the bytes kept,
// at their times, into the file at the gain the first pass found.
void renderAgain() {
  state.measuring = false;
  state.gainFactor = normalizingFactor();
  for (audio::Meter& meter : state.trialMeters) audio::meterStop(meter);
  delete_fluid_synth(state.synth);
  delete_fluid_settings(state.settings);
  state.synth = nullptr;
  state.settings = nullptr;
  midiparse::close(state.parser);
  char error[512];
  if (!createSynth(true, state.rate, error, sizeof error) ||
      !loadSoundFont(state.soundFont, state.soundFontNamed, error, sizeof error)) {
    state.wavFailed = true;
    reportOutputFailure("%s", error);
    return;
  }
  state.framesRendered = 0;
  state.heldCount = 0;
  state.sysexLength = 0;
  progress.songStartFrames = 0;
  state.fading = false;
  for (std::size_t i = 0; i < state.keptCount; ++i) {
    const uint64_t target = framesAt(state.kept[i].songNs);
    if (state.framesRendered < target) {
      applyHeldResets();
      if (!renderFrames(target - state.framesRendered)) return;
    }
    applyByte(state.kept[i].byte);
  }
  if (state.fadeToNs != 0 && framesAt(state.fadeToNs) >= state.framesRendered) {
    setFade(state.fadeFromNs, state.fadeToNs);  // the last song's fade, again
  }
  if (!breakUnderway()) renderTail();
}

void liveFinish();

void release() {
  liveFinish();
  if (state.rendering) {
    // After a break the file ends where the song stopped: no tail to wait for.
    if (state.synth != nullptr && !breakUnderway()) renderTail();
    if (state.measuring && state.synth != nullptr) renderAgain();
    if (state.metered && state.sink == nullptr) {
      soundFileSetLoudness(audio::meterLoudness(state.meter), audio::meterTruePeak(state.meter));
    }
    if (state.sink != nullptr) {
      state.sink->close();  // reports its own failure
    } else if (!soundFileClose() && !state.wavFailed) {
      reportFileFailure(soundFileError());
    }
    progressErase();
  }
  state.sink = nullptr;
  if (state.driver != nullptr) delete_fluid_audio_driver(state.driver);
  live.running.store(false);
  live.threadKnown.store(false);
  midiparse::close(live.parser);
  if (state.synth != nullptr) delete_fluid_synth(state.synth);
  if (state.settings != nullptr) delete_fluid_settings(state.settings);
  midiparse::close(state.parser);
  state.settings = nullptr;
  state.synth = nullptr;
  state.driver = nullptr;
  state.rendering = false;
  state.framesRendered = 0;
  state.framesToSkip = 0;
  state.shiftNs = 0;
  state.lastEndNs = 0;
  state.sysexLength = 0;
  state.heldCount = 0;
  state.wavFailed = false;
  state.fading = false;
  state.fadeFromNs = state.fadeToNs = 0;
  audio::meterStop(state.meter);
  state.metered = false;
  for (audio::Meter& meter : state.trialMeters) audio::meterStop(meter);
  state.normalize = false;
  state.measuring = false;
  state.gainFactor = 1.0f;
  if (state.kept != nullptr) munmap(state.kept, kKeptRoom);
  state.kept = nullptr;
  state.keptCount = 0;
  state.keptOverflow = false;
}

void synthFinish() {
  release();
}

// A render's WAV reaches its file before the player sleeps on the real clock.
void fileFlush() {
  if (state.rendering && state.sink == nullptr && !state.wavFailed && !soundFileFlush()) {
    reportFileFailure(soundFileError());
  }
}

constexpr MidiBackend kSynthBackend{liveReady,
                                    liveWrite,
                                    synthFinish,
                                    liveFlush,
                                    /*descriptor=*/nullptr,
                                    /*delivered=*/nullptr,
                                    liveHush};
void setFade(uint64_t fromNs, uint64_t toNs) {
  state.fading = true;
  state.fadeFromNs = fromNs;
  state.fadeToNs = toNs;
  state.fadeFrom = framesAt(fromNs);
  state.fadeTo = framesAt(toNs);
  if (state.fadeFrom > state.fadeTo) state.fadeFrom = state.fadeTo;
}

// The loop in the file's frames; a video's encoder takes no loop tags.
void setLoop(uint64_t fromNs, uint64_t toNs) {
  if (state.sink != nullptr) return;
  const uint64_t from = framesAt(fromNs);
  const uint64_t to = framesAt(toNs);
  if (to > from) soundFileSetLoop(from, to - from);
}

constexpr MidiBackend kWavBackend{synthReady,
                                  wavWrite,
                                  synthFinish,
                                  fileFlush,
                                  /*descriptor=*/nullptr,
                                  /*delivered=*/nullptr,
                                  /*hush=*/nullptr,
                                  setFade,
                                  setLoop};

bool isNoteOn(const snd_seq_event_t& event) {
  return event.type == SND_SEQ_EVENT_NOTEON && event.data.note.velocity != 0;
}

// `length` frames of the synthesizer into out[0], out[1] from `offset`,
// the effects mixed in at their gain, which moves to its target.
int liveRender(int offset, int length, float* out[]) {
  int result = FLUID_OK;
  const auto down = static_cast<float>(1.0 / (kWetFadeSeconds * state.rate));
  const auto up = static_cast<float>(1.0 / (kWetReturnSeconds * state.rate));
  for (int at = 0; at < length; at += kWetFrames) {
    const int n = std::min(kWetFrames, length - at);
    float* dry[2] = {out[0] + offset + at, out[1] + offset + at};
    float* wet[4];
    for (int i = 0; i < 4; ++i) {
      std::memset(live.wet[i], 0, sizeof(float) * static_cast<std::size_t>(n));
      wet[i] = live.wet[i];
    }
    if (fluid_synth_process(state.synth, n, 4, wet, 2, dry) != FLUID_OK) result = FLUID_FAILED;
    for (int i = 0; i < n; ++i) {
      if (live.wetGain > live.wetTarget)
        live.wetGain = std::max(live.wetTarget, live.wetGain - down);
      if (live.wetGain < live.wetTarget) live.wetGain = std::min(live.wetTarget, live.wetGain + up);
      dry[0][i] += live.wetGain * (live.wet[0][i] + live.wet[2][i]);
      dry[1][i] += live.wetGain * (live.wet[1][i] + live.wet[3][i]);
    }
  }
  return result;
}

// The hush itself: every voice released at once and fast, whatever the
// pedals (which keep their values for what follows); the effects faded.
void hushVoices() {
  fluid_synth_t* synth = state.synth;
  fluid_synth_get_voicelist(synth, live.voices, kMostVoices, -1);
  for (fluid_voice_t* voice : live.voices) {
    if (voice == nullptr) break;
    if (!fluid_voice_is_playing(voice)) continue;
    fluid_voice_gen_set(voice, GEN_VOLENVRELEASE, kHushRelease);
    fluid_voice_update_param(voice, GEN_VOLENVRELEASE);
  }
  for (int channel = 0; channel < 16; ++channel) {
    int sustain = 0;
    int sostenuto = 0;
    fluid_synth_get_cc(synth, channel, 64, &sustain);
    fluid_synth_get_cc(synth, channel, 66, &sostenuto);
    fluid_synth_cc(synth, channel, 64, 0);
    fluid_synth_cc(synth, channel, 66, 0);
    fluid_synth_all_notes_off(synth, channel);
    fluid_synth_cc(synth, channel, 64, sustain);
    fluid_synth_cc(synth, channel, 66, sostenuto);
  }
  live.wetTarget = 0.0f;
}

// A hush in the queue: the bytes before it are applied at once (their
// notes left out: they would stop as they start), then the hush.
uint32_t takeHush(uint32_t taken, uint32_t written) {
  uint32_t hush = taken;
  while (hush != written && !live.queue[hush % kQueueSize].hush) ++hush;
  if (hush == written) return taken;
  for (; taken != hush; ++taken) {
    snd_seq_event_t event;
    if (midiparse::feed(live.parser, live.queue[taken % kQueueSize].byte, event) &&
        !isNoteOn(event)) {
      applyEvent(event);
    }
  }
  hushVoices();
  return hush + 1;
}

// The audio driver's thread: each queued byte is applied at the frame of
// its time, the synthesizer rendered up to there; all through the limiter.
int liveAudio(void*, int length, int, float*[], int outCount, float* out[]) {
  if (outCount < 2) return FLUID_FAILED;
  // fluid_synth_process() adds to what the buffers hold.
  std::memset(out[0], 0, sizeof(float) * static_cast<std::size_t>(length));
  std::memset(out[1], 0, sizeof(float) * static_cast<std::size_t>(length));
  if (!live.threadKnown.load()) {
    live.thread = pthread_self();
    live.threadKnown.store(true);
  }
  const double rate = state.rate;
  const uint64_t first = live.frames.load(std::memory_order_relaxed);
  // Where frame 0 of the audio clock lies on the machine's: set by the
  // first callback that has bytes to take, and afresh after a stall; it
  // follows the callbacks up slowly (drift, a server that holds less), and
  // goes back only as far as a byte that would be late needs.
  const auto now = static_cast<int64_t>(monotonicNs());
  if (live.lastCallNs != 0 &&
      static_cast<double>(now - live.lastCallNs) > 0.5e9 * kPeriodFrames / rate) {
    live.steady.store(true);
  }
  live.lastCallNs = now;
  const int64_t estimate = now - static_cast<int64_t>(static_cast<double>(first) * 1e9 / rate);
  uint32_t taken = live.taken.load(std::memory_order_relaxed);
  const uint32_t written = live.written.load(std::memory_order_acquire);
  if (!live.started || estimate - live.anchorNs > static_cast<int64_t>(kStallSeconds * 1e9)) {
    live.anchorNs = estimate;
  } else if (live.anchorNs < estimate) {
    live.anchorNs = std::min(estimate, live.anchorNs + 2'000);
  }
  if (!live.started && taken != written) {
    // The first bytes: none of them late, however long the stream took
    // to start.
    const auto earliest = static_cast<int64_t>(live.queue[taken % kQueueSize].ns);
    const int64_t lead = static_cast<int64_t>(
        (static_cast<double>(first) - static_cast<double>(live.delayFrames)) * 1e9 / rate);
    live.anchorNs = std::min(live.anchorNs, earliest - lead);
    live.started = true;
  }
  int result = FLUID_OK;
  int done = 0;
  const auto latest = static_cast<int64_t>(kLatestNoteSeconds * rate);
  taken = takeHush(taken, written);
  while (taken != written) {
    const TimedByte& next = live.queue[taken % kQueueSize];
    if (next.hush) {  // a second hush in the same block
      taken = takeHush(taken, written);
      continue;
    }
    int64_t target =
        static_cast<int64_t>(static_cast<double>(static_cast<int64_t>(next.ns) - live.anchorNs) *
                             rate / 1e9) +
        live.delayFrames - static_cast<int64_t>(first);
    if (target >= length) break;  // a later block's
    if (target < done && target >= done - latest) {
      // Late by a little (the server took more ahead): this byte and the
      // ones after it a little later, keeping their spacing.
      live.anchorNs -= static_cast<int64_t>(static_cast<double>(done - target) * 1e9 / rate);
      target = done;
    }
    if (target > done) {
      result = liveRender(done, static_cast<int>(target) - done, out);
      done = static_cast<int>(target);
    }
    snd_seq_event_t event;
    if (midiparse::feed(live.parser, next.byte, event)) {
      if (!(target < done - latest && isNoteOn(event))) applyEvent(event);
      if (isNoteOn(event)) live.wetTarget = 1.0f;
    }
    ++taken;
  }
  live.taken.store(taken, std::memory_order_release);
  if (done < length) result = liveRender(done, length - done, out);
  float loudest = 0;
  for (int i = 0; i < length; ++i) {
    loudest = std::fmax(loudest, std::fmax(std::fabs(out[0][i]), std::fabs(out[1][i])));
  }
  const bool quiet = loudest < kSilentLevel && fluid_synth_get_active_voice_count(state.synth) == 0;
  live.quietFrames.store(quiet ? live.quietFrames.load() + static_cast<uint64_t>(length) : 0);
  if (quiet && state.heldCount > 0) applyHeldResets();
  audio::limit(state.limiter, out[0], out[1], 1, length);
  live.frames.store(first + static_cast<uint64_t>(length), std::memory_order_release);
  return result;
}

// Waits, a few milliseconds at a time, until `done` holds, the audio clock
// stops (a suspended sink, a server gone), a second break signal comes,
// or `seconds` pass.
template <typename Done>
void liveWaitFor(Done done, double seconds) {
  const uint64_t end = monotonicNs() + static_cast<uint64_t>(seconds * 1e9);
  uint64_t lastFrames = live.frames.load();
  uint64_t lastMoved = monotonicNs();
  while (!done() && !live.failed.load()) {
    const uint64_t now = monotonicNs();
    if (now >= end) return;
    const uint64_t frames = live.frames.load();
    if (frames != lastFrames) {
      lastFrames = frames;
      lastMoved = now;
    } else if (now - lastMoved > 1'000'000'000u) {
      return;
    }
    pollfd entry{breakPipeFd(), POLLIN, 0};
    if (poll(&entry, entry.fd >= 0 ? 1 : 0, 5) > 0) return;
  }
}

// The end of live sound: every byte applied, the release and reverb
// rendered, and then as much again as the server holds, so that it is heard.
void liveFinish() {
  if (!live.running.load() || breakUnderWay()) return;
  const uint32_t written = live.written.load();
  liveWaitFor([&] { return live.taken.load() == written; }, kLongestLiveTailSeconds);
  const auto quiet = static_cast<uint64_t>(kQuietSeconds * state.rate);
  liveWaitFor([&] { return live.quietFrames.load() >= quiet; }, kLongestLiveTailSeconds);
  const uint64_t heardAt = live.frames.load() + static_cast<uint64_t>(live.delayFrames) +
                           static_cast<uint64_t>(kPeriodFrames * kPeriods);
  liveWaitFor([&] { return live.frames.load() >= heardAt; }, 1.0);
}

// The SoundFont to load, `chosen` when the user named one, or null with
// `error` set. `named` tells whether the user chose it.
const char* findSoundFont(const char* chosen, bool& named, char* error, std::size_t errorSize) {
  silenceFluidSynth();
  named = chosen != nullptr && *chosen != '\0';
  if (named) {
    if (access(chosen, R_OK) != 0) {
      formatError(error, errorSize, "pc98play: PC98PLAY_SOUNDFONT: cannot read '%s': %s", chosen,
                  std::strerror(errno));
      return nullptr;
    }
    if (fluid_is_soundfont(chosen) == 0) {
      formatError(error, errorSize, "pc98play: PC98PLAY_SOUNDFONT: '%s' is not a SoundFont",
                  chosen);
      return nullptr;
    }
    return chosen;
  }
  for (const char* path : kSoundFonts) {
    if (access(path, R_OK) == 0) return path;
  }
  formatError(error, errorSize,
              "pc98play: no SoundFont found (install timgm6mb-soundfont or set "
              "PC98PLAY_SOUNDFONT)");
  return nullptr;
}

bool createSynth(bool rendering, int rate, char* error, std::size_t errorSize) {
  silenceFluidSynth();
  silenceAlsaLib();
  lastLogMessage[0] = '\0';
  state.settings = new_fluid_settings();
  if (state.settings == nullptr || !midiparse::open(state.parser)) {
    formatError(error, errorSize, "pc98play: cannot start the synthesizer: out of memory");
    return false;
  }
  state.rate = rate;
  fluid_settings_setnum(state.settings, "synth.sample-rate", rate);
  // One thread: a render is fastest without the synthesizer's helpers, and
  // live sound needs only the driver's.
  fluid_settings_setint(state.settings, "synth.cpu-cores", 1);
  fluid_settings_setint(state.settings, "audio.period-size", kPeriodFrames);
  fluid_settings_setint(state.settings, "audio.periods", kPeriods);
  fluid_settings_setnum(state.settings, "synth.gain", synthGain);
  // A GS sound module: GS system exclusives (device 10h) are honoured.
  fluid_settings_setint(state.settings, "synth.device-id", 16);
  // Only the samples that the song's programs use are loaded.
  fluid_settings_setint(state.settings, "synth.dynamic-sample-loading", 1);
  if (rendering) fluid_settings_setint(state.settings, "synth.threadsafe-api", 0);
  state.synth = new_fluid_synth(state.settings);
  if (state.synth == nullptr) {
    formatError(error, errorSize, "pc98play: cannot start the synthesizer: %s", lastLogMessage);
    return false;
  }
  gs::start(state.synth, synthGain);
  audio::limiterReset(state.limiter, rate);
  state.framesToSkip = rendering ? audio::limiterLatency(state.limiter) : 0;
  return true;
}

// The threads of this process, into `tids` (at most `room`); their count.
int threadIds(pid_t* tids, int room) {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.' && count < room) tids[count++] = std::atoi(entry->d_name);
  }
  closedir(tasks);
  return count;
}

// The threads the audio driver started (its own, and the sound server
// client's that carries its blocks) at the audio thread's real-time
// priority where the system allows it: a busy machine then delays neither.
void raiseDriverThreads(const pid_t* before, int beforeCount) {
  pid_t now[64];
  const int count = threadIds(now, 64);
  int priority = 0;
  fluid_settings_getint(state.settings, "audio.realtime-prio", &priority);
  if (priority <= 0) return;
  const sched_param param{priority};
  for (int i = 0; i < count; ++i) {
    if (std::find(before, before + beforeCount, now[i]) != before + beforeCount) continue;
    if (sched_getscheduler(now[i]) == SCHED_OTHER) sched_setscheduler(now[i], SCHED_FIFO, &param);
  }
}

// The drivers in order, the first that answers; `tried` names them with
// their complaints when none does.
bool openAudioDriver(char* tried, std::size_t triedSize) {
  std::size_t used = 0;
  tried[0] = '\0';
  for (const char* name : kAudioDrivers) {
    lastLogMessage[0] = '\0';
    fluid_settings_setstr(state.settings, "audio.driver", name);
    live.written.store(0);
    live.taken.store(0);
    live.frames.store(0);
    live.quietFrames.store(0);
    live.failed.store(false);
    live.threadKnown.store(false);
    live.started = false;
    live.lastCallNs = 0;
    live.steady.store(false);
    live.failure[0] = '\0';
    live.wetGain = 1.0f;
    live.wetTarget = 1.0f;
    // Two periods: a byte sent just after a callback still meets its frame.
    live.delayFrames = 2 * kPeriodFrames;
    live.running.store(true);
    pid_t before[64];
    const int beforeCount = threadIds(before, 64);
    state.driver = new_fluid_audio_driver2(state.settings, liveAudio, nullptr);
    if (state.driver != nullptr) {
      raiseDriverThreads(before, beforeCount);
      return true;
    }
    live.running.store(false);
    const int n = std::snprintf(tried + used, triedSize - used, "%s%s (%s)", used > 0 ? ", " : "",
                                name, lastLogMessage[0] != '\0' ? lastLogMessage : "no answer");
    if (n > 0) used = std::min(triedSize - 1, used + static_cast<std::size_t>(n));
  }
  return false;
}

// The SoundFont, and unless the user named it, the GS banks over it: the
// synthesizer looks in the last one loaded first.
bool loadSoundFont(const char* path, bool named, char* error, std::size_t errorSize) {
  if (fluid_synth_sfload(state.synth, path, 1) != FLUID_FAILED) {
    if (!named && access(kGsSoundFont, R_OK) == 0) fluid_synth_sfload(state.synth, kGsSoundFont, 1);
    return true;
  }
  formatError(error, errorSize, "pc98play: cannot load SoundFont '%s': %s", path,
              lastLogMessage[0] != '\0' ? lastLogMessage : "not a usable SoundFont");
  return false;
}

// The gain that puts a typical song near -20 LUFS with `soundFont`: measured
// on the Debian SoundFonts (bench/loudness.py), the middle of them for any other.
float calibratedGain(const char* soundFont) {
  char resolved[PATH_MAX];
  const char* path = realpath(soundFont, resolved) != nullptr ? resolved : soundFont;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  for (const auto& row : detail::kSoundFontGains) {
    if (std::strcmp(name, row.name) == 0) return row.gain;
  }
  return detail::kOtherSoundFontGain;
}

const MidiBackend* synthOpen(const SynthRequest& request, char* error, std::size_t errorSize) {
  synthFinish();
  bool named = false;
  const char* soundFont = findSoundFont(request.soundFont, named, error, errorSize);
  if (soundFont == nullptr) return nullptr;
  synthGain = request.gain >= 0 ? request.gain : calibratedGain(soundFont);
  const bool normalize = request.normalize;
  std::snprintf(state.soundFont, sizeof state.soundFont, "%s", soundFont);
  state.soundFontNamed = named;
  const char* path = request.path;
  SoundType type = SoundType::Wav;
  int rate = request.rate;
  if (path != nullptr) {
    if (request.byExtension && !soundTypeFor(path, type)) {
      formatError(error, errorSize,
                  "pc98play: PC98PLAY_MIDI=%s: unknown sound file type (use .wav, .flac, .ogg, "
                  ".oga or .opus, or - for standard output)",
                  request.text);
      return nullptr;
    }
    if (type == SoundType::Opus && !opusTakesRate(rate)) {
      if (request.rateNamed) {
        formatError(error, errorSize,
                    "pc98play: PC98PLAY_RATE: Opus takes 8000, 12000, 16000, 24000 or 48000, "
                    "not %d",
                    rate);
        return nullptr;
      }
      rate = 48000;
    }
    std::snprintf(state.wavPath, sizeof state.wavPath, "%s", path);
    state.type = type;
    if (request.sink != nullptr) {
      if (!request.sink->open(rate, error, errorSize)) return nullptr;
      state.sink = request.sink;
    } else if (!soundFileOpen(path, type, rate, error, errorSize)) {
      return nullptr;
    }
    state.rendering = true;
    progressStart();
    if (request.sink == nullptr && type != SoundType::Wav) {
      state.metered = audio::meterStart(state.meter, rate, true);
    }
    if (normalize && request.sink == nullptr) {
      void* room = mmap(nullptr, kKeptRoom, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      bool started = room != MAP_FAILED;
      for (int t = 0; t < kTrials && started; ++t) {
        audio::limiterReset(state.trialLimiters[t], rate);
        started = audio::meterStart(state.trialMeters[t], rate, false);
      }
      if (!started) {
        if (room != MAP_FAILED) munmap(room, kKeptRoom);
        formatError(error, errorSize,
                    "pc98play: --normalize: cannot measure the render: out of memory");
        soundFileClose();
        release();
        return nullptr;
      }
      state.kept = static_cast<KeptByte*>(room);
      state.normalize = true;
      state.measuring = true;
    }
  }
  if (!createSynth(path != nullptr, rate, error, errorSize)) {
    release();
    return nullptr;
  }
  char tried[400];
  if (path == nullptr && !midiparse::open(live.parser)) {
    formatError(error, errorSize, "pc98play: cannot start the synthesizer: out of memory");
    release();
    return nullptr;
  }
  if (path == nullptr && !openAudioDriver(tried, sizeof tried)) {
    formatError(error, errorSize, "pc98play: PC98PLAY_MIDI=%s: cannot open an audio device: %s",
                request.text, tried);
    release();
    return nullptr;
  }
  if (!loadSoundFont(soundFont, named, error, errorSize)) {
    if (state.sink != nullptr) {
      state.sink->close();
    } else {
      soundFileClose();
    }
    state.sink = nullptr;
    state.rendering = false;
    release();
    return nullptr;
  }
  // The sound server's stream under way before the first byte: its start
  // can take a moment that the song's first notes should not lose.
  if (path == nullptr) {
    liveWaitFor([] { return live.steady.load(); }, 2.0);
  }
  return path != nullptr ? &kWavBackend : &kSynthBackend;
}

const MidiBackend* synthOpenQuietly(float gain, int rate, const char* soundFont) {
  char error[512];
  bool named = false;
  // A SoundFont first: without one there is no synthesizer to try.
  if (findSoundFont(soundFont, named, error, sizeof error) == nullptr) return nullptr;
  SynthRequest request;
  request.text = "auto";
  request.soundFont = soundFont;
  request.gain = gain;
  request.rate = rate;
  return synthOpen(request, error, sizeof error);
}

constexpr SynthModule kModule{synthOpen, synthOpenQuietly};

}  // namespace
}  // namespace machine::detail

extern "C" __attribute__((visibility("default"))) const machine::detail::SynthModule*
pc98playSynthModule() {
  return &machine::detail::kModule;
}
