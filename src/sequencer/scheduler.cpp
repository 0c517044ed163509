#include "sequencer/scheduler.h"

#include <cstdlib>

#include "common/common.h"
#include "interaction/wait_loop.h"
#include "machine/machine.h"
#include "sequencer/event_output.h"
#include "sequencer/loop_points.h"
#include "sequencer/song_map.h"
#include "sequencer/track_reader.h"
#include "textui/text_panels.h"
#include "visual/visualizer.h"

namespace sequencer {

using common::TrackState;

namespace {

struct QueueNode {
  QueueNode* next;
  TrackState* track;
  uint64_t time;
};

// One node a track: in place for a song of up to 32 tracks, taken when it
// is loaded for a larger one.
QueueNode nodesInPlace[common::kTracksInPlace];
QueueNode* queueNodes = nodesInPlace;
uint32_t nodeCount = common::kTracksInPlace;
QueueNode* queueHead = nullptr;
QueueNode* freeHead = nullptr;

long trackIndex(const TrackState* track) {
  return static_cast<long>(track - common::tracks);
}

}  // namespace

namespace {

void emptyTrackQueue() {
  for (uint32_t i = 0; i < nodeCount; ++i) {
    queueNodes[i].next = i + 1 < nodeCount ? &queueNodes[i + 1] : nullptr;
  }
  freeHead = &queueNodes[0];
  queueHead = nullptr;
}

}  // namespace

bool reserveTrackQueue(uint32_t count) {
  releaseTrackQueue();
  if (count <= common::kTracksInPlace) return true;
  auto* nodes = static_cast<QueueNode*>(std::malloc(count * sizeof(QueueNode)));
  if (nodes == nullptr) return false;
  queueNodes = nodes;
  nodeCount = count;
  return true;
}

void releaseTrackQueue() {
  if (queueNodes != nodesInPlace) std::free(queueNodes);
  queueNodes = nodesInPlace;
  nodeCount = common::kTracksInPlace;
  queueHead = freeHead = nullptr;
}

void restartTrackQueue(const bool* queued) {
  emptyTrackQueue();
  for (uint32_t i = 0; i < common::trackCount; ++i) {
    if (queued[i]) queueInsert(common::tracks[i]);
  }
}

void initTrackQueue() {
  emptyTrackQueue();
  for (uint32_t i = 0; i < common::trackCount; ++i) {
    TrackState& track = common::tracks[i];
    if (track.firstChunk == nullptr) continue;
    track.currentChunk = track.firstChunk;
    track.readIndex = 0;
    track.bytesLeft = track.firstChunk->length;
    track.runningStatus = 0;
    track.eventTime = readVarLen(track);
    queueInsert(track);
  }
}

void queueInsert(TrackState& track) {
  QueueNode** link = &queueHead;
  for (QueueNode* node = queueHead; node != nullptr; node = node->next) {
    if (track.eventTime < node->time) break;
    if (track.eventTime == node->time && trackIndex(node->track) >= trackIndex(&track)) break;
    link = &node->next;
  }
  QueueNode* node = freeHead;
  freeHead = node->next;
  node->track = &track;
  node->time = track.eventTime;
  node->next = *link;
  *link = node;
}

TrackState* queuePop() {
  QueueNode* node = queueHead;
  if (node == nullptr) return nullptr;
  queueHead = node->next;
  node->next = freeHead;
  freeHead = node;
  return node->track;
}

machine::TickPeriod tempoPeriod(uint32_t microseconds, int16_t bpm, int16_t offset) {
  constexpr uint64_t kNsPerMinute = 60'000'000'000ull;
  const auto division = static_cast<uint64_t>(common::division > 0 ? common::division : 1);
  auto atTempo = [&](int16_t tempo) {
    return machine::TickPeriod{kNsPerMinute, division * static_cast<uint64_t>(tempo)};
  };
  if (microseconds == 0) return atTempo(common::boundedTempo(bpm, offset));
  // The exact tempo times the beat: 60,000,000 + offset x microseconds. It
  // decides the bound, whatever 16-bit whole number the beat wraps to.
  const int64_t exact = 60'000'000ll + static_cast<int64_t>(offset) * microseconds;
  if (exact >= static_cast<int64_t>(common::kMaxTempo) * microseconds) {
    return atTempo(common::kMaxTempo);
  }
  if (exact < static_cast<int64_t>(common::kMinTempo) * microseconds) {
    return atTempo(common::kMinTempo);
  }
  return machine::TickPeriod{kNsPerMinute * microseconds, division * static_cast<uint64_t>(exact)};
}

namespace {

machine::TickPeriod periodInForce() {
  return tempoPeriod(common::fileTempoMicroseconds, common::fileTempo, common::tempoOffset);
}

}  // namespace

void applySongTempo() {
  machine::setTimerPeriod(periodInForce());
}

void boundTempoOffset() {
  using common::fileTempo;
  using common::tempoOffset;
  const auto tempo = static_cast<int16_t>(fileTempo + tempoOffset);
  if (tempo < common::kMinTempo) {
    tempoOffset = static_cast<int16_t>(common::kMinTempo - fileTempo);
  } else if (tempo > common::kMaxTempo) {
    tempoOffset = static_cast<int16_t>(common::kMaxTempo - fileTempo);
  }
}

void applyTempo() {
  boundTempoOffset();
  applySongTempo();
}

void applyTempoFromTick(uint64_t tick) {
  machine::setTimerPeriodFromTick(periodInForce(), tick);
}

namespace {

// Waits for the time of the track's event. A seek that moves leaves every
// track queued at its new position and answers true; one that would not go
// past this event leaves everything as it is and the wait goes on.
bool waitOrSeek(TrackState& track) {
  while (interaction::waitForEventTime(track)) {
    if (seekBy(interaction::takeSeek(), track.eventTime)) return true;
  }
  return false;
}

}  // namespace

void playTracks() {
  common::setFileTempo(common::kDefaultBeatMicroseconds);
  boundTempoOffset();  // the offset carried in, against the 120 BPM every song starts at
  visual::setTrailLength(4);
  textui::drawNumbersColumn();
  buildSongMap();
  machine::announceSongLength(songTimeNs(songEndTick()));
  initTrackQueue();
  sendResetMessages();
  machine::startTickTimer();
  beginLoopPlay(machine::nowNs());
  applySongTempo();
  interaction::beginSong();
  for (;;) {
    TrackState* track = queuePop();
    if (loopFadeEnded(track)) return;
    const LoopStep step = loopStep(track);
    if (step == LoopStep::Jump) {
      jumpToLoopStart();
      continue;
    }
    if (step == LoopStep::Skip) {
      skipEvent(*track);
      track->eventTime += readVarLen(*track);
      queueInsert(*track);
      continue;
    }
    if (track == nullptr) return;
    track->status = fetchByte(*track);
    if (track->status != 0xFF) {
      // A seek puts every track, this one too, at the new position.
      if (waitOrSeek(*track)) continue;
      outputEvent(*track);
    } else {
      const uint8_t type = readMetaEvent(*track);
      if (type == 0x2F) continue;  // end of track: not queued again
      if (type == 0x51) {
        // A seek sets the tempo of its position: the event was not reached.
        if (waitOrSeek(*track)) continue;
        applyTempoFromTick(track->eventTime);
        textui::drawTempoRows();
      }
    }
    track->eventTime += readVarLen(*track);
    queueInsert(*track);
  }
}

}  // namespace sequencer
