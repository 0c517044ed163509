// The MIDI port: one output chosen by PC98PLAY_MIDI from the table of outputs,
// reached through its operations, fed one byte at a time.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/displays/display.h"
#include "host/outputs/backend.h"
#include "machine/machine_internal.h"

namespace machine {
namespace {

constexpr int kReadinessChecks = 512;

using detail::MidiBackend;
using detail::MidiOutput;
using detail::MidiRequest;

// An output whose library the build did not find is a row without a prepare.
#if PC98_WITH_ALSA
#define PC98_IF_ALSA(prepare) prepare
#else
#define PC98_IF_ALSA(prepare) nullptr
#endif
#if PC98_WITH_SYNTH
#define PC98_IF_SYNTH(prepare) prepare
#else
#define PC98_IF_SYNTH(prepare) nullptr
#endif
#if PC98_WITH_SYNTH && PC98_WITH_VIDEO
#define PC98_IF_VIDEO(prepare) prepare
#else
#define PC98_IF_VIDEO(prepare) nullptr
#endif

const MidiBackend* autoPrepare(const MidiRequest& request, char*, std::size_t) {
  // A sound module or a running synthesizer first, then our own.
#if PC98_WITH_ALSA
  if (const MidiBackend* found = detail::alsaSeqPrepareQuietly()) return found;
#endif
#if PC98_WITH_SYNTH
  if (const MidiBackend* found = detail::synthPrepareQuietly()) return found;
#endif
  detail::notice(request.noticeFd,
                 "pc98play: no MIDI output found, playing silently (set PC98PLAY_MIDI)");
  return &detail::kNullBackend;
}

}  // namespace

// The rows' prepares, each defined in its own file (the synthesizer's three
// in synth_output.cpp, ALSA's two in alsa.cpp).
namespace detail {
const MidiBackend* synthPrepare(const MidiRequest& request, char* error, std::size_t errorSize);
const MidiBackend* wavPrepare(const MidiRequest& request, char* error, std::size_t errorSize);
const MidiBackend* filePrepare(const MidiRequest& request, char* error, std::size_t errorSize);
const MidiBackend* videoPrepare(const MidiRequest& request, char* error, std::size_t errorSize);
const MidiBackend* alsaPrepare(const MidiRequest& request, char* error, std::size_t errorSize);
const MidiBackend* rawMidiPrepare(const MidiRequest& request, char* error, std::size_t errorSize);
const MidiBackend* serialPrepare(const MidiRequest& request, char* error, std::size_t errorSize);
const MidiBackend* capturePrepare(const MidiRequest& request, char* error, std::size_t errorSize);
const MidiBackend* nullPrepare(const MidiRequest& request, char* error, std::size_t errorSize);
// The video's picture side (video_output.cpp).
extern const display::PictureSink kVideoPicture;
}  // namespace detail

namespace {

// Every output, in the order the messages list them. A name may come twice,
// once without an argument and once with one. A new output is its own file
// and a row here, with its prepare declared above.
constexpr MidiOutput kOutputs[] = {
    {"auto", nullptr, autoPrepare, false,
     "an ALSA port of a hardware MIDI interface or of a running synthesizer (never Midi "
     "Through), else the embedded synthesizer, else null with one line on standard error"},
    {"synth", nullptr, PC98_IF_SYNTH(detail::synthPrepare), false,
     "the embedded synthesizer (FluidSynth with the SoundFont, set up as a GS sound module) "
     "through the desktop's sound server (PulseAudio, or PipeWire through it), else ALSA; each "
     "note on the audio clock at its own time, the tail played out before the end"},
    {"wav", "FILE", PC98_IF_SYNTH(detail::wavPrepare), true,
     "the embedded synthesizer rendered into a 16-bit stereo WAV file (44.1 kHz unless "
     "PC98PLAY_RATE says otherwise), on the virtual clock unless one is named; - is standard "
     "output"},
    {"file", "PATH", PC98_IF_SYNTH(detail::filePrepare), true,
     "the same render into the type the extension names: .wav, .flac, .ogg or .oga (Vorbis), "
     ".opus; - is standard output (WAV)"},
    {"video", "FILE", PC98_IF_VIDEO(detail::videoPrepare), true,
     "the same render with the screen as the window shows it, 60 frames a second, into one "
     "video file by its extension: .mkv (FFV1 and FLAC, lossless), .mp4 (H.264 and AAC), "
     ".webm (VP9 and Opus); scaled by PC98PLAY_VIDEO_SCALE (1 to 4, default 2)",
     PC98_IF_VIDEO(&detail::kVideoPicture)},
    {"alsa", nullptr, PC98_IF_ALSA(detail::alsaPrepare), false,
     "the ALSA sequencer ports listed in ALSA_OUTPUT_PORTS (commas or spaces), as aplaymidi "
     "uses it"},
    {"alsa", "PORT", PC98_IF_ALSA(detail::alsaPrepare), false,
     "an ALSA sequencer port, named as aplaymidi -p names it: CLIENT:PORT or a client name"},
    {"rawmidi", "DEVICE", PC98_IF_ALSA(detail::rawMidiPrepare), false,
     "an ALSA raw MIDI device: hw:1,0, hw:1,0,0 or a device path"},
    {"serial", "DEVICE", detail::serialPrepare, false,
     "a MIDI interface on a serial line, such as /dev/ttyUSB0: raw 8N1 at 31,250 baud"},
    {"capture", "FILE", detail::capturePrepare, false,
     "one line per MIDI byte, MICROSECONDS HH: the time since the port was opened and the "
     "byte in hex"},
    {"null", nullptr, detail::nullPrepare, false, "sends nothing"},
};
constexpr int kOutputCount = sizeof kOutputs / sizeof kOutputs[0];

struct PortState {
  const MidiBackend* backend = nullptr;
  bool open = false;
  uint64_t openedAtNs = 0;
  bool paced = false;
};
PortState port;

// Runs a pending break request with pacing off, so that its reset messages
// can never wait on a stuck output.
void checkBreakUnpaced() {
  const bool paced = port.paced;
  port.paced = false;
  detail::checkBreak();
  port.paced = paced;
}

// Sleeps until `output` may take more (-1: none to watch), a break
// request, a key or a window event, or `limitNs` has passed; keys are
// queued for later and a break request is taken.
void waitPaced(int output, long limitNs) {
  pollfd entries[4];
  nfds_t used = 0;
  if (output >= 0) entries[used++] = pollfd{output, POLLOUT, 0};
  const int watched[] = {detail::breakPipeFd(), detail::keyboardPollFd(), display::pollFd()};
  for (const int fd : watched) {
    if (fd >= 0) entries[used++] = pollfd{fd, POLLIN, 0};
  }
  const timespec limit{0, limitNs};
  ppoll(entries, used, &limit, nullptr);
  display::pumpEvents();
  detail::keyboardHasKey();
  checkBreakUnpaced();
}

// Until the output may take more: its descriptor, or a millisecond.
void waitForRoom() {
  const int output = port.backend->descriptor != nullptr ? port.backend->descriptor() : -1;
  waitPaced(output, output >= 0 ? 100'000'000 : 1'000'000);
}

}  // namespace

void openMidiPort() {
  if (port.backend == nullptr) port.backend = &detail::kNullBackend;
  port.open = true;
  port.openedAtNs = nowNs();
}

int sendMidiByte(uint8_t byte) {
  checkBreakUnpaced();
  if (!port.open) return -1;
  for (;;) {
    for (int check = 0; check < kReadinessChecks; ++check) {
      if (!port.backend->ready()) continue;
      if (port.backend->write(byte, nowNs() - port.openedAtNs)) return 0;
    }
    if (!port.paced || detail::outputFailed()) return -1;
    waitForRoom();
  }
}

void beginPacedMidi() {
  hushSound();
  port.paced = true;
}

void hushSound() {
  if (port.open && port.backend->hush != nullptr) port.backend->hush();
}

void fadeSoundOut(uint64_t fromNs, uint64_t toNs) {
  if (!port.open || port.backend->fade == nullptr) return;
  const uint64_t opened = port.openedAtNs;
  port.backend->fade(fromNs > opened ? fromNs - opened : 0, toNs > opened ? toNs - opened : 0);
}

void markSoundLoop(uint64_t fromNs, uint64_t toNs) {
  if (!port.open || port.backend->loop == nullptr) return;
  const uint64_t opened = port.openedAtNs;
  port.backend->loop(fromNs > opened ? fromNs - opened : 0, toNs > opened ? toNs - opened : 0);
}

void endPacedMidi() {
  if (port.paced && port.open && port.backend->delivered != nullptr) {
    while (!port.backend->delivered() && !detail::outputFailed()) waitPaced(-1, 1'000'000);
  }
  port.paced = false;
}

int outputRowCount() {
  return kOutputCount;
}

OutputRow outputRow(int index) {
  const MidiOutput& row = kOutputs[index];
  return OutputRow{row.name, row.argument, row.summary};
}

namespace detail {

bool readyToWrite(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  // An error or hang-up counts as ready: the write then tells what it is.
  return poll(&entry, 1, 0) == 1 && (entry.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

const char* writeError() {
  return std::strerror(errno != 0 ? errno : EIO);
}

bool writeByte(int fd, uint8_t byte, const char* what, const char* name) {
  for (;;) {
    const ssize_t written = write(fd, &byte, 1);
    if (written == 1) return true;
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    reportOutputFailure("pc98play: %s '%s': %s", what, name, writeError());
    return true;  // refused for good: the byte is dropped
  }
}

namespace {

// The outputs this build has, as PC98PLAY_MIDI spells them ("capture:FILE").
void builtOutputs(char* list, std::size_t size) {
  char spelled[kOutputCount][32];
  const char* names[kOutputCount];
  int count = 0;
  for (const MidiOutput& entry : kOutputs) {
    if (entry.prepare == nullptr) continue;
    if (entry.argument != nullptr) {
      std::snprintf(spelled[count], sizeof spelled[count], "%s:%s", entry.name, entry.argument);
    } else {
      std::snprintf(spelled[count], sizeof spelled[count], "%s", entry.name);
    }
    names[count] = spelled[count];
    ++count;
  }
  joinChoices(list, size, names, count);
}

}  // namespace

bool parseMidiOutput(const char* text, const MidiOutput*& output, const char*& argument,
                     char* error, std::size_t errorSize) {
  const char* colon = std::strchr(text, ':');
  const std::size_t nameLength =
      colon != nullptr ? static_cast<std::size_t>(colon - text) : std::strlen(text);
  char list[512];
  for (const MidiOutput& entry : kOutputs) {
    if ((entry.argument != nullptr) != (colon != nullptr)) continue;
    if (std::strlen(entry.name) != nameLength || std::strncmp(entry.name, text, nameLength) != 0) {
      continue;
    }
    if (entry.prepare == nullptr) {
      builtOutputs(list, sizeof list);
      formatError(error, errorSize, "pc98play: PC98PLAY_MIDI: %s: not in this build (outputs: %s)",
                  entry.name, list);
      return false;
    }
    output = &entry;
    argument = colon != nullptr ? colon + 1 : "";
    if (entry.argument != nullptr && *argument == '\0') {
      formatError(error, errorSize, "pc98play: PC98PLAY_MIDI: '%s' names no %s (use %s:%s)", text,
                  entry.argument, entry.name, entry.argument);
      return false;
    }
    return true;
  }
  builtOutputs(list, sizeof list);
  formatError(error, errorSize, "pc98play: PC98PLAY_MIDI: unknown output '%s' (use %s)", text,
              list);
  return false;
}

bool midiPrepare(const MidiOutput& output, const char* argument, const char* text, int noticeFd,
                 char* error, std::size_t errorSize) {
  midiReset();
  port.backend = output.prepare(MidiRequest{argument, text, noticeFd}, error, errorSize);
  return port.backend != nullptr;
}

void midiFlush() {
  if (port.backend != nullptr && port.backend->flush != nullptr) port.backend->flush();
}

void midiFinish() {
  if (port.backend != nullptr) port.backend->finish();
  port.open = false;
}

void midiReset() {
  midiFinish();
  port = PortState{};
}

}  // namespace detail
}  // namespace machine
