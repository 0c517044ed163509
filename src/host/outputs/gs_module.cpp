// A GS module's parameters kept beside FluidSynth's own state: master
// volume as the synthesizer's gain, tuning and key shifts and the GS NRPNs
// as the channels' generator offsets (which FluidSynth also applies to the
// notes already sounding), and the drum instruments' settings on the voices
// each of their notes starts.
#include "host/outputs/gs_module.h"

#include <cmath>
#include <cstdint>

namespace machine::detail::gs {
namespace {

constexpr int kChannels = 16;
constexpr int kDeviceId = 0x10;  // as FluidSynth's synth.device-id is set
constexpr int kAllDevices = 0x7F;
constexpr int kDrumBank = 128;
constexpr int kMostVoices = 1024;

// The GS NRPNs of a part (MSB 01h): which generators a step of the value
// moves, and by how much (cents, timecents or centibels a step).
struct PartNrpn {
  int lsb;
  int gens[2];  // -1: none
  float perStep;
};
constexpr PartNrpn kPartNrpns[] = {
    {0x08, {GEN_VIBLFOFREQ, -1}, 20.0f},                     // vibrato rate
    {0x09, {GEN_VIBLFOTOPITCH, -1}, 2.0f},                   // vibrato depth
    {0x0A, {GEN_VIBLFODELAY, -1}, 40.0f},                    // vibrato delay
    {0x20, {GEN_FILTERFC, -1}, 75.0f},                       // TVF cutoff
    {0x21, {GEN_FILTERQ, -1}, 3.0f},                         // TVF resonance
    {0x63, {GEN_VOLENVATTACK, GEN_MODENVATTACK}, 100.0f},    // envelope attack
    {0x64, {GEN_VOLENVDECAY, GEN_MODENVDECAY}, 100.0f},      // envelope decay
    {0x66, {GEN_VOLENVRELEASE, GEN_MODENVRELEASE}, 100.0f},  // envelope release
};
constexpr int kPartNrpnCount = sizeof kPartNrpns / sizeof kPartNrpns[0];
// The values a GS part NRPN takes: -50 to +50 around 40h.
constexpr int kLeastStep = 0x0E - 0x40;
constexpr int kMostStep = 0x72 - 0x40;

// The drum instruments' NRPNs (MSB, the note in the LSB).
enum DrumParameter { kDrumPitch, kDrumLevel, kDrumPan, kDrumReverb, kDrumChorus, kDrumCount };
constexpr int kDrumMsb[kDrumCount] = {0x18, 0x1A, 0x1C, 0x1D, 0x1E};
constexpr int8_t kUnset = -1;

struct Part {
  int nrpnMsb = 0x7F;  // 7Fh 7Fh: none selected
  int nrpnLsb = 0x7F;
  int rpnMsb = 0x7F;
  int rpnLsb = 0x7F;
  bool nrpnSelected = false;  // the data entry is for an NRPN, not an RPN
  int keyShift = 0;           // semitones
  int coarseTune = 0;         // the part's own coarse tuning (RPN 0 2), semitones
  float fineTune = 0.0f;      // the part's own fine tuning (RPN 0 1), cents
  int steps[kPartNrpnCount] = {};
  int8_t drum[128][kDrumCount];
};

struct Module {
  float gain = 0.2f;                          // at full master volume
  float volume = 1.0f;                        // master volume, 0 to 1 of the amplitude
  int keyShift = 0;                           // master key shift, semitones
  int coarseTune = 0;                         // GM master coarse tuning, semitones
  int tuneNibbles[4] = {0x0, 0x4, 0x0, 0x0};  // GS master tune, 0.1 cent around 400h
  float fineTune = 0.0f;                      // GM master fine tuning, cents
  Part parts[kChannels];
  uint32_t random = 1;  // the drums' random pan, the same in every render
  fluid_voice_t* voices[kMostVoices];
};
Module module;

bool forThisModule(int device) {
  return device == kDeviceId || device == kAllDevices;
}

// The part of a GS part address (40h 1xh): x 0 is the rhythm part on
// channel 10, then parts 1 to 9, then 11 to 16.
int partChannel(int x) {
  return x == 0 ? 9 : x <= 9 ? x - 1 : x;
}

bool isRhythm(fluid_synth_t* synth, int channel) {
  int font = 0, bank = 0, program = 0;
  if (fluid_synth_get_program(synth, channel, &font, &bank, &program) != FLUID_OK) return false;
  return bank == kDrumBank;
}

float masterTuneCents() {
  const int value = module.tuneNibbles[0] << 12 | module.tuneNibbles[1] << 8 |
                    module.tuneNibbles[2] << 4 | module.tuneNibbles[3];
  const int clamped = value < 0x18 ? 0x18 : value > 0x7E8 ? 0x7E8 : value;
  return static_cast<float>(clamped - 0x400) / 10.0f;
}

// The channel's tuning: key shifts leave the rhythm parts alone, the
// master tune moves every part. The part's own RPN tuning shares these
// generators with FluidSynth, so it is added here rather than overwritten.
void applyTuning(fluid_synth_t* synth, int channel) {
  const Part& part = module.parts[channel];
  const int shift =
      isRhythm(synth, channel) ? 0 : module.keyShift + module.coarseTune + part.keyShift;
  fluid_synth_set_gen(synth, channel, GEN_COARSETUNE, static_cast<float>(shift + part.coarseTune));
  fluid_synth_set_gen(synth, channel, GEN_FINETUNE,
                      masterTuneCents() + module.fineTune + part.fineTune);
}

void applyNrpn(fluid_synth_t* synth, int channel, int index) {
  const PartNrpn& nrpn = kPartNrpns[index];
  const float offset = static_cast<float>(module.parts[channel].steps[index]) * nrpn.perStep;
  for (int gen : nrpn.gens) {
    if (gen >= 0) fluid_synth_set_gen(synth, channel, gen, offset);
  }
}

void applyChannel(fluid_synth_t* synth, int channel) {
  applyTuning(synth, channel);
  for (int i = 0; i < kPartNrpnCount; ++i) applyNrpn(synth, channel, i);
}

void applyVolume(fluid_synth_t* synth) {
  fluid_synth_set_gain(synth, module.gain * module.volume);
}

void defaults(fluid_synth_t* synth) {
  module.volume = 1.0f;
  module.keyShift = 0;
  module.coarseTune = 0;
  module.tuneNibbles[0] = 0x0;
  module.tuneNibbles[1] = 0x4;
  module.tuneNibbles[2] = 0x0;
  module.tuneNibbles[3] = 0x0;
  module.fineTune = 0.0f;
  for (Part& part : module.parts) {
    part.nrpnMsb = part.nrpnLsb = part.rpnMsb = part.rpnLsb = 0x7F;
    part.nrpnSelected = false;
    part.keyShift = 0;
    part.coarseTune = 0;
    part.fineTune = 0.0f;
    for (int& step : part.steps) step = 0;
    for (auto& note : part.drum) {
      for (int8_t& value : note) value = kUnset;
    }
  }
  applyVolume(synth);
  for (int channel = 0; channel < kChannels; ++channel) applyChannel(synth, channel);
}

int clampInt(int value, int least, int most) {
  return value < least ? least : value > most ? most : value;
}

// One byte of a GS DT1 write at `address` (three 7-bit bytes).
void gsWrite(fluid_synth_t* synth, int address, int value) {
  if (address >= 0x400000 && address <= 0x400003) {
    module.tuneNibbles[address - 0x400000] = value & 0x0F;
    for (int channel = 0; channel < kChannels; ++channel) applyTuning(synth, channel);
  } else if (address == 0x400004) {
    module.volume = static_cast<float>(value) / 127.0f;
    applyVolume(synth);
  } else if (address == 0x400005) {
    module.keyShift = clampInt(value, 0x28, 0x58) - 0x40;
    for (int channel = 0; channel < kChannels; ++channel) applyTuning(synth, channel);
  } else if ((address & 0xFFF000) == 0x401000) {
    const int channel = partChannel(address >> 8 & 0x0F);
    switch (address & 0xFF) {
      case 0x15:  // use for rhythm part: FluidSynth has changed the part's type
        applyTuning(synth, channel);
        break;
      case 0x16:
        module.parts[channel].keyShift = clampInt(value, 0x28, 0x58) - 0x40;
        applyTuning(synth, channel);
        break;
      case 0x19:  // part level: the part's volume
        fluid_synth_cc(synth, channel, 7, value);
        break;
      case 0x1C:  // part pan, 0 random
        fluid_synth_cc(synth, channel, 10, value == 0 ? 64 : value);
        break;
      default:
        break;
    }
  }
}

// A GS DT1 message: device, 42h, 12h, an address of three bytes, data, a
// checksum that makes address, data and checksum a multiple of 128.
void gsMessage(fluid_synth_t* synth, const unsigned char* data, int length) {
  if (length < 9) return;
  int sum = 0;
  for (int i = 4; i < length; ++i) sum += data[i];
  if (sum % 128 != 0) return;  // a wrong checksum: the module ignores it
  int address = data[4] << 16 | data[5] << 8 | data[6];
  for (int i = 7; i < length - 1; ++i) {
    gsWrite(synth, address, data[i]);
    // The next address, each of its bytes 7 bits.
    ++address;
    if ((address & 0x80) != 0) address += 0x100 - 0x80;
    if ((address & 0x8000) != 0) address += 0x10000 - 0x8000;
  }
}

// A universal real-time device control message (7Fh, device, 04h).
void deviceControl(fluid_synth_t* synth, const unsigned char* data, int length) {
  if (length != 6) return;
  const int value = data[5] << 7 | data[4];
  switch (data[3]) {
    case 0x01:  // master volume
      module.volume = static_cast<float>(value) / 16383.0f;
      applyVolume(synth);
      break;
    case 0x03:  // master fine tuning
      module.fineTune = static_cast<float>(value - 8192) * 100.0f / 8192.0f;
      for (int channel = 0; channel < kChannels; ++channel) applyTuning(synth, channel);
      break;
    case 0x04:  // master coarse tuning
      module.coarseTune = clampInt(data[5], 0x28, 0x58) - 0x40;
      for (int channel = 0; channel < kChannels; ++channel) applyTuning(synth, channel);
      break;
    default:
      break;
  }
}

// An RPN's data entry, with the LSB last sent as FluidSynth reads it: the
// part's tuning, which FluidSynth has just set on its own as the channel's.
void rpnEntry(fluid_synth_t* synth, int channel, int value) {
  Part& part = module.parts[channel];
  if (part.rpnMsb != 0x00) return;
  if (part.rpnLsb == 0x01) {
    part.fineTune = static_cast<float>(value - 8192) * 100.0f / 8192.0f;
  } else if (part.rpnLsb == 0x02) {
    part.coarseTune = (value >> 7) - 0x40;
  } else {
    return;
  }
  applyTuning(synth, channel);
}

int controllerValue(fluid_synth_t* synth, int channel, int number) {
  int value = 0;
  return fluid_synth_get_cc(synth, channel, number, &value) == FLUID_OK ? value : 0;
}

void dataEntry(fluid_synth_t* synth, int channel, int value) {
  Part& part = module.parts[channel];
  if (!part.nrpnSelected) {
    rpnEntry(synth, channel, value << 7 | controllerValue(synth, channel, 38));
    return;
  }
  if (part.nrpnMsb == 0x01) {
    for (int i = 0; i < kPartNrpnCount; ++i) {
      if (kPartNrpns[i].lsb != part.nrpnLsb) continue;
      part.steps[i] = clampInt(value - 0x40, kLeastStep, kMostStep);
      applyNrpn(synth, channel, i);
    }
    return;
  }
  for (int p = 0; p < kDrumCount; ++p) {
    if (kDrumMsb[p] == part.nrpnMsb) part.drum[part.nrpnLsb][p] = static_cast<int8_t>(value);
  }
}

float drumPan() {
  module.random = module.random * 1664525u + 1013904223u;
  return static_cast<float>(module.random >> 8) / static_cast<float>(1u << 24) * 1000.0f - 500.0f;
}

// The drum instrument's own settings on one of the voices its note started.
void applyDrum(fluid_voice_t* voice, const int8_t* drum) {
  if (drum[kDrumPitch] != kUnset) {
    fluid_voice_gen_incr(voice, GEN_COARSETUNE, static_cast<float>(drum[kDrumPitch] - 0x40));
    fluid_voice_update_param(voice, GEN_COARSETUNE);
  }
  if (drum[kDrumLevel] != kUnset) {
    // The level scales the amplitude; 0 is the attenuation's end, silence.
    const float level = static_cast<float>(drum[kDrumLevel]) / 127.0f;
    const float centibels = level > 0 ? -200.0f * std::log10(level) : 1440.0f;
    fluid_voice_gen_incr(voice, GEN_ATTENUATION, centibels);
    fluid_voice_update_param(voice, GEN_ATTENUATION);
  }
  if (drum[kDrumPan] != kUnset) {
    const float pan =
        drum[kDrumPan] == 0 ? drumPan() : static_cast<float>(drum[kDrumPan] - 64) * 500.0f / 63.0f;
    fluid_voice_gen_set(voice, GEN_PAN, pan);
    fluid_voice_update_param(voice, GEN_PAN);
  }
  // The sends scale the part's: an offset that takes all of it away at 0.
  const struct {
    int parameter;
    int gen;
  } sends[] = {{kDrumReverb, GEN_REVERBSEND}, {kDrumChorus, GEN_CHORUSSEND}};
  for (const auto& send : sends) {
    if (drum[send.parameter] == kUnset) continue;
    const float cut = (1.0f - static_cast<float>(drum[send.parameter]) / 127.0f) * 1000.0f;
    fluid_voice_gen_incr(voice, send.gen, -cut);
    fluid_voice_update_param(voice, send.gen);
  }
}

}  // namespace

void start(fluid_synth_t* synth, float gain) {
  module.gain = gain;
  module.random = 1;
  defaults(synth);
}

void reset(fluid_synth_t* synth) {
  defaults(synth);
}

bool isModuleReset(const char* text, int length) {
  const auto* data = reinterpret_cast<const unsigned char*>(text);
  if (length == 4 && data[0] == 0x7E && forThisModule(data[1]) && data[2] == 0x09) {
    return data[3] == 0x01 || data[3] == 0x03;  // GM and GM2 System On
  }
  if (length == 9 && data[0] == 0x41 && forThisModule(data[1]) && data[2] == 0x42 &&
      data[3] == 0x12 && data[4] == 0x40 && data[5] == 0x00 && data[6] == 0x7F) {
    // GS reset, or the mode set that leaves GS, with the checksum FluidSynth wants.
    const int sum = data[4] + data[5] + data[6] + data[7];
    return (data[7] == 0x00 || data[7] == 0x7F) && data[8] == 0x80 - (sum & 0x7F);
  }
  if (length == 7 && data[0] == 0x43 && forThisModule(data[1]) && data[2] == 0x4C &&
      data[3] == 0x00 && data[4] == 0x00 && (data[5] == 0x7E || data[5] == 0x7F)) {
    return data[6] == 0x00;  // XG System On
  }
  return false;
}

bool sysex(fluid_synth_t* synth, const char* text, int length) {
  if (isModuleReset(text, length)) {
    defaults(synth);
    return true;
  }
  const auto* data = reinterpret_cast<const unsigned char*>(text);
  if (length >= 4 && data[0] == 0x41 && forThisModule(data[1]) && data[2] == 0x42 &&
      data[3] == 0x12) {
    gsMessage(synth, data, length);
  } else if (length >= 4 && data[0] == 0x7F && forThisModule(data[1]) && data[2] == 0x04) {
    deviceControl(synth, data, length);
  }
  return false;
}

void control(fluid_synth_t* synth, int channel, int number, int value) {
  Part& part = module.parts[channel & 0x0F];
  switch (number) {
    case 99:
      part.nrpnMsb = value;
      part.nrpnSelected = true;
      break;
    case 98:
      part.nrpnLsb = value;
      part.nrpnSelected = true;
      break;
    case 101:
      part.rpnMsb = value;
      part.nrpnSelected = false;
      break;
    case 100:
      part.rpnLsb = value;
      part.nrpnSelected = false;
      break;
    case 6:
      dataEntry(synth, channel & 0x0F, value);
      break;
    case 121:
      // FluidSynth clears the channel's generators with the controllers; a
      // GS module keeps its parameters and forgets only which (N)RPN was chosen.
      part.nrpnMsb = part.nrpnLsb = part.rpnMsb = part.rpnLsb = 0x7F;
      part.nrpnSelected = false;
      applyChannel(synth, channel & 0x0F);
      break;
    default:
      break;
  }
}

void noteOn(fluid_synth_t* synth, int channel, int key, int velocity) {
  fluid_synth_noteon(synth, channel, key, velocity);
  if (velocity == 0) return;
  const int8_t* drum = module.parts[channel & 0x0F].drum[key & 0x7F];
  bool set = false;
  for (int p = 0; p < kDrumCount; ++p) set = set || drum[p] != kUnset;
  if (!set || !isRhythm(synth, channel)) return;
  // The voices this note started: the newest on its channel and key.
  fluid_synth_get_voicelist(synth, module.voices, kMostVoices, -1);
  unsigned newest = 0;
  bool found = false;
  for (int i = 0; i < kMostVoices && module.voices[i] != nullptr; ++i) {
    fluid_voice_t* voice = module.voices[i];
    if (fluid_voice_get_channel(voice) != channel || fluid_voice_get_key(voice) != key) continue;
    const unsigned id = fluid_voice_get_id(voice);
    if (!found || id > newest) newest = id;
    found = true;
  }
  for (int i = 0; found && i < kMostVoices && module.voices[i] != nullptr; ++i) {
    fluid_voice_t* voice = module.voices[i];
    if (fluid_voice_get_channel(voice) == channel && fluid_voice_get_key(voice) == key &&
        fluid_voice_get_id(voice) == newest) {
      applyDrum(voice, drum);
    }
  }
  // The voices' changes are queued for the mixer and sent on when a call of
  // the synthesizer's interface returns: this one, before any sound.
  fluid_synth_get_gain(synth);
}

}  // namespace machine::detail::gs
