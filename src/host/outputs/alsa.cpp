// ALSA outputs: a sequencer client with one port connected to the ports the
// user named (events direct, unqueued), and raw MIDI devices.
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/machine_internal.h"
#include "host/outputs/backend.h"
#include "host/outputs/parse.h"

namespace machine::detail {
namespace {

// The message in alsaPrepare spells this limit out as "more than 16 ports named", so the two must
// change together.
constexpr int kMaxDestinations = 16;

// One instance serves both alsaPrepare and alsaSeqPrepareQuietly, so at most one sequencer output
// is open at a time. `pending` holds nothing meaningful until `hasPending` is set.
struct SeqState {
  snd_seq_t* seq = nullptr;
  int port = -1;
  midiparse::Parser parser;
  snd_seq_event_t pending;  // parsed but refused as busy; sent before the next byte
  bool hasPending = false;
};
SeqState seqState;

// At most one of `rawmidi` and `fd` is in use: `fd` for an argument that starts with a slash,
// `rawmidi` for any other. The operations tell the two apart by which one is set.
struct RawState {
  snd_rawmidi_t* rawmidi = nullptr;
  int fd = -1;  // a device given as a path
  char device[1024] = "";
};
RawState rawState;

void quietAlsaHandler(const char*, int, const char*, int, const char*, ...) {}

// --- sequencer

bool seqSendPending() {
  // True means that the slot is free, not that the event arrived: an event refused with any error
  // but -EAGAIN is reported and dropped, so that it cannot hold up the bytes behind it.
  if (!seqState.hasPending) return true;
  const int result = snd_seq_event_output_direct(seqState.seq, &seqState.pending);
  if (result == -EAGAIN) return false;
  seqState.hasPending = false;  // sent, or refused for good
  if (result < 0) reportOutputFailure("pc98play: ALSA sequencer: %s", snd_strerror(result));
  return true;
}

bool seqReady() {
  return seqSendPending();
}

// Bytes collect in the parser until one completes an event; until then nothing is sent. The call
// assumes that seqReady() returned true before it, because a completed event overwrites `pending`.
bool seqWrite(uint8_t byte, uint64_t) {
  snd_seq_event_t event;
  if (!midiparse::feed(seqState.parser, byte, event)) return true;
  snd_seq_ev_set_source(&event, seqState.port);
  snd_seq_ev_set_subs(&event);
  snd_seq_ev_set_direct(&event);
  seqState.pending = event;
  seqState.hasPending = true;
  // The result is ignored on purpose: the parser has already taken the byte, so returning false
  // would have the caller send it a second time. A busy event stays in `pending` for the next
  // seqReady().
  seqSendPending();
  return true;
}

void seqFinish() {
  if (seqState.seq != nullptr) {
    // Back to blocking mode first, so that a full queue makes the last pending event wait instead
    // of being refused with -EAGAIN and lost at the close.
    snd_seq_nonblock(seqState.seq, 0);
    seqSendPending();
    snd_seq_drain_output(seqState.seq);
    snd_seq_sync_output_queue(seqState.seq);
    snd_seq_close(seqState.seq);
  }
  // Outside the test above, so the parser is closed even when no client is open. The resets that
  // follow let a second call skip the sequencer calls.
  midiparse::close(seqState.parser);
  seqState.seq = nullptr;
  seqState.port = -1;
  seqState.hasPending = false;
}

// The optional operations stay null: a paced send has no descriptor to poll and looks again after
// a millisecond, and a byte counts as delivered once written.
constexpr MidiBackend kSeqBackend{seqReady, seqWrite, seqFinish};

// A port as aplaymidi's -p takes it: CLIENT:PORT, CLIENT.PORT, CLIENT
// (port 0) in decimal, or a client name. Numbers are checked here, because
// alsa-lib takes "20:x" for 20:0 and cuts "999999:0" down.
bool numericAddressValid(const char* text) {
  if (*text < '0' || *text > '9') return true;  // a client name: alsa-lib looks it up
  long client = 0;
  const char* at = text;
  while (*at >= '0' && *at <= '9') {
    client = client * 10 + (*at++ - '0');
    // Checked after each digit, so a long run of digits returns here before `client` can overflow:
    // "999999:0" stops at 999.
    if (client > 255) return false;
  }
  if (*at == '\0') return true;
  if (*at != ':' && *at != '.') return false;
  ++at;
  if (*at == '\0') return false;
  long portNumber = 0;
  while (*at >= '0' && *at <= '9') {
    portNumber = portNumber * 10 + (*at++ - '0');
    if (portNumber > 255) return false;
  }
  // Anything left after the digits refuses the text: "20:x" stops at the x and fails, while "20:0"
  // reaches the end and passes.
  return *at == '\0';
}

// Splits ALSA_OUTPUT_PORTS-style text at commas and spaces into `names`.
int splitPorts(char* text, char* names[], int capacity) {
  int count = 0;
  for (char* at = text; *at != '\0';) {
    while (*at == ',' || *at == ' ') *at++ = '\0';
    if (*at == '\0') break;
    if (count == capacity) return -1;
    names[count++] = at;
    while (*at != '\0' && *at != ',' && *at != ' ') ++at;
  }
  return count;
}

bool seqOpenClient(char* error, std::size_t errorSize, const char* text) {
  silenceAlsaLib();
  // Non-blocking mode is what lets seqSendPending() see -EAGAIN instead of stalling the main line.
  const int result = snd_seq_open(&seqState.seq, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK);
  if (result < 0) {
    seqState.seq = nullptr;
    formatError(error, errorSize, "pc98play: PC98PLAY_MIDI=%s: cannot open the ALSA sequencer: %s",
                text, snd_strerror(result));
    return false;
  }
  snd_seq_set_client_name(seqState.seq, "pc98play");
  // The port is readable and open to read subscriptions because events flow out of it: the
  // destinations are subscribed to it with snd_seq_connect_to.
  seqState.port = snd_seq_create_simple_port(
      seqState.seq, "pc98play", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (seqState.port < 0 || !midiparse::open(seqState.parser)) {
    // The message is made before seqFinish(), which sets `port` back to -1 and would lose the
    // error code. A valid port here means that the parser failed, which is reported as out of
    // memory.
    formatError(error, errorSize, "pc98play: PC98PLAY_MIDI=%s: cannot create an ALSA port: %s",
                text, snd_strerror(seqState.port < 0 ? seqState.port : -ENOMEM));
    seqFinish();
    return false;
  }
  return true;
}

// Walks every port of every other client and keeps the best rank. `found` is written only when the
// result is true.
bool seqFindPort(snd_seq_addr_t& found) {
  snd_seq_client_info_t* client;
  snd_seq_port_info_t* portInfo;
  snd_seq_client_info_alloca(&client);
  snd_seq_port_info_alloca(&portInfo);
  const int self = snd_seq_client_id(seqState.seq);
  int bestRank = 0;
  // The query returns the next number above the one set, so -1 starts the walk at client 0; the
  // port walk below starts the same way.
  snd_seq_client_info_set_client(client, -1);
  while (snd_seq_query_next_client(seqState.seq, client) >= 0) {
    const int id = snd_seq_client_info_get_client(client);
    if (id == self) continue;
    snd_seq_port_info_set_client(portInfo, id);
    snd_seq_port_info_set_port(portInfo, -1);
    while (snd_seq_query_next_port(seqState.seq, portInfo) >= 0) {
      const int rank = alsaPortRank(snd_seq_client_info_get_name(client),
                                    snd_seq_port_info_get_capability(portInfo),
                                    snd_seq_port_info_get_type(portInfo));
      // Strictly greater, so the first port of equal rank wins and rank 0 is never taken. With
      // ranks 1, 2, 2 in turn, the second port is chosen.
      if (rank > bestRank) {
        bestRank = rank;
        found = *snd_seq_port_info_get_addr(portInfo);
      }
    }
  }
  return bestRank > 0;
}

// --- raw MIDI

bool rawReady() {
  if (rawState.fd >= 0) return readyToWrite(rawState.fd);
  return true;  // snd_rawmidi_write itself says when it is busy
}

bool rawWrite(uint8_t byte, uint64_t) {
  if (rawState.fd >= 0) return writeByte(rawState.fd, byte, "raw MIDI device", rawState.device);
  const ssize_t result = snd_rawmidi_write(rawState.rawmidi, &byte, 1);
  if (result == 1) return true;
  // Nothing was taken, so false makes the caller offer the same byte again. Any other error is
  // reported below and the byte dropped.
  if (result == 0 || result == -EAGAIN) return false;
  reportOutputFailure("pc98play: raw MIDI device '%s': %s", rawState.device,
                      snd_strerror(static_cast<int>(result)));
  return true;
}

void rawFinish() {
  if (rawState.rawmidi != nullptr) {
    // The device was opened non-blocking; blocking mode lets the drain wait until the buffered
    // bytes have gone out.
    snd_rawmidi_nonblock(rawState.rawmidi, 0);
    snd_rawmidi_drain(rawState.rawmidi);
    snd_rawmidi_close(rawState.rawmidi);
  }
  if (rawState.fd >= 0) close(rawState.fd);  // the driver drains on close
  // Clears the handle, the descriptor and the name together, so a second call finds nothing to
  // close.
  rawState = RawState{};
}

int rawDescriptor() {
  if (rawState.rawmidi == nullptr) return rawState.fd;
  pollfd entry{-1, 0, 0};
  // There is room for one descriptor only; any result but 1 gives -1, and the caller then retries
  // by time instead of polling.
  return snd_rawmidi_poll_descriptors(rawState.rawmidi, &entry, 1) == 1 ? entry.fd : -1;
}

// Whether the driver's buffer has sent out everything written to it.
bool rawDelivered() {
  if (rawState.rawmidi == nullptr) {
    int queued = 0;  // a device path: a line that is a terminal tells; others take it at once
    // A descriptor that does not answer TIOCOUTQ counts as delivered, so nobody waits for a count
    // that never comes.
    return rawState.fd < 0 || ioctl(rawState.fd, TIOCOUTQ, &queued) != 0 || queued == 0;
  }
  snd_rawmidi_params_t* params = nullptr;
  snd_rawmidi_status_t* status = nullptr;
  snd_rawmidi_params_alloca(&params);
  snd_rawmidi_status_alloca(&status);
  if (snd_rawmidi_params_current(rawState.rawmidi, params) < 0 ||
      snd_rawmidi_status(rawState.rawmidi, status) < 0) {
    // An unreadable status also counts as delivered, for the same reason.
    return true;
  }
  // The buffer is empty when all of it is free: with 4096 bytes of buffer and 3 still waiting,
  // 4093 are available and the answer is false.
  return snd_rawmidi_status_get_avail(status) >= snd_rawmidi_params_get_buffer_size(params);
}

constexpr MidiBackend kRawBackend{rawReady, rawWrite,      rawFinish,
                                  nullptr,  rawDescriptor, rawDelivered};

}  // namespace

int alsaPortRank(const char* clientName, unsigned capability, unsigned type) {
  constexpr unsigned kWrite = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
  // Both bits are required: a port that can be written but not subscribed to could not be
  // connected by snd_seq_connect_to.
  if ((capability & kWrite) != kWrite) return 0;
  if (std::strcmp(clientName, "Midi Through") == 0) return 0;
  // Tested before the synthesizer types, so a port that carries both kinds of flag ranks 2.
  if ((type & SND_SEQ_PORT_TYPE_HARDWARE) != 0 && (type & SND_SEQ_PORT_TYPE_MIDI_GENERIC) != 0) {
    return 2;
  }
  if ((type & (SND_SEQ_PORT_TYPE_SYNTHESIZER | SND_SEQ_PORT_TYPE_SYNTH)) != 0) return 1;
  return 0;
}

void silenceAlsaLib() {
  // The handler is global to the process, so it also covers alsa-lib calls made elsewhere.
  snd_lib_error_set_handler(quietAlsaHandler);
}

// The argument wins over ALSA_OUTPUT_PORTS, which is read only when the argument is empty. Length,
// count and number format are all checked before the client is opened, so those errors have
// nothing to close.
const MidiBackend* alsaPrepare(const MidiRequest& request, char* error, std::size_t errorSize) {
  seqFinish();
  const char* ports = *request.argument != '\0' ? request.argument : nullptr;
  const char* text = request.text;
  char list[512];
  const char* source = ports;
  if (source == nullptr) {
    source = std::getenv("ALSA_OUTPUT_PORTS");
    if (source == nullptr || *source == '\0') {
      formatError(error, errorSize,
                  "pc98play: PC98PLAY_MIDI=%s: no port named (use alsa:PORT or set "
                  "ALSA_OUTPUT_PORTS; list ports with aplaymidi -l)",
                  text);
      return nullptr;
    }
  }
  // Equal length is refused too, since the terminator needs a byte: at most 511 characters fit,
  // which keeps the copy below within `list`.
  if (std::strlen(source) >= sizeof list) {
    formatError(error, errorSize, "pc98play: PC98PLAY_MIDI=%s: port list too long", text);
    return nullptr;
  }
  std::strcpy(list, source);
  char* names[kMaxDestinations];
  const int count = splitPorts(list, names, kMaxDestinations);
  if (count <= 0) {
    formatError(error, errorSize, "pc98play: PC98PLAY_MIDI=%s: %s", text,
                count == 0 ? "no port named" : "more than 16 ports named");
    return nullptr;
  }
  for (int i = 0; i < count; ++i) {
    if (!numericAddressValid(names[i])) {
      formatError(error, errorSize,
                  "pc98play: PC98PLAY_MIDI=%s: '%s' is not a port (use CLIENT:PORT, numbers up "
                  "to 255, or a client name)",
                  text, names[i]);
      return nullptr;
    }
  }
  if (!seqOpenClient(error, errorSize, text)) return nullptr;
  // All or nothing: the first name that cannot be resolved or connected closes the client, which
  // also ends the connections already made. `result` holds the error of whichever step failed.
  for (int i = 0; i < count; ++i) {
    snd_seq_addr_t address;
    int result = snd_seq_parse_address(seqState.seq, &address, names[i]);
    if (result >= 0)
      result = snd_seq_connect_to(seqState.seq, seqState.port, address.client, address.port);
    if (result < 0) {
      formatError(error, errorSize, "pc98play: PC98PLAY_MIDI=%s: cannot connect to port '%s': %s",
                  text, names[i], snd_strerror(result));
      seqFinish();
      return nullptr;
    }
  }
  return &kSeqBackend;
}

const MidiBackend* alsaSeqPrepareQuietly() {
  seqFinish();
  // Receives the message that seqOpenClient() insists on writing and is then discarded, which
  // keeps this path quiet.
  char error[256];
  if (!seqOpenClient(error, sizeof error, "auto")) return nullptr;
  snd_seq_addr_t address;
  // The order matters: `address` is set only when seqFindPort() returns true, and the short
  // circuit keeps the connect from reading it otherwise.
  if (!seqFindPort(address) ||
      snd_seq_connect_to(seqState.seq, seqState.port, address.client, address.port) < 0) {
    seqFinish();
    return nullptr;
  }
  return &kSeqBackend;
}

const MidiBackend* rawMidiPrepare(const MidiRequest& request, char* error, std::size_t errorSize) {
  rawFinish();
  const char* device = request.argument;
  silenceAlsaLib();
  // Must come after rawFinish(), which clears the name. The copy serves messages only and may be
  // cut; the device is opened by the full argument.
  std::snprintf(rawState.device, sizeof rawState.device, "%s", device);
  if (device[0] == '/') {
    rawState.fd = open(device, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (rawState.fd < 0) {
      formatError(error, errorSize, "pc98play: cannot open raw MIDI device '%s': %s", device,
                  std::strerror(errno));
      return nullptr;
    }
  } else {
    // The null first argument asks for no input side. Names that are not paths, such as "hw:1,0",
    // are resolved by alsa-lib.
    const int result = snd_rawmidi_open(nullptr, &rawState.rawmidi, device, SND_RAWMIDI_NONBLOCK);
    if (result < 0) {
      rawState.rawmidi = nullptr;
      formatError(error, errorSize, "pc98play: cannot open raw MIDI device '%s': %s", device,
                  snd_strerror(result));
      return nullptr;
    }
  }
  return &kRawBackend;
}

namespace {

// "%-24s %s" as the list's lines are.
void listLine(std::FILE* out, const char* output, const char* what) {
  std::fprintf(out, "%-24s %s\n", output, what);
}

void listSequencerPorts(std::FILE* out, std::FILE* err) {
  snd_seq_t* seq = nullptr;
  const int opened = snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK);
  // A missing sequencer ends only this half of the list; listAlsaOutputs() still goes on to the
  // raw devices.
  if (opened < 0) {
    std::fprintf(err, "pc98play: no ALSA sequencer: %s\n", snd_strerror(opened));
    return;
  }
  constexpr unsigned kWrite = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
  snd_seq_client_info_t* client;
  snd_seq_port_info_t* portInfo;
  snd_seq_client_info_alloca(&client);
  snd_seq_port_info_alloca(&portInfo);
  snd_seq_client_info_set_client(client, -1);
  while (snd_seq_query_next_client(seq, client) >= 0) {
    const int id = snd_seq_client_info_get_client(client);
    snd_seq_port_info_set_client(portInfo, id);
    snd_seq_port_info_set_port(portInfo, -1);
    while (snd_seq_query_next_port(seq, portInfo) >= 0) {
      // Filters by capability, not by alsaPortRank(), so ports that `auto` would pass over, "Midi
      // Through" among them, are still listed.
      if ((snd_seq_port_info_get_capability(portInfo) & kWrite) != kWrite) continue;
      char output[64];
      char what[256];
      // Written as the setting takes it: client 20, port 0 gives "alsa:20:0", whose part after the
      // first colon passes numericAddressValid().
      std::snprintf(output, sizeof output, "alsa:%d:%d", id, snd_seq_port_info_get_port(portInfo));
      std::snprintf(what, sizeof what, "%s: %s", snd_seq_client_info_get_name(client),
                    snd_seq_port_info_get_name(portInfo));
      listLine(out, output, what);
    }
  }
  snd_seq_close(seq);
}

void listRawMidiDevices(std::FILE* out) {
  // Starting at -1 asks for the first card, and snd_card_next sets -1 again after the last, which
  // ends the loop. The device loop below works the same way.
  for (int card = -1; snd_card_next(&card) >= 0 && card >= 0;) {
    char name[32];
    std::snprintf(name, sizeof name, "hw:%d", card);
    snd_ctl_t* control = nullptr;
    // A card whose control cannot be opened is skipped; nothing was opened, so passing over the
    // close below is right.
    if (snd_ctl_open(&control, name, 0) < 0) continue;
    for (int device = -1; snd_ctl_rawmidi_next_device(control, &device) >= 0 && device >= 0;) {
      snd_rawmidi_info_t* info;
      snd_rawmidi_info_alloca(&info);
      snd_rawmidi_info_set_device(info, static_cast<unsigned>(device));
      snd_rawmidi_info_set_stream(info, SND_RAWMIDI_STREAM_OUTPUT);
      if (snd_ctl_rawmidi_info(control, info) < 0) continue;  // input only
      char output[64];
      std::snprintf(output, sizeof output, "rawmidi:hw:%d,%d", card, device);
      listLine(out, output, snd_rawmidi_info_get_name(info));
    }
    snd_ctl_close(control);
  }
}

}  // namespace

void listAlsaOutputs(std::FILE* out, std::FILE* err) {
  // Comes first, because probing absent devices would otherwise put alsa-lib's own messages among
  // the list's output.
  silenceAlsaLib();
  listSequencerPorts(out, err);
  listRawMidiDevices(out);
}

}  // namespace machine::detail
