// The song's tempo map and length, and the seek: both come from quiet
// readings of the stored tracks in playing order (a "chase") through the
// decoder that playing uses. The tables they fill are sized from the song
// when it is loaded, so that nothing is allocated while it plays.
#include "sequencer/song_map.h"

#include <algorithm>
#include <cstdlib>

#include "common/common.h"
#include "common/tracks.h"
#include "machine/machine.h"
#include "sequencer/event_output.h"
#include "sequencer/loop_points.h"
#include "sequencer/scheduler.h"
#include "sequencer/song_text.h"
#include "sequencer/track_reader.h"
#include "textui/text_panels.h"
#include "visual/note_list.h"
#include "visual/visualizer.h"

namespace sequencer {

using common::TrackState;

namespace {

__extension__ typedef unsigned __int128 Wide;

// ---------------------------------------------------------------------------
// The tables

struct TempoChange {
  uint64_t tick;
  uint32_t microseconds;  // the beat played
  int16_t bpm;            // its whole number, as the track reader makes it
  Wide start;             // song time of `tick` in 2^-32 ns, at the offset the table was timed for
};

constexpr int kFineBits = 32;

// One data entry, increment or decrement (controllers 6, 38, 96, 97) kept
// for a parameter, in a pool; `next` links a parameter's steps in order.
struct DataStep {
  int32_t next;
  uint8_t controller;
  uint8_t value;
};

// A parameter number met on a channel and the data steps that make its
// value: those since its last data entry MSB, which sets the value afresh,
// and the LSB (38) that came last before that entry, for the modules that
// keep the LSB through a new MSB.
struct Parameter {
  int32_t next;      // the channel's next parameter, in the order first set
  int32_t hashNext;  // the next parameter in the same bucket
  int32_t firstStep, lastStep;
  uint32_t key;
  int16_t lsbBefore;  // -1: none
};

struct Tables {
  void* memory = nullptr;
  TempoChange* changes = nullptr;  // [0]: 120 BPM from tick 0
  int changeCapacity = 0;
  Parameter* parameters = nullptr;
  DataStep* steps = nullptr;
  int dataCapacity = 0;  // parameters and steps: one at most per data controller of the song
  int32_t* buckets = nullptr;
  uint32_t bucketMask = 0;
  bool prepared = false;
};
Tables tables;

struct SongMap {
  int count = 1;
  uint64_t endTick = 0;
  int16_t timedForOffset = 0;
  bool timed = false;
  common::ChannelState startChannels[16];  // as the song began
};
SongMap songMap;

// What the map's reading counts for the chase's tables.
struct Counts {
  int dataControllers = 0;
};
Counts counts;

machine::TickPeriod periodOf(const TempoChange& change) {
  return tempoPeriod(change.microseconds, change.bpm, common::tempoOffset);
}

// Song times from here on lie past the clock's end (2^64 ns): spans and
// their sums stop here instead of overflowing.
constexpr Wide kFineEnd = static_cast<Wide>(UINT64_MAX) << kFineBits;

// The time of `ticks` ticks at `change`'s tempo in 2^-32 ns, rounded down,
// so that thousands of changes add up to the nanosecond.
Wide spanFine(const TempoChange& change, uint64_t ticks) {
  const machine::TickPeriod period = periodOf(change);
  const Wide product = static_cast<Wide>(ticks) * period.ns;  // below 2^126
  const Wide whole = product / period.ticks;
  if (whole >= UINT64_MAX) return kFineEnd;
  return (whole << kFineBits) + ((product % period.ticks) << kFineBits) / period.ticks;
}

// The start times of the changes at the tempo offset in force.
void timeChanges() {
  if (songMap.timed && songMap.timedForOffset == common::tempoOffset) return;
  tables.changes[0].start = 0;
  for (int i = 1; i < songMap.count; ++i) {
    const TempoChange& before = tables.changes[i - 1];
    const Wide start = before.start + spanFine(before, tables.changes[i].tick - before.tick);
    tables.changes[i].start = start < kFineEnd ? start : kFineEnd;
  }
  songMap.timedForOffset = common::tempoOffset;
  songMap.timed = true;
}

// The last change at or before `tick`.
const TempoChange& changeAt(uint64_t tick) {
  int low = 0;
  int high = songMap.count - 1;
  while (low < high) {
    const int middle = (low + high + 1) / 2;
    if (tables.changes[middle].tick <= tick) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return tables.changes[low];
}

void addTempoChange(uint64_t tick, uint32_t microseconds) {
  const int16_t bpm = common::tempoFromMicroseconds(microseconds);
  TempoChange& last = tables.changes[songMap.count - 1];
  if (last.tick == tick) {
    last.microseconds = microseconds;  // the later of two at one tick is the one in force
    last.bpm = bpm;
    return;
  }
  if (songMap.count >= tables.changeCapacity) return;  // counted when loaded: never
  tables.changes[songMap.count++] = TempoChange{tick, microseconds, bpm, 0};
}

// ---------------------------------------------------------------------------
// The chase: what playing to a position leaves in the sound module

// The mode messages: local control (122), omni off and on (124, 125), mono
// and poly (126, 127). Each pair keeps its last; the three go in song order.
enum ModeKind : uint8_t { kLocal, kOmni, kMonoPoly, kModeKinds };

struct ChannelChase {
  int16_t program;                         // last program change
  int16_t bankMsb, bankLsb;                // the bank select last sent
  int16_t programBankMsb, programBankLsb;  // the bank select as the last program came
  int16_t controllers[128];
  // The order in which each controller came last, against the last Reset All
  // Controllers (121), which the module then applies to what came before.
  uint32_t controllerOrder[128];
  uint32_t resetAllOrder;              // 0: none came
  int16_t modeController[kModeKinds];  // -1: none
  uint8_t modeValue[kModeKinds];
  uint32_t modeOrder[kModeKinds];
  int16_t rpnMsb, rpnLsb, nrpnMsb, nrpnLsb;
  int8_t selected;         // -1 none, 1 RPN, 0 NRPN: which numbers the data entries go to
  int32_t current;         // the parameter they go to; -1: to be looked up
  int32_t firstParameter;  // in the order first set
  int32_t lastParameter;
  int16_t bendLsb, bendMsb;
  int16_t pressure;
  uint32_t bendOrder, pressureOrder;
  common::ChannelState state;  // as playing leaves it
};

struct Chase {
  ChannelChase channels[16];
  uint32_t order;  // counts the chased channel messages: their song order
  int parametersUsed;
  int stepsUsed;
  int32_t freeSteps;  // steps given back, linked by `next`
};
Chase chase;

// Map: the tempo map, the end and the loop; Chase: what a seek sends;
// Quiet: only the tracks' positions.
enum class Mode : uint8_t { Map, Chase, Quiet };

// Forgets what the song sent the channels before a reset of the module.
void forgetChannels() {
  for (int number = 0; number < 16; ++number) {
    ChannelChase& channel = chase.channels[number];
    channel.program = -1;
    channel.bankMsb = channel.bankLsb = -1;
    channel.programBankMsb = channel.programBankLsb = -1;
    for (int16_t& value : channel.controllers) value = -1;
    for (uint32_t& order : channel.controllerOrder) order = 0;
    channel.resetAllOrder = 0;
    for (int16_t& controller : channel.modeController) controller = -1;
    channel.rpnMsb = channel.rpnLsb = channel.nrpnMsb = channel.nrpnLsb = -1;
    channel.selected = -1;
    channel.current = -1;
    channel.firstParameter = channel.lastParameter = -1;
    channel.bendLsb = channel.bendMsb = -1;
    channel.pressure = -1;
    channel.bendOrder = channel.pressureOrder = 0;
  }
  for (uint32_t i = 0; i <= tables.bucketMask && tables.buckets != nullptr; ++i) {
    tables.buckets[i] = -1;
  }
}

void resetChase() {
  forgetChannels();
  for (int number = 0; number < 16; ++number) {
    chase.channels[number].state = songMap.startChannels[number];
    chase.channels[number].state.enabled = common::channels[number].enabled;
  }
  chase.order = 0;
  chase.parametersUsed = 0;
  chase.stepsUsed = 0;
  chase.freeSteps = -1;
}

// The system exclusives that reset a whole module: GM System On (GM and
// GM2), GS reset, XG System On. kAnyDevice matches any device number,
// kXgDevice 10h to 1Fh.
constexpr int16_t kAnyDevice = -1;
constexpr int16_t kXgDevice = -2;
constexpr int kResetBytesAtMost = 11;
struct ModuleReset {
  int length;
  int16_t bytes[kResetBytesAtMost];
};
constexpr ModuleReset kModuleResets[] = {
    {6, {0xF0, 0x7E, kAnyDevice, 0x09, 0x01, 0xF7}},
    {6, {0xF0, 0x7E, kAnyDevice, 0x09, 0x03, 0xF7}},
    {11, {0xF0, 0x41, kAnyDevice, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7}},
    {9, {0xF0, 0x43, kXgDevice, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7}},
};

bool isModuleReset(const uint8_t* message, int length) {
  for (const ModuleReset& reset : kModuleResets) {
    if (reset.length != length) continue;
    int i = 0;
    for (; i < length; ++i) {
      const int16_t want = reset.bytes[i];
      if (want == kAnyDevice) continue;
      if (want == kXgDevice && (message[i] & 0xF0) == 0x10) continue;
      if (message[i] != want) break;
    }
    if (i == length) return true;
  }
  return false;
}

// The parameter the data entries of channel `number` go to now, added when
// new; -1 when no parameter number is selected.
int32_t selectedParameter(int number) {
  ChannelChase& channel = chase.channels[number];
  if (channel.selected < 0) return -1;
  if (channel.current >= 0) return channel.current;
  const bool registered = channel.selected == 1;
  const int16_t msb = registered ? channel.rpnMsb : channel.nrpnMsb;
  const int16_t lsb = registered ? channel.rpnLsb : channel.nrpnLsb;
  const uint32_t key = (static_cast<uint32_t>(number) << 17) | (registered ? 1u << 16 : 0u) |
                       (static_cast<uint32_t>(msb + 1) << 8) | static_cast<uint32_t>(lsb + 1);
  const uint32_t bucket = (key * 2654435761u >> 7) & tables.bucketMask;
  for (int32_t at = tables.buckets[bucket]; at >= 0; at = tables.parameters[at].hashNext) {
    if (tables.parameters[at].key == key) return channel.current = at;
  }
  if (chase.parametersUsed >= tables.dataCapacity) return -1;  // counted when loaded: never
  const int32_t added = chase.parametersUsed++;
  tables.parameters[added] = Parameter{-1, tables.buckets[bucket], -1, -1, key, -1};
  tables.buckets[bucket] = added;
  if (channel.lastParameter >= 0) {
    tables.parameters[channel.lastParameter].next = added;
  } else {
    channel.firstParameter = added;
  }
  channel.lastParameter = added;
  return channel.current = added;
}

void addDataStep(Parameter& parameter, uint8_t controller, uint8_t value) {
  if (controller == 6 && parameter.firstStep >= 0) {
    // A data entry MSB sets the value afresh: the steps before it are spent.
    for (int32_t at = parameter.firstStep; at >= 0; at = tables.steps[at].next) {
      if (tables.steps[at].controller == 38) parameter.lsbBefore = tables.steps[at].value;
    }
    tables.steps[parameter.lastStep].next = chase.freeSteps;
    chase.freeSteps = parameter.firstStep;
    parameter.firstStep = parameter.lastStep = -1;
  }
  if (controller == 38 && parameter.lastStep >= 0 &&
      tables.steps[parameter.lastStep].controller == 38) {
    tables.steps[parameter.lastStep].value = value;  // one LSB replaces the one just before
    return;
  }
  int32_t step = chase.freeSteps;
  if (step >= 0) {
    chase.freeSteps = tables.steps[step].next;
  } else {
    if (chase.stepsUsed >= tables.dataCapacity) return;  // counted when loaded: never
    step = chase.stepsUsed++;
  }
  tables.steps[step] = DataStep{-1, controller, value};
  if (parameter.lastStep >= 0) {
    tables.steps[parameter.lastStep].next = step;
  } else {
    parameter.firstStep = step;
  }
  parameter.lastStep = step;
}

bool isDataController(uint8_t controller) {
  return controller == 6 || controller == 38 || controller == 96 || controller == 97;
}

void chaseMode(ChannelChase& channel, ModeKind kind, uint8_t controller, uint8_t value) {
  channel.modeController[kind] = controller;
  channel.modeValue[kind] = value;
  channel.modeOrder[kind] = chase.order;
}

void chaseController(int number, uint8_t controller, uint8_t value) {
  ChannelChase& channel = chase.channels[number];
  switch (controller) {
    case 0:
      channel.bankMsb = value;
      return;
    case 32:
      channel.bankLsb = value;
      return;
    case 101:
    case 100:
      (controller == 101 ? channel.rpnMsb : channel.rpnLsb) = value;
      channel.selected = 1;
      channel.current = -1;
      return;
    case 99:
    case 98:
      (controller == 99 ? channel.nrpnMsb : channel.nrpnLsb) = value;
      channel.selected = 0;
      channel.current = -1;
      return;
    case 6:
    case 38:
    case 96:
    case 97: {
      const int32_t parameter = selectedParameter(number);
      if (parameter >= 0) addDataStep(tables.parameters[parameter], controller, value);
      return;
    }
    case 120:
    case 123:
      return;  // the notes are empty after a seek anyway
    case 121:
      // Reset All Controllers: sent again after the controllers, bend and
      // pressure that came before it, so that the module resets what it
      // resets; it leaves the parameters' values and selects none.
      channel.resetAllOrder = chase.order;
      channel.rpnMsb = channel.rpnLsb = channel.nrpnMsb = channel.nrpnLsb = -1;
      channel.selected = -1;
      channel.current = -1;
      return;
    case 122:
      chaseMode(channel, kLocal, controller, value);
      return;
    case 124:
    case 125:
      chaseMode(channel, kOmni, controller, value);
      return;
    case 126:
    case 127:
      chaseMode(channel, kMonoPoly, controller, value);
      return;
    default:
      channel.controllers[controller] = value;
      channel.controllerOrder[controller] = chase.order;
  }
}

// One channel message as the event output reads it (data bytes as 7 bits
// for the tables, as the module and ChannelState take them).
void chaseMessage(uint8_t status, uint8_t first, uint8_t second) {
  const int number = status & 0x0F;
  ChannelChase& channel = chase.channels[number];
  const uint8_t low = first & 0x7F;
  const uint8_t high = second & 0x7F;
  ++chase.order;
  switch (status >> 4) {
    case 0x9:
      if (channel.state.program == 0xFF) channel.state.program = 0;
      break;
    case 0xB:
      chaseController(number, low, high);
      break;
    case 0xC:
      channel.program = low;
      channel.programBankMsb = channel.bankMsb;
      channel.programBankLsb = channel.bankLsb;
      channel.state.program = low;
      break;
    case 0xD:
      channel.pressure = low;
      channel.pressureOrder = chase.order;
      break;
    case 0xE:
      channel.bendLsb = low;
      channel.bendMsb = high;
      channel.bendOrder = chase.order;
      break;
    default:
      break;
  }
  if (channel.state.enabled != 0) recordChannelState(channel.state, status, low, high);
}

// A system exclusive met by the chase is sent at once, in song order. One
// that resets the module makes the chase forget what the channels had.
bool chaseSystemExclusive(TrackState& track, uint8_t status, uint16_t length) {
  machine::sendMidiByte(status);
  lastSentStatus = status;
  uint8_t message[kResetBytesAtMost] = {status};
  uint8_t byte = 0;
  for (uint16_t n = 0; n < length; ++n) {
    if (!takeByte(track, byte)) return false;
    machine::sendMidiByte(byte);
    if (n + 1 < kResetBytesAtMost) message[n + 1] = byte;
  }
  if (length + 1 <= kResetBytesAtMost && isModuleReset(message, length + 1)) forgetChannels();
  return true;
}

// ---------------------------------------------------------------------------
// The quiet reading

enum class ScanState : uint8_t { Idle, Live, Parked, Ended };

// The quiet reading's own copy of every track, with its state, the heap of
// live tracks and the flags of those to queue again: in place for up to 32
// tracks, taken when the song is loaded for more.
struct ScanTables {
  TrackState* tracks;
  ScanState* states;
  uint32_t* heap;
  bool* queued;
};
TrackState scanTracksInPlace[common::kTracksInPlace];
ScanState scanStatesInPlace[common::kTracksInPlace];
uint32_t heapInPlace[common::kTracksInPlace];
bool queuedInPlace[common::kTracksInPlace];
constexpr ScanTables kScanInPlace = {scanTracksInPlace, scanStatesInPlace, heapInPlace,
                                     queuedInPlace};
ScanTables scan = kScanInPlace;
void* scanMemory = nullptr;

bool reserveScanTables(uint32_t count) {
  std::free(scanMemory);
  scanMemory = nullptr;
  scan = kScanInPlace;
  if (count <= common::kTracksInPlace) return true;
  scanMemory = std::malloc(
      count * (sizeof(TrackState) + sizeof(ScanState) + sizeof(uint32_t) + sizeof(bool)));
  if (scanMemory == nullptr) return false;
  auto* at = static_cast<unsigned char*>(scanMemory);
  scan.tracks = reinterpret_cast<TrackState*>(at);
  at += count * sizeof(TrackState);
  scan.heap = reinterpret_cast<uint32_t*>(at);
  at += count * sizeof(uint32_t);
  scan.states = reinterpret_cast<ScanState*>(at);
  at += count * sizeof(ScanState);
  scan.queued = reinterpret_cast<bool*>(at);
  return true;
}

enum class Step : uint8_t { Done, EndOfTrack, Malformed };

// Reads the event at the track's position as playing does, through the
// same decoder. `waited` tells whether the play loop waits for its time
// (every event but a meta event other than a tempo).
Step scanEvent(TrackState& track, Mode mode, bool& waited) {
  waited = false;
  if (!takeByte(track, track.status)) return Step::Malformed;
  const EventKind kind = takeEventStatus(track);
  waited = kind != EventKind::Meta;
  switch (kind) {
    case EventKind::Meta: {
      if (mode == Mode::Map) noteLoopMeta(track.eventTime, track);
      uint8_t type = 0;
      uint32_t microseconds = 0;
      if (!takeMetaEvent(track, type, microseconds)) return Step::Malformed;
      if (type == 0x2F) return Step::EndOfTrack;
      if (type != 0x51) return Step::Done;
      waited = true;
      if (mode == Mode::Map && microseconds != 0) addTempoChange(track.eventTime, microseconds);
      return Step::Done;
    }
    case EventKind::SystemExclusive: {
      uint32_t length = 0;
      if (!takeVarLen(track, length)) return Step::Malformed;
      if (mode == Mode::Chase) {
        return chaseSystemExclusive(track, track.status, static_cast<uint16_t>(length))
                   ? Step::Done
                   : Step::Malformed;
      }
      return skipBytes(track, static_cast<uint16_t>(length)) ? Step::Done : Step::Malformed;
    }
    case EventKind::Illegal:
      return Step::Malformed;
    case EventKind::Channel:
      break;
  }
  uint8_t first = 0;
  uint8_t second = 0;
  if (!takeByte(track, first)) return Step::Malformed;
  if (channelDataBytes(track.status) == 2 && !takeByte(track, second)) return Step::Malformed;
  if (mode == Mode::Map && (track.status >> 4) == 0xB && isDataController(first & 0x7F)) {
    ++counts.dataControllers;
  }
  if (mode == Mode::Map && (track.status >> 4) == 0xB)
    noteLoopController(track.eventTime, first & 0x7F);
  if (mode == Mode::Chase) chaseMessage(track.status, first, second);
  return Step::Done;
}

// Reads all tracks in playing order up to (not including) the events at
// `untilTick`. Tracks are left in scan.tracks at their next event with their
// scan.states. Playing order is tick by tick, and within a tick track by
// track in index order, each track's events of that tick in file order, as
// the play loop's queue gives them.
// The heap of live tracks: the earliest next event first, equal times by
// track number, as the play loop's queue orders them.
bool scansBefore(uint32_t a, uint32_t b) {
  const uint64_t timeA = scan.tracks[a].eventTime;
  const uint64_t timeB = scan.tracks[b].eventTime;
  return timeA < timeB || (timeA == timeB && a < b);
}

void heapPush(uint32_t& size, uint32_t index) {
  uint32_t at = size++;
  while (at > 0) {
    const uint32_t parent = (at - 1) / 2;
    if (!scansBefore(index, scan.heap[parent])) break;
    scan.heap[at] = scan.heap[parent];
    at = parent;
  }
  scan.heap[at] = index;
}

void heapPop(uint32_t& size) {
  const uint32_t last = scan.heap[--size];
  uint32_t at = 0;
  for (;;) {
    uint32_t child = 2 * at + 1;
    if (child >= size) break;
    if (child + 1 < size && scansBefore(scan.heap[child + 1], scan.heap[child])) ++child;
    if (!scansBefore(scan.heap[child], last)) break;
    scan.heap[at] = scan.heap[child];
    at = child;
  }
  if (size > 0) scan.heap[at] = last;
}

void scanSong(uint64_t untilTick, Mode mode) {
  uint32_t live = 0;
  for (uint32_t i = 0; i < common::trackCount; ++i) {
    scan.states[i] = ScanState::Idle;
    const TrackState& stored = common::tracks[i];
    if (stored.firstChunk == nullptr) continue;
    TrackState& track = scan.tracks[i];
    track = stored;
    track.currentChunk = stored.firstChunk;
    track.readIndex = 0;
    track.bytesLeft = stored.firstChunk->length;
    track.runningStatus = 0;
    track.status = 0;
    uint32_t delta = 0;
    if (!takeVarLen(track, delta)) continue;  // the play loop reports it at once
    track.eventTime = delta;
    scan.states[i] = ScanState::Live;
    heapPush(live, i);
  }
  while (live > 0) {
    const uint32_t index = scan.heap[0];
    TrackState& track = scan.tracks[index];
    const uint64_t tick = track.eventTime;
    if (tick >= untilTick) break;
    heapPop(live);
    while (scan.states[index] == ScanState::Live && track.eventTime == tick) {
      const TrackState before = track;
      bool waited = false;
      const Step step = scanEvent(track, mode, waited);
      if (mode == Mode::Map && step == Step::Done) noteSongText(before, index);
      if (waited && mode == Mode::Map && tick > songMap.endTick) songMap.endTick = tick;
      uint32_t delta = 0;
      if (step == Step::Done && takeVarLen(track, delta)) {
        track.eventTime += delta;
        continue;
      }
      // Ended, or malformed: a malformed event stays where it is, so that
      // the play loop meets it and reports it.
      if (step == Step::EndOfTrack) {
        scan.states[index] = ScanState::Ended;
      } else {
        track = before;
        scan.states[index] = ScanState::Parked;
      }
    }
    if (scan.states[index] == ScanState::Live) heapPush(live, index);
  }
}

// ---------------------------------------------------------------------------
// Sending the chased state

void sendParameterNumber(uint8_t status, uint8_t msbController, int16_t msb, int16_t lsb) {
  if (msb >= 0) sendChannelMessage(status, msbController, static_cast<uint8_t>(msb), 2);
  if (lsb >= 0)
    sendChannelMessage(status, static_cast<uint8_t>(msbController - 1), static_cast<uint8_t>(lsb),
                       2);
}

void sendBank(uint8_t control, int16_t msb, int16_t lsb) {
  if (msb >= 0) sendChannelMessage(control, 0, static_cast<uint8_t>(msb), 2);
  if (lsb >= 0) sendChannelMessage(control, 32, static_cast<uint8_t>(lsb), 2);
}

// The controllers that came last before (`beforeReset`)
// or after the channel's last Reset All Controllers.
void sendControllers(const ChannelChase& channel, int number, bool beforeReset) {
  const auto control = static_cast<uint8_t>(0xB0 | number);
  auto inPart = [&](uint32_t order) { return (order < channel.resetAllOrder) == beforeReset; };
  for (int c = 0; c < 128; ++c) {
    if (channel.controllers[c] >= 0 && inPart(channel.controllerOrder[c])) {
      sendChannelMessage(control, static_cast<uint8_t>(c),
                         static_cast<uint8_t>(channel.controllers[c]), 2);
    }
  }
}

void sendBendAndPressure(const ChannelChase& channel, int number, bool beforeReset) {
  auto inPart = [&](uint32_t order) { return (order < channel.resetAllOrder) == beforeReset; };
  if (channel.bendMsb >= 0 && inPart(channel.bendOrder)) {
    sendChannelMessage(static_cast<uint8_t>(0xE0 | number), static_cast<uint8_t>(channel.bendLsb),
                       static_cast<uint8_t>(channel.bendMsb), 2);
  }
  if (channel.pressure >= 0 && inPart(channel.pressureOrder)) {
    sendChannelMessage(static_cast<uint8_t>(0xD0 | number), static_cast<uint8_t>(channel.pressure),
                       0, 1);
  }
}

void sendChasedChannel(int number) {
  const ChannelChase& channel = chase.channels[number];
  if (common::channels[number].enabled == 0) return;  // a muted channel is sent nothing
  const auto control = static_cast<uint8_t>(0xB0 | number);
  // The program with the bank it was chosen from, then the bank select the
  // song sent after it, which waits in the module for the next program.
  if (channel.program >= 0) {
    sendBank(control, channel.programBankMsb, channel.programBankLsb);
    sendChannelMessage(static_cast<uint8_t>(0xC0 | number), static_cast<uint8_t>(channel.program),
                       0, 1);
    sendBank(control, channel.bankMsb != channel.programBankMsb ? channel.bankMsb : int16_t{-1},
             channel.bankLsb != channel.programBankLsb ? channel.bankLsb : int16_t{-1});
  } else {
    sendBank(control, channel.bankMsb, channel.bankLsb);
  }
  if (channel.resetAllOrder != 0) {
    sendControllers(channel, number, true);
    sendBendAndPressure(channel, number, true);
    sendChannelMessage(control, 121, 0, 2);
  }
  sendControllers(channel, number, false);
  // The mode messages, each pair's last, in the order they came.
  int modes[kModeKinds] = {kLocal, kOmni, kMonoPoly};
  std::sort(modes, modes + kModeKinds,
            [&](int a, int b) { return channel.modeOrder[a] < channel.modeOrder[b]; });
  for (const int kind : modes) {
    if (channel.modeController[kind] < 0) continue;
    sendChannelMessage(control, static_cast<uint8_t>(channel.modeController[kind]),
                       channel.modeValue[kind], 2);
  }
  // Each parameter's number and the steps that make its value, in the
  // order they came, then the numbers the song left selected.
  for (int32_t at = channel.firstParameter; at >= 0; at = tables.parameters[at].next) {
    const Parameter& parameter = tables.parameters[at];
    const bool registered = (parameter.key & (1u << 16)) != 0;
    sendParameterNumber(control, registered ? 101 : 99,
                        static_cast<int16_t>(((parameter.key >> 8) & 0xFF) - 1),
                        static_cast<int16_t>((parameter.key & 0xFF) - 1));
    if (parameter.lsbBefore >= 0 && parameter.firstStep >= 0 &&
        tables.steps[parameter.firstStep].controller == 6) {
      sendChannelMessage(control, 38, static_cast<uint8_t>(parameter.lsbBefore), 2);
    }
    for (int32_t step = parameter.firstStep; step >= 0; step = tables.steps[step].next) {
      sendChannelMessage(control, tables.steps[step].controller, tables.steps[step].value, 2);
    }
  }
  if (channel.selected == 1) sendParameterNumber(control, 101, channel.rpnMsb, channel.rpnLsb);
  if (channel.selected == 0) sendParameterNumber(control, 99, channel.nrpnMsb, channel.nrpnLsb);
  // A Reset All Controllers after them left no number selected: nor do the
  // numbers just sent, so that a later data entry goes nowhere, as played.
  if (channel.selected < 0 && channel.firstParameter >= 0) {
    sendParameterNumber(control, 99, 127, 127);
    sendParameterNumber(control, 101, 127, 127);
  }
  sendBendAndPressure(channel, number, false);
}

// The tracks' positions at the loop's start, for the jumps back to it.
bool keepTracksAtLoopStart() {
  if (!reserveLoopStart(common::trackCount)) return false;
  scanSong(songLoop().startTick, Mode::Quiet);
  for (uint32_t i = 0; i < common::trackCount; ++i) {
    scan.queued[i] = scan.states[i] == ScanState::Live || scan.states[i] == ScanState::Parked;
  }
  keepLoopStart(scan.tracks, scan.queued);
  return true;
}

}  // namespace

bool prepareSongMap() {
  releaseSongMap();
  // A tempo event takes at least 7 bytes (delta, FFh 51h, length, three
  // bytes): the stored bytes bound the tempo map, whose pages are touched
  // only as far as it fills.
  if (!reserveScanTables(common::trackCount) || !reserveTrackQueue(common::trackCount)) {
    releaseSongMap();
    return false;
  }
  std::size_t stored = 0;
  for (uint32_t i = 0; i < common::trackCount; ++i) {
    const TrackState& track = common::tracks[i];
    for (const common::TrackChunk* chunk = track.firstChunk; chunk != nullptr;
         chunk = chunk->next) {
      stored += chunk->length;
    }
  }
  const std::size_t changeCapacity = stored / 7 + 1;
  tables.changes = static_cast<TempoChange*>(std::malloc(changeCapacity * sizeof(TempoChange)));
  if (tables.changes == nullptr) {
    releaseSongMap();
    return false;
  }
  tables.changeCapacity = static_cast<int>(changeCapacity);
  // One reading in playing order: the tempo map, the end, and the count of
  // data controllers, which sizes the chase's parameter tables.
  counts = Counts{};
  songMap.count = 1;
  tables.changes[0] =
      TempoChange{0, common::kDefaultBeatMicroseconds,
                  common::tempoFromMicroseconds(common::kDefaultBeatMicroseconds), 0};
  songMap.endTick = 0;
  songMap.timed = false;
  beginLoopSearch();
  scanSong(UINT64_MAX, Mode::Map);
  finishLoopSearch(songMap.endTick);
  if (songLoop().found && !keepTracksAtLoopStart()) {
    releaseSongMap();
    return false;
  }
  const auto dataCapacity = static_cast<std::size_t>(counts.dataControllers);
  std::size_t buckets = 1;
  while (buckets < 2 * dataCapacity) buckets *= 2;
  void* memory = std::malloc(dataCapacity * (sizeof(Parameter) + sizeof(DataStep)) +
                             buckets * sizeof(int32_t));
  if (memory == nullptr) {
    releaseSongMap();
    return false;
  }
  auto* at = static_cast<unsigned char*>(memory);
  tables.memory = memory;
  tables.parameters = reinterpret_cast<Parameter*>(at);
  at += dataCapacity * sizeof(Parameter);
  tables.buckets = reinterpret_cast<int32_t*>(at);
  at += buckets * sizeof(int32_t);
  tables.steps = reinterpret_cast<DataStep*>(at);
  tables.dataCapacity = static_cast<int>(dataCapacity);
  tables.bucketMask = static_cast<uint32_t>(buckets - 1);
  tables.prepared = true;
  return true;
}

void releaseSongMap() {
  std::free(tables.changes);
  std::free(tables.memory);
  reserveScanTables(0);
  releaseTrackQueue();
  releaseLoopStart();
  tables = Tables{};
  songMap.count = 1;
  songMap.endTick = 0;
  songMap.timed = false;
}

void buildSongMap() {
  if (!tables.prepared && !prepareSongMap()) {
    textui::showMessage("ERROR: Not enough memory");
    throw common::AbortTrap{common::kOutcomeEscape};
  }
  for (int number = 0; number < 16; ++number) {
    songMap.startChannels[number] = common::channels[number];
  }
}

uint64_t songTimeNs(uint64_t tick) {
  if (!tables.prepared) return 0;
  timeChanges();
  const TempoChange& change = changeAt(tick);
  const Wide fine = change.start + spanFine(change, tick - change.tick);
  return fine < kFineEnd ? static_cast<uint64_t>(fine >> kFineBits) : UINT64_MAX;
}

uint64_t tickAtSongTime(uint64_t ns) {
  if (!tables.prepared) return 0;
  timeChanges();
  const Wide fine = static_cast<Wide>(ns) << kFineBits;
  int low = 0;
  int high = songMap.count - 1;
  while (low < high) {
    const int middle = (low + high + 1) / 2;
    if (tables.changes[middle].start <= fine) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  const TempoChange& change = tables.changes[low];
  const machine::TickPeriod period = periodOf(change);
  const Wide scaledNs = static_cast<Wide>(period.ns) << kFineBits;
  const Wide ticks = ((fine - change.start) * period.ticks + scaledNs - 1) / scaledNs;
  const Wide tick = ticks + change.tick;
  return tick > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(tick);
}

uint64_t songEndTick() {
  return songMap.endTick;
}

void setTempoBefore(uint64_t tick) {
  const TempoChange& change = changeAt(tick == 0 ? 0 : tick - 1);
  common::fileTempo = change.bpm;
  common::fileTempoMicroseconds = change.microseconds;
}

void seekToTick(uint64_t target, bool backwards) {
  machine::beginPacedMidi();  // the output takes the chase at its own pace
  silenceSoundedChannels();
  if (backwards) sendResetMessages();
  resetChase();
  scanSong(target, Mode::Chase);  // sends the system exclusives as it meets them
  for (int number = 0; number < 16; ++number) {
    common::ChannelState& state = common::channels[number];
    const common::ChannelState& chased = chase.channels[number].state;
    state.program = chased.program;
    state.volume = chased.volume;
    state.expression = chased.expression;
    state.pitchBend = chased.pitchBend;
    sendChasedChannel(number);
  }
  for (uint32_t i = 0; i < common::trackCount; ++i) {
    scan.queued[i] = scan.states[i] == ScanState::Live || scan.states[i] == ScanState::Parked;
    if (scan.queued[i]) common::tracks[i] = scan.tracks[i];
  }
  restartTrackQueue(scan.queued);
  restartLoop();
  machine::endPacedMidi();  // the song's clock goes on once all is delivered
  visual::eraseTrail();
  visual::initNotePool();
  // The tempo event at the position itself is read again when it plays.
  setTempoBefore(target);
  machine::jumpTickTimer(target);
  applySongTempo();
  textui::drawTempoRows();
  if ((common::playerFlags & common::kFlagPanelShown) != 0) textui::drawChannelPanel();
}

bool seekBy(int32_t seconds, uint64_t eventTick) {
  // Past a loop's jump the ticks run ahead of the song's own by the loops.
  const uint64_t offset = loopTickOffset();
  const uint64_t now = songTickOf(machine::readTickCount());
  eventTick = eventTick >= offset ? eventTick - offset : 0;
  const uint64_t at = songTimeNs(now);
  const int64_t step = static_cast<int64_t>(seconds) * 1'000'000'000;
  if (step < 0) {
    const uint64_t back = static_cast<uint64_t>(-step);
    seekToTick(tickAtSongTime(back >= at ? 0 : at - back), true);
    return true;
  }
  // Ahead, at most to the song's last event.
  uint64_t target = tickAtSongTime(at + static_cast<uint64_t>(step));
  if (target > songMap.endTick) target = songMap.endTick;
  if (target <= now) return false;
  if (target <= eventTick) {
    // No event lies before the target that has not played (and some of the
    // waited event's tick may have): only the clock moves, silenced as a
    // seek is, and the wait goes on.
    machine::beginPacedMidi();
    silenceSoundedChannels();
    machine::endPacedMidi();
    visual::eraseTrail();
    visual::initNotePool();
    machine::jumpTickTimer(target + offset);
    return false;
  }
  seekToTick(target, false);
  return true;
}

}  // namespace sequencer
