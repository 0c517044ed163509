// The rows `synth` and `wav:FILE`: the synthesizer is linked in, or loaded
// from its module the first time one of them is chosen.
#include "machine/machine_internal.h"
#include "machine/midi/backend.h"
#include "machine/module.h"

// Defined only when the synthesizer is linked into the program.
extern "C" const machine::detail::SynthModule* pc98playSynthModule() __attribute__((weak));

namespace machine::detail {
namespace {

float synthGain = kDefaultGain;

const SynthModule* synthModule(char* reason, std::size_t reasonSize) {
  static const SynthModule* module = nullptr;
  if (module != nullptr) return module;
  if (pc98playSynthModule != nullptr) {
    module = pc98playSynthModule();
    return module;
  }
  using Entry = const SynthModule* (*)();
  void* entry = loadModule("pc98play-synth.so", "pc98playSynthModule", reason, reasonSize);
  if (entry != nullptr) module = reinterpret_cast<Entry>(entry)();
  return module;
}

const MidiBackend* open(const char* wavPath, const MidiRequest& request, char* error,
                        std::size_t errorSize) {
  char reason[512] = "";
  const SynthModule* module = synthModule(reason, sizeof reason);
  if (module == nullptr) {
    formatError(error, errorSize, "pc98play: PC98PLAY_MIDI=%s: %s", request.text, reason);
    return nullptr;
  }
  return module->prepare(wavPath, request.text, synthGain, error, errorSize);
}

}  // namespace

const MidiBackend* synthPrepare(const MidiRequest& request, char* error, std::size_t errorSize) {
  return open(nullptr, request, error, errorSize);
}

const MidiBackend* wavPrepare(const MidiRequest& request, char* error, std::size_t errorSize) {
  return open(request.argument, request, error, errorSize);
}

const MidiBackend* synthPrepareQuietly() {
  char reason[512];
  const SynthModule* module = synthModule(reason, sizeof reason);
  return module != nullptr ? module->prepareQuietly(synthGain) : nullptr;
}

void setSynthGain(float gain) {
  synthGain = gain;
}

}  // namespace machine::detail
