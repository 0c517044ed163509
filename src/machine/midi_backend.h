// What every MIDI output offers the port, and the outputs kept in files of
// their own (synthesizer, ALSA).
#pragma once

#include <cstddef>
#include <cstdint>

namespace machine::detail {

// A write that fails for good reports the failure (reportOutputFailure) and
// returns true: the byte is dropped, and the program ends at the next check.
struct MidiBackend {
  bool (*ready)();                                    // one non-blocking readiness check
  bool (*write)(uint8_t byte, uint64_t sinceOpenNs);  // false: busy, check again
  void (*finish)();                                   // flush, drain, close; safe to call again
};

// Outputs on a plain descriptor (midi_out.cpp). One zero-timeout poll for
// POLLOUT; an error or hang-up counts as ready, so that the write reports it.
bool readyToWrite(int fd);
// One write(2) of `byte`: false while the descriptor is busy; any other
// error reports "pc98play: WHAT 'NAME': REASON" and returns true.
bool writeByte(int fd, uint8_t byte, const char* what, const char* name);

// The embedded synthesizer (midi_synth.cpp). `wavPath` null: through the
// audio driver; otherwise rendered into that WAV file. On failure `backend`
// is untouched and `error` holds one line.
bool synthPrepare(const char* wavPath, const char* text, char* error, std::size_t errorSize,
                  const MidiBackend*& backend);
// For `auto`: the synthesizer through its audio driver when a SoundFont is
// found and a driver opens; quiet either way.
bool synthPrepareQuietly(const MidiBackend*& backend);
void synthFinish();

// ALSA (midi_alsa.cpp). `ports` null: the list in ALSA_OUTPUT_PORTS.
bool alsaSeqPrepare(const char* ports, const char* text, char* error, std::size_t errorSize,
                    const MidiBackend*& backend);
// For `auto`: the first port of a hardware interface or of a running
// synthesizer (never "Midi Through"); quiet either way.
bool alsaSeqPrepareQuietly(const MidiBackend*& backend);
// How well a sequencer port suits `auto`: 2 a hardware MIDI interface, 1 a
// synthesizer, 0 not at all (not writable by subscription, or Midi Through).
int alsaPortRank(const char* clientName, unsigned capability, unsigned type);
bool rawMidiPrepare(const char* device, char* error, std::size_t errorSize,
                    const MidiBackend*& backend);
void alsaFinish();
// Keeps alsa-lib's own messages off standard error.
void silenceAlsaLib();

}  // namespace machine::detail
