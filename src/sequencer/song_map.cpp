// The song's tempo map and length, and the seek: both come from one quiet
// reading of the stored tracks in playing order (a "chase"), which sends
// nothing and keeps the last values it meets in fixed tables.
#include "sequencer/song_map.h"

#include "common/common.h"
#include "common/tracks.h"
#include "machine/machine.h"
#include "sequencer/event_output.h"
#include "sequencer/scheduler.h"
#include "textui/text_panels.h"
#include "visual/note_list.h"
#include "visual/visualizer.h"

namespace sequencer {

using common::TrackChunk;
using common::TrackState;

namespace {

constexpr uint64_t kNsPerMinute = 60'000'000'000ull;

// ---------------------------------------------------------------------------
// Tempo map

struct TempoChange {
  uint32_t tick;
  int16_t bpm;       // as the track reader makes it
  uint64_t startNs;  // song time of `tick` at the offset the table was timed for
};

struct SongMap {
  TempoChange changes[kMaxTempoChanges + 1];  // [0]: 120 BPM from tick 0
  int count = 1;
  uint32_t endTick = 0;
  int16_t timedForOffset = 0;
  bool timed = false;
};
SongMap songMap;

int16_t boundedTempo(int16_t bpm) {
  const auto tempo = static_cast<int16_t>(bpm + common::tempoOffset);
  return tempo < 1 ? 1 : (tempo > 600 ? 600 : tempo);
}

uint64_t ticksPerMinute(const TempoChange& change) {
  const int64_t product = static_cast<int64_t>(common::division) * boundedTempo(change.bpm);
  return product > 0 ? static_cast<uint64_t>(product) : 1;
}

// The start times of the changes at the tempo offset in force.
void timeChanges() {
  if (songMap.timed && songMap.timedForOffset == common::tempoOffset) return;
  songMap.changes[0].startNs = 0;
  for (int i = 1; i < songMap.count; ++i) {
    const TempoChange& before = songMap.changes[i - 1];
    songMap.changes[i].startNs = before.startNs + (songMap.changes[i].tick - before.tick) *
                                                      kNsPerMinute / ticksPerMinute(before);
  }
  songMap.timedForOffset = common::tempoOffset;
  songMap.timed = true;
}

// The last change at or before `tick`.
const TempoChange& changeAt(uint32_t tick) {
  int low = 0;
  int high = songMap.count - 1;
  while (low < high) {
    const int middle = (low + high + 1) / 2;
    if (songMap.changes[middle].tick <= tick) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return songMap.changes[low];
}

void addTempoChange(uint32_t tick, int16_t bpm) {
  if (songMap.count > kMaxTempoChanges) return;
  TempoChange& last = songMap.changes[songMap.count - 1];
  if (last.tick == tick) {
    last.bpm = bpm;  // the later of two at one tick is the one in force
    return;
  }
  songMap.changes[songMap.count++] = TempoChange{tick, bpm, 0};
}

// ---------------------------------------------------------------------------
// The quiet reading

// What the chase keeps of one channel; -1: not met yet.
struct ParameterValues {
  uint8_t registered;  // 1: RPN (101/100), 0: NRPN (99/98)
  int16_t numberMsb, numberLsb;
  int16_t dataMsb, dataLsb;  // controllers 6 and 38
  int16_t steps;             // data increments (96) less decrements (97)
};
constexpr int kMaxParameters = 16;

struct ChannelChase {
  int16_t program;       // last program change
  int16_t shownProgram;  // what the panel shows: the program, or 0 after a note came first
  int16_t bankMsb, bankLsb;
  int16_t controllers[128];
  bool resetAll;  // a Reset All Controllers (121) came
  int16_t rpnMsb, rpnLsb, nrpnMsb, nrpnLsb;
  int8_t selected;  // -1 none, 1 RPN, 0 NRPN: which numbers the data entries go to
  ParameterValues parameters[kMaxParameters];
  int parameterCount;
  int16_t bendLsb, bendMsb;
  int16_t pressure;
};

struct SysexPlace {
  TrackState at;  // reading position of the first data byte
  uint16_t length;
  uint8_t status;
};

struct Chase {
  ChannelChase channels[16];
  SysexPlace sysex[kMaxChasedSysex];  // a ring of the latest
  int sysexCount;                     // all met; the ring holds the last kMaxChasedSysex
};
Chase chase;

TrackState scanTracks[common::kMaxTracks];
enum class ScanState : uint8_t { Idle, Live, Parked, Ended };
ScanState scanStates[common::kMaxTracks];

bool scanFetch(TrackState& track, uint8_t& byte) {
  while (track.bytesLeft == 0) {
    if (track.currentChunk == nullptr || track.currentChunk->next == nullptr) return false;
    track.currentChunk = track.currentChunk->next;
    track.readIndex = 0;
    track.bytesLeft = track.currentChunk->length;
  }
  --track.bytesLeft;
  byte = track.currentChunk->block[track.readIndex++];
  return true;
}

// A variable-length quantity; `first`, when not negative, is its first byte,
// already fetched.
bool scanVarLen(TrackState& track, uint32_t& value, int first = -1) {
  value = 0;
  uint8_t byte = 0;
  do {
    if (first >= 0) {
      byte = static_cast<uint8_t>(first);
      first = -1;
    } else if (!scanFetch(track, byte)) {
      return false;
    }
    value = (value << 7) | (byte & 0x7Fu);
  } while ((byte & 0x80u) != 0);
  return true;
}

bool scanSkip(TrackState& track, uint16_t count) {
  uint8_t byte = 0;
  for (uint16_t left = count; left != 0; --left) {
    if (!scanFetch(track, byte)) return false;
  }
  return true;
}

void resetChase() {
  for (ChannelChase& channel : chase.channels) {
    channel.program = channel.shownProgram = -1;
    channel.bankMsb = channel.bankLsb = -1;
    for (int16_t& value : channel.controllers) value = -1;
    channel.resetAll = false;
    channel.rpnMsb = channel.rpnLsb = channel.nrpnMsb = channel.nrpnLsb = -1;
    channel.selected = -1;
    channel.parameterCount = 0;
    channel.bendLsb = channel.bendMsb = -1;
    channel.pressure = -1;
  }
  chase.sysexCount = 0;
}

// The values the data entries of `channel` change now.
ParameterValues* selectedParameter(ChannelChase& channel) {
  if (channel.selected < 0) return nullptr;
  const bool registered = channel.selected == 1;
  const int16_t msb = registered ? channel.rpnMsb : channel.nrpnMsb;
  const int16_t lsb = registered ? channel.rpnLsb : channel.nrpnLsb;
  for (int i = 0; i < channel.parameterCount; ++i) {
    ParameterValues& values = channel.parameters[i];
    if (values.registered == (registered ? 1 : 0) && values.numberMsb == msb &&
        values.numberLsb == lsb) {
      return &values;
    }
  }
  if (channel.parameterCount == kMaxParameters) return nullptr;
  ParameterValues& added = channel.parameters[channel.parameterCount++];
  added = ParameterValues{static_cast<uint8_t>(registered ? 1 : 0), msb, lsb, -1, -1, 0};
  return &added;
}

void chaseController(ChannelChase& channel, uint8_t controller, uint8_t value) {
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
      return;
    case 99:
    case 98:
      (controller == 99 ? channel.nrpnMsb : channel.nrpnLsb) = value;
      channel.selected = 0;
      return;
    case 6:
    case 38:
    case 96:
    case 97:
      if (ParameterValues* values = selectedParameter(channel)) {
        if (controller == 6) values->dataMsb = value;
        if (controller == 38) values->dataLsb = value;
        if (controller == 96 && values->steps < 127) ++values->steps;
        if (controller == 97 && values->steps > -127) --values->steps;
      }
      return;
    case 120:
    case 123:
      return;  // the notes are empty after a seek anyway
    case 121:
      // Reset All Controllers leaves volume, pan, the effect depths, the
      // bank and the program.
      for (int c = 0; c < 128; ++c) {
        if (c != 7 && c != 10 && c != 91 && c != 93) channel.controllers[c] = -1;
      }
      channel.resetAll = true;
      channel.bendLsb = channel.bendMsb = -1;
      channel.pressure = -1;
      channel.rpnMsb = channel.rpnLsb = channel.nrpnMsb = channel.nrpnLsb = -1;
      channel.selected = -1;
      return;
    default:
      channel.controllers[controller] = value;
  }
}

// One channel message as the event output reads it (data bytes as 7 bits).
void chaseMessage(uint8_t status, uint8_t first, uint8_t second) {
  ChannelChase& channel = chase.channels[status & 0x0F];
  first &= 0x7F;
  second &= 0x7F;
  switch (status >> 4) {
    case 0x9:
      if (channel.shownProgram < 0) channel.shownProgram = 0;
      break;
    case 0xB:
      chaseController(channel, first, second);
      break;
    case 0xC:
      channel.program = first;
      channel.shownProgram = first;
      break;
    case 0xD:
      channel.pressure = first;
      break;
    case 0xE:
      channel.bendLsb = first;
      channel.bendMsb = second;
      break;
    default:
      break;
  }
}

enum class Step : uint8_t { Done, EndOfTrack, Malformed };

// Reads the event at the track's position as the play loop and the event
// output would, keeping what it changes; `keep` is false for the map alone.
Step scanEvent(TrackState& track, bool keep, bool& channelEvent) {
  channelEvent = false;
  uint8_t byte = 0;
  if (!scanFetch(track, byte)) return Step::Malformed;
  if (byte == 0xFF) {
    uint8_t type = 0;
    uint32_t length = 0;
    if (!scanFetch(track, type) || !scanVarLen(track, length)) return Step::Malformed;
    if (type == 0x51) {
      uint8_t b[3];
      for (uint8_t& part : b) {
        if (!scanFetch(track, part)) return Step::Malformed;
      }
      const uint32_t microseconds = (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2];
      if (microseconds != 0 && !keep) {
        const auto bpm = static_cast<int16_t>(static_cast<uint16_t>(60000000u / microseconds));
        addTempoChange(track.eventTime, bpm);
      }
      return Step::Done;
    }
    if (!scanSkip(track, static_cast<uint16_t>(length))) return Step::Malformed;
    return type == 0x2F ? Step::EndOfTrack : Step::Done;
  }
  int first = -1;
  uint8_t status = byte;
  if ((byte & 0x80) == 0) {
    if (track.runningStatus == 0) return Step::Malformed;
    status = track.runningStatus;
    first = byte;
  }
  if (status == 0xF0 || status == 0xF7) {
    track.runningStatus = status;
    uint32_t length = 0;
    if (!scanVarLen(track, length, first)) return Step::Malformed;
    if (keep) {
      SysexPlace& place = chase.sysex[chase.sysexCount % kMaxChasedSysex];
      place = SysexPlace{track, static_cast<uint16_t>(length), status};
      ++chase.sysexCount;
    }
    channelEvent = true;
    return scanSkip(track, static_cast<uint16_t>(length)) ? Step::Done : Step::Malformed;
  }
  const int kind = status >> 4;
  if (kind < 0x8 || kind == 0xF) return Step::Malformed;
  track.runningStatus = status;
  uint8_t data[2] = {0, 0};
  const int dataBytes = kind == 0xC || kind == 0xD ? 1 : 2;
  for (int i = 0; i < dataBytes; ++i) {
    if (i == 0 && first >= 0) {
      data[0] = static_cast<uint8_t>(first);
    } else if (!scanFetch(track, data[i])) {
      return Step::Malformed;
    }
  }
  if (keep) chaseMessage(status, data[0], data[1]);
  channelEvent = true;
  return Step::Done;
}

// Reads all tracks in playing order up to (not including) the events at
// `untilTick`; `keep` collects the chase. Tracks are left in scanTracks at
// their next event with their scanStates. Playing order is tick by tick, and
// within a tick track by track in index order, each track's events of that
// tick in file order, as the play loop's queue gives them.
void scanSong(uint32_t untilTick, bool keep) {
  int live[common::kMaxTracks];  // in index order
  int liveCount = 0;
  for (int i = 0; i < common::kMaxTracks; ++i) {
    scanStates[i] = ScanState::Idle;
    const TrackState& stored = common::tracks[i];
    if (stored.firstChunk == nullptr) continue;
    TrackState& track = scanTracks[i];
    track = stored;
    track.currentChunk = stored.firstChunk;
    track.readIndex = 0;
    track.bytesLeft = stored.firstChunk->length;
    track.runningStatus = 0;
    track.status = 0;
    uint32_t delta = 0;
    if (!scanVarLen(track, delta)) continue;  // the play loop reports it at once
    track.eventTime = delta;
    scanStates[i] = ScanState::Live;
    live[liveCount++] = i;
  }
  while (liveCount > 0) {
    uint32_t tick = scanTracks[live[0]].eventTime;
    for (int k = 1; k < liveCount; ++k) {
      const uint32_t time = scanTracks[live[k]].eventTime;
      if (static_cast<int32_t>(time - tick) < 0) tick = time;
    }
    if (tick >= untilTick) break;
    int kept = 0;
    for (int k = 0; k < liveCount; ++k) {
      const int index = live[k];
      TrackState& track = scanTracks[index];
      while (scanStates[index] == ScanState::Live && track.eventTime == tick) {
        const TrackState before = track;
        bool channelEvent = false;
        const Step step = scanEvent(track, keep, channelEvent);
        if (step == Step::Done && channelEvent && !keep && tick > songMap.endTick) {
          songMap.endTick = tick;
        }
        uint32_t delta = 0;
        if (step == Step::Done && scanVarLen(track, delta)) {
          track.eventTime += delta;
          continue;
        }
        // Ended, or malformed: a malformed event stays where it is, so that
        // the play loop meets it and reports it.
        if (step == Step::EndOfTrack) {
          scanStates[index] = ScanState::Ended;
        } else {
          track = before;
          scanStates[index] = ScanState::Parked;
        }
      }
      if (scanStates[index] == ScanState::Live) live[kept++] = index;
    }
    liveCount = kept;
  }
}

// ---------------------------------------------------------------------------
// Sending the chased state

void sendChasedSysex() {
  const int kept = chase.sysexCount < kMaxChasedSysex ? chase.sysexCount : kMaxChasedSysex;
  for (int n = chase.sysexCount - kept; n < chase.sysexCount; ++n) {
    SysexPlace& place = chase.sysex[n % kMaxChasedSysex];
    TrackState reader = place.at;
    machine::sendMidiByte(place.status);
    lastSentStatus = place.status;
    uint8_t byte = 0;
    for (uint16_t left = place.length; left != 0 && scanFetch(reader, byte); --left) {
      machine::sendMidiByte(byte);
    }
  }
}

void sendParameterNumber(uint8_t status, uint8_t msbController, int16_t msb, int16_t lsb) {
  if (msb >= 0) sendChannelMessage(status, msbController, static_cast<uint8_t>(msb), 2);
  if (lsb >= 0)
    sendChannelMessage(status, static_cast<uint8_t>(msbController - 1), static_cast<uint8_t>(lsb),
                       2);
}

void sendChasedChannel(int number) {
  const ChannelChase& channel = chase.channels[number];
  common::ChannelState& state = common::channels[number];
  if (channel.shownProgram >= 0) textui::showChannelProgram(number, channel.shownProgram);
  if (channel.controllers[7] >= 0) state.volume = static_cast<uint8_t>(channel.controllers[7]);
  if (channel.controllers[11] >= 0)
    state.expression = static_cast<uint8_t>(channel.controllers[11]);
  if (channel.bendMsb >= 0) {
    state.pitchBend = static_cast<int16_t>((channel.bendMsb - 64) * 128 + channel.bendLsb);
  }
  if (state.enabled == 0) return;  // a muted channel is sent nothing
  const auto control = static_cast<uint8_t>(0xB0 | number);
  if (channel.resetAll) sendChannelMessage(control, 121, 0, 2);
  if (channel.bankMsb >= 0)
    sendChannelMessage(control, 0, static_cast<uint8_t>(channel.bankMsb), 2);
  if (channel.bankLsb >= 0)
    sendChannelMessage(control, 32, static_cast<uint8_t>(channel.bankLsb), 2);
  if (channel.program >= 0) {
    sendChannelMessage(static_cast<uint8_t>(0xC0 | number), static_cast<uint8_t>(channel.program),
                       0, 1);
  }
  for (int c = 0; c < 128; ++c) {
    if (channel.controllers[c] >= 0) {
      sendChannelMessage(control, static_cast<uint8_t>(c),
                         static_cast<uint8_t>(channel.controllers[c]), 2);
    }
  }
  // Each parameter's number and its data, in the order they were first set,
  // then the numbers the song left selected.
  for (int i = 0; i < channel.parameterCount; ++i) {
    const ParameterValues& values = channel.parameters[i];
    sendParameterNumber(control, values.registered != 0 ? 101 : 99, values.numberMsb,
                        values.numberLsb);
    if (values.dataMsb >= 0)
      sendChannelMessage(control, 6, static_cast<uint8_t>(values.dataMsb), 2);
    if (values.dataLsb >= 0)
      sendChannelMessage(control, 38, static_cast<uint8_t>(values.dataLsb), 2);
    for (int step = 0; step < (values.steps < 0 ? -values.steps : values.steps); ++step) {
      sendChannelMessage(control, values.steps < 0 ? 97 : 96, 0, 2);
    }
  }
  if (channel.selected == 1) sendParameterNumber(control, 101, channel.rpnMsb, channel.rpnLsb);
  if (channel.selected == 0) sendParameterNumber(control, 99, channel.nrpnMsb, channel.nrpnLsb);
  if (channel.bendMsb >= 0) {
    sendChannelMessage(static_cast<uint8_t>(0xE0 | number), static_cast<uint8_t>(channel.bendLsb),
                       static_cast<uint8_t>(channel.bendMsb), 2);
  }
  if (channel.pressure >= 0) {
    sendChannelMessage(static_cast<uint8_t>(0xD0 | number), static_cast<uint8_t>(channel.pressure),
                       0, 1);
  }
}

}  // namespace

void buildSongMap() {
  songMap.count = 1;
  songMap.changes[0] = TempoChange{0, 120, 0};
  songMap.endTick = 0;
  songMap.timed = false;
  scanSong(UINT32_MAX, false);
}

uint64_t songTimeNs(uint32_t tick) {
  timeChanges();
  const TempoChange& change = changeAt(tick);
  return change.startNs +
         static_cast<uint64_t>(tick - change.tick) * kNsPerMinute / ticksPerMinute(change);
}

uint32_t tickAtSongTime(uint64_t ns) {
  timeChanges();
  int low = 0;
  int high = songMap.count - 1;
  while (low < high) {
    const int middle = (low + high + 1) / 2;
    if (songMap.changes[middle].startNs <= ns) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  const TempoChange& change = songMap.changes[low];
  const uint64_t rate = ticksPerMinute(change);
  __extension__ typedef unsigned __int128 Wide;
  const Wide ticks =
      (static_cast<Wide>(ns - change.startNs) * rate + kNsPerMinute - 1) / kNsPerMinute;
  const Wide tick = ticks + change.tick;
  return tick > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(tick);
}

uint32_t songEndTick() {
  return songMap.endTick;
}

int16_t fileTempoAt(uint32_t tick) {
  // A tempo event at the tick itself is read before the events that wait for it.
  if (tick == 0) return songMap.changes[0].bpm;
  return changeAt(tick - 1).bpm;
}

void seekToTick(uint32_t target, bool backwards) {
  silenceSoundedChannels();
  if (backwards) sendResetMessages();
  resetChase();
  scanSong(target, true);
  sendChasedSysex();
  for (int number = 0; number < 16; ++number) {
    common::ChannelState& state = common::channels[number];
    state.program = 0xFF;
    state.volume = 100;
    state.expression = 127;
    state.pitchBend = 0;
    sendChasedChannel(number);
  }
  bool queued[common::kMaxTracks] = {};
  for (int i = 0; i < common::kMaxTracks; ++i) {
    if (scanStates[i] != ScanState::Live && scanStates[i] != ScanState::Parked) continue;
    common::tracks[i] = scanTracks[i];
    queued[i] = true;
  }
  restartTrackQueue(queued);
  visual::eraseTrail();
  visual::initNotePool();
  common::fileTempo = fileTempoAt(target);
  machine::jumpTickTimer(target);
  applySongTempo();
  textui::drawTempoRows();
  if ((common::playerFlags & common::kFlagPanelShown) != 0) textui::drawChannelPanel();
}

void seekBy(int32_t seconds) {
  const uint32_t now = machine::readTickCount();
  const uint64_t at = songTimeNs(now);
  const uint64_t end = songTimeNs(songMap.endTick);
  const int64_t step = static_cast<int64_t>(seconds) * 1'000'000'000;
  uint64_t to = 0;
  if (step < 0) {
    to = static_cast<uint64_t>(-step) >= at ? 0 : at - static_cast<uint64_t>(-step);
  } else {
    to = at + static_cast<uint64_t>(step);
    if (to > end) to = end;
  }
  seekToTick(tickAtSongTime(to), seconds < 0);
}

}  // namespace sequencer
