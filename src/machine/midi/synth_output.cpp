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

// The weak symbol's address is null unless the synthesizer is linked in; the row then still
// carries a file name and a symbol name.
const ModuleRow<SynthModule> kSynthRow{"pc98play-synth.so", "pc98playSynthModule",
                                       pc98playSynthModule};

const SynthModule* synthModule(char* reason, std::size_t reasonSize) {
  return moduleInterface(kSynthRow, reason, reasonSize);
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
  char reason[1024];
  const SynthModule* module = synthModule(reason, sizeof reason);
  if (module == nullptr) {
    writeNotice("pc98play: %s", reason);  // a broken install is not taken for no synthesizer
    return nullptr;
  }
  return module->prepareQuietly(synthGain);
}

void setSynthGain(float gain) {
  synthGain = gain;
}

}  // namespace machine::detail
