// The rows `synth`, `wav:FILE` and `file:PATH`: the synthesizer is linked
// in, or loaded from its module the first time one of them is chosen.
#include <cstdio>
#include <cstring>

#include "host/modules/module.h"
#include "host/outputs/backend.h"
#include "machine/machine_internal.h"

// Defined only when the synthesizer is linked into the program.
extern "C" const machine::detail::SynthModule* pc98playSynthModule() __attribute__((weak));

namespace machine::detail {
namespace {

// The setters below fill these three values and open() copies them into its request, so a change
// made after a prepare counts from the next one.
float synthGain = 0.0f;  // set at each prepare
AnnouncedSong announced;
int synthRate = 0;
bool synthRateNamed = false;

// A weak symbol nobody defines has a null address, so the last field is null unless the
// synthesizer is linked in.
const ModuleRow<SynthModule> kSynthRow{"pc98play-synth.so", "pc98playSynthModule",
                                       pc98playSynthModule};

const SynthModule* synthModule(char* reason, std::size_t reasonSize) {
  return moduleInterface(kSynthRow, reason, reasonSize);
}

// The prepares that report errors meet here and differ only in path, byExtension and sink. A null
// return leaves its message in `error`, written here when the module is unavailable and otherwise
// left to the module's own prepare.
const MidiBackend* open(const char* path, bool byExtension, const MidiRequest& request, char* error,
                        std::size_t errorSize, const SoundSink* sink = nullptr) {
  char reason[512] = "";
  const SynthModule* module = synthModule(reason, sizeof reason);
  if (module == nullptr) {
    formatError(error, errorSize, "pc98play: PC98PLAY_MIDI=%s: %s", request.text, reason);
    return nullptr;
  }
  SynthRequest synth;
  synth.path = path;
  synth.byExtension = byExtension;
  synth.text = request.text;
  synth.gain = synthGain;
  synth.rate = synthRate;
  synth.rateNamed = synthRateNamed;
  synth.soundFont = preparedConfig().soundFont;
  synth.normalize = preparedConfig().normalize;
  synth.sink = sink;
  return module->prepare(synth, error, errorSize);
}

}  // namespace

const MidiBackend* synthPrepare(const MidiRequest& request, char* error, std::size_t errorSize) {
  return open(nullptr, false, request, error, errorSize);
}

const MidiBackend* wavPrepare(const MidiRequest& request, char* error, std::size_t errorSize) {
  return open(request.argument, false, request, error, errorSize);
}

const MidiBackend* filePrepare(const MidiRequest& request, char* error, std::size_t errorSize) {
  return open(request.argument, true, request, error, errorSize);
}

// Takes the same route as wavPrepare, with the caller's sink added by address, not copied here.
const MidiBackend* synthPrepareInto(const SoundSink& sink, const MidiRequest& request, char* error,
                                    std::size_t errorSize) {
  return open(request.argument, false, request, error, errorSize, &sink);
}

// Has no error buffer: a module that can't be had becomes a notice, while a null from
// prepareQuietly is passed on without a word. Neither rateNamed nor normalize is handed over.
const MidiBackend* synthPrepareQuietly() {
  char reason[1024];
  const SynthModule* module = synthModule(reason, sizeof reason);
  if (module == nullptr) {
    writeNotice("pc98play: %s", reason);  // a broken install is not taken for no synthesizer
    return nullptr;
  }
  return module->prepareQuietly(synthGain, synthRate, preparedConfig().soundFont);
}

void setSynthGain(float gain) {
  synthGain = gain;
}

void setSynthRate(int rate, bool named) {
  synthRate = rate;
  synthRateNamed = named;
}

const AnnouncedSong& announcedSong() {
  return announced;
}

// Falls back to the path's last component: with no name set, "/songs/A.M" gives "A.M", and a path
// without a slash is returned whole.
const char* announcedSongName() {
  if (announced.name[0] != '\0') return announced.name;
  const char* slash = std::strrchr(announced.path, '/');
  return slash != nullptr ? slash + 1 : announced.path;
}

}  // namespace machine::detail

namespace machine {

// Call this before announceSongLength and setSongClock, since it clears what both set. The name is
// not touched and stays until announceSongName replaces it. The path is kept as a pointer, so its
// text must outlive the announcement.
void announceSong(int index, int count, const char* path) {
  // Grows even when the same song is announced again, so a repeat can be told from no change.
  detail::announced.serial += 1;
  detail::announced.index = index;
  detail::announced.count = count;
  detail::announced.lengthNs = 0;
  detail::announced.path = path != nullptr ? path : "";
  detail::announced.songNowNs = nullptr;
}

void announceSongName(const char* name) {
  // Copied, unlike the path, and cut to fit the array; null empties the name, which brings back
  // the fallback to the path.
  std::snprintf(detail::announced.name, sizeof detail::announced.name, "%s",
                name != nullptr ? name : "");
}

void announceSongLength(uint64_t lengthNs) {
  detail::announced.lengthNs = lengthNs;
}

void setSongClock(uint64_t (*songNowNs)()) {
  detail::announced.songNowNs = songNowNs;
}

}  // namespace machine
