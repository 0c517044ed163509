// The embedded synthesizer: FluidSynth with a General MIDI SoundFont, played
// through its audio driver (`synth`) or rendered into a WAV file (`wav:FILE`)
// block by block up to each byte's clock time. Built as the module
// pc98play-synth.so unless the synthesizer is linked into the program.
#include <fcntl.h>
#include <fluidsynth.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/machine_internal.h"
#include "machine/midi/backend.h"
#include "machine/midi/parse.h"

namespace machine::detail {
namespace {

constexpr int kSampleRate = 44100;
constexpr int kBlockFrames = 64;
constexpr uint64_t kTailFrames = kSampleRate * 3 / 2;      // longest release tail
constexpr uint64_t kAfterSilenceFrames = kSampleRate / 4;  // reverb after the last voice
// Bytes closer than this to the one before belong to the same burst.
constexpr uint64_t kBurstGapNs = 1'000'000;

constexpr const char* kSoundFonts[] = {
    "/usr/share/sounds/sf2/default-GM.sf2",
    "/usr/share/sounds/sf3/default-GM.sf3",
    "/usr/share/sounds/sf2/FluidR3_GM.sf2",
    "/usr/share/sounds/sf2/TimGM6mb.sf2",
};
// Audio drivers tried in order for `synth`; JACK is left out because its
// client library talks on standard error when no server runs.
constexpr const char* kAudioDrivers[] = {"pulseaudio", "alsa"};

struct SynthState {
  fluid_settings_t* settings = nullptr;
  fluid_synth_t* synth = nullptr;
  fluid_audio_driver_t* driver = nullptr;
  fluid_file_renderer_t* renderer = nullptr;
  uint64_t framesRendered = 0;
  uint64_t shiftNs = 0;    // rendering time the bytes that follow at once are dated back by
  uint64_t lastEndNs = 0;  // when the last byte was done, since the port opened
  midiparse::Parser parser;
  char wavPath[1024] = "";
  bool wavFailed = false;  // rendering stops at the first block that was not written
  // A system exclusive that arrives in pieces, F0 and F7 left out.
  char sysex[4096];
  std::size_t sysexLength = 0;
  bool sysexOverflow = false;
};
SynthState state;

char lastLogMessage[256];
float synthGain = kDefaultGain;

// FluidSynth never writes to the terminal; its last complaint is kept for
// the error line.
void keepLogMessage(int level, const char* message, void*) {
  if (level <= FLUID_WARN && message != nullptr) {
    std::snprintf(lastLogMessage, sizeof lastLogMessage, "%s", message);
  }
}

void silenceFluidSynth() {
  for (int level = FLUID_PANIC; level < LAST_LOG_LEVEL; ++level) {
    fluid_set_log_function(level, keepLogMessage, nullptr);
  }
}

int masked(int value) {
  return value & 0x7F;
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
  if (last && !state.sysexOverflow) {
    fluid_synth_sysex(state.synth, state.sysex, static_cast<int>(state.sysexLength), nullptr,
                      nullptr, nullptr, 0);
  }
  if (last) state.sysexLength = 0;
}

// One whole message of the stream, as the synthesizer's call.
void applyEvent(const snd_seq_event_t& event) {
  fluid_synth_t* synth = state.synth;
  const int channel = event.data.note.channel & 0x0F;
  switch (event.type) {
    case SND_SEQ_EVENT_NOTEON:
      fluid_synth_noteon(synth, channel, masked(event.data.note.note),
                         masked(event.data.note.velocity));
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
      break;
    default:
      break;  // timing and song position messages mean nothing to a synthesizer
  }
}

void applyByte(uint8_t byte) {
  snd_seq_event_t event;
  if (midiparse::feed(state.parser, byte, event)) applyEvent(event);
}

// One block into the WAV file; false (the failure reported) when it was not
// written.
bool renderBlock() {
  if (state.wavFailed) return false;
  errno = 0;
  lastLogMessage[0] = '\0';
  if (fluid_file_renderer_process_block(state.renderer) == FLUID_OK) return true;
  state.wavFailed = true;
  reportOutputFailure("pc98play: WAV file '%s': %s", state.wavPath,
                      errno != 0                  ? std::strerror(errno)
                      : lastLogMessage[0] != '\0' ? lastLogMessage
                                                  : "write error");
  return false;
}

uint64_t framesAt(uint64_t ns) {
  constexpr uint64_t kBillion = 1'000'000'000;
  return ns / kBillion * kSampleRate + ns % kBillion * kSampleRate / kBillion;
}

bool synthReady() {
  return true;
}

bool synthWrite(uint8_t byte, uint64_t) {
  applyByte(byte);
  return true;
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
    while (state.framesRendered < target) {
      if (!renderBlock()) break;
      state.framesRendered += kBlockFrames;
    }
    state.shiftNs += nowNs() - callNs;
  }
  applyByte(byte);
  state.lastEndNs = sinceOpenNs + (nowNs() - callNs);
  return true;
}

void renderTail() {
  uint64_t rendered = 0;
  uint64_t silentFor = 0;
  while (rendered < kTailFrames && silentFor < kAfterSilenceFrames) {
    if (!renderBlock()) break;
    rendered += kBlockFrames;
    silentFor = fluid_synth_get_active_voice_count(state.synth) == 0 ? silentFor + kBlockFrames : 0;
  }
  state.framesRendered += rendered;
}

void release() {
  if (state.renderer != nullptr) {
    renderTail();
    delete_fluid_file_renderer(state.renderer);  // writes the WAV header's lengths
  }
  if (state.driver != nullptr) delete_fluid_audio_driver(state.driver);
  if (state.synth != nullptr) delete_fluid_synth(state.synth);
  if (state.settings != nullptr) delete_fluid_settings(state.settings);
  midiparse::close(state.parser);
  state.settings = nullptr;
  state.synth = nullptr;
  state.driver = nullptr;
  state.renderer = nullptr;
  state.framesRendered = 0;
  state.shiftNs = 0;
  state.lastEndNs = 0;
  state.sysexLength = 0;
  state.wavFailed = false;
}

void synthFinish() {
  release();
}

constexpr MidiBackend kSynthBackend{synthReady, synthWrite, synthFinish};
constexpr MidiBackend kWavBackend{synthReady, wavWrite, synthFinish};

// The SoundFont to load, or null with `error` set. `named` tells whether
// the user chose it.
const char* findSoundFont(bool& named, char* error, std::size_t errorSize) {
  silenceFluidSynth();
  const char* chosen = std::getenv("PC98PLAY_SOUNDFONT");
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

bool createSynth(const char* wavPath, char* error, std::size_t errorSize) {
  silenceFluidSynth();
  silenceAlsaLib();
  lastLogMessage[0] = '\0';
  state.settings = new_fluid_settings();
  if (state.settings == nullptr || !midiparse::open(state.parser)) {
    formatError(error, errorSize, "pc98play: cannot start the synthesizer: out of memory");
    return false;
  }
  fluid_settings_setnum(state.settings, "synth.sample-rate", kSampleRate);
  // A file renders on up to four cores (the samples are the same as on one):
  // a dense minute then takes under three seconds. Playing live needs one.
  const long cores = wavPath != nullptr ? sysconf(_SC_NPROCESSORS_ONLN) : 1;
  fluid_settings_setint(state.settings, "synth.cpu-cores",
                        cores < 1 ? 1 : cores > 4 ? 4 : static_cast<int>(cores));
  fluid_settings_setint(state.settings, "audio.period-size", kBlockFrames);
  fluid_settings_setnum(state.settings, "synth.gain", synthGain);
  if (wavPath != nullptr) {
    fluid_settings_setstr(state.settings, "audio.file.name", wavPath);
    fluid_settings_setstr(state.settings, "audio.file.type", "wav");
    fluid_settings_setstr(state.settings, "audio.file.format", "s16");
  }
  state.synth = new_fluid_synth(state.settings);
  if (state.synth == nullptr) {
    formatError(error, errorSize, "pc98play: cannot start the synthesizer: %s", lastLogMessage);
    return false;
  }
  return true;
}

bool openAudioDriver() {
  for (const char* name : kAudioDrivers) {
    fluid_settings_setstr(state.settings, "audio.driver", name);
    state.driver = new_fluid_audio_driver(state.settings, state.synth);
    if (state.driver != nullptr) return true;
  }
  return false;
}

bool loadSoundFont(const char* path, char* error, std::size_t errorSize) {
  if (fluid_synth_sfload(state.synth, path, 1) != FLUID_FAILED) return true;
  formatError(error, errorSize, "pc98play: cannot load SoundFont '%s': %s", path,
              lastLogMessage[0] != '\0' ? lastLogMessage : "not a usable SoundFont");
  return false;
}

const MidiBackend* synthOpen(const char* wavPath, const char* text, float gain, char* error,
                             std::size_t errorSize) {
  synthGain = gain;
  synthFinish();
  bool named = false;
  const char* soundFont = findSoundFont(named, error, errorSize);
  if (soundFont == nullptr) return nullptr;
  if (wavPath != nullptr) {
    std::snprintf(state.wavPath, sizeof state.wavPath, "%s", wavPath);
    // Opened here first for a plain reason when it cannot be written.
    const int fd = open(wavPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      formatError(error, errorSize, "pc98play: cannot open WAV file '%s': %s", wavPath,
                  std::strerror(errno));
      return nullptr;
    }
    close(fd);
  }
  if (!createSynth(wavPath, error, errorSize)) {
    release();
    return nullptr;
  }
  if (wavPath == nullptr && !openAudioDriver()) {
    formatError(error, errorSize, "pc98play: PC98PLAY_MIDI=%s: cannot open an audio device: %s",
                text, lastLogMessage[0] != '\0' ? lastLogMessage : "no audio driver works");
    release();
    return nullptr;
  }
  if (!loadSoundFont(soundFont, error, errorSize)) {
    release();
    return nullptr;
  }
  if (wavPath != nullptr) {
    state.renderer = new_fluid_file_renderer(state.synth);
    if (state.renderer == nullptr) {
      formatError(error, errorSize, "pc98play: cannot write WAV file '%s': %s", wavPath,
                  lastLogMessage);
      release();
      return nullptr;
    }
  }
  return wavPath != nullptr ? &kWavBackend : &kSynthBackend;
}

const MidiBackend* synthOpenQuietly(float gain) {
  char error[512];
  bool named = false;
  // A SoundFont first: without one there is no synthesizer to try.
  if (findSoundFont(named, error, sizeof error) == nullptr) return nullptr;
  return synthOpen(nullptr, "auto", gain, error, sizeof error);
}

constexpr SynthModule kModule{synthOpen, synthOpenQuietly};

}  // namespace
}  // namespace machine::detail

extern "C" __attribute__((visibility("default"))) const machine::detail::SynthModule*
pc98playSynthModule() {
  return &machine::detail::kModule;
}
