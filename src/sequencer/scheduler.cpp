#include "sequencer/scheduler.h"

#include "common/common.h"
#include "interaction/wait_loop.h"
#include "machine/machine.h"
#include "sequencer/event_output.h"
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
  uint32_t time;
};

QueueNode queueNodes[common::kMaxTracks];
QueueNode* queueHead = nullptr;
QueueNode* freeHead = nullptr;

long trackIndex(const TrackState* track) {
  return static_cast<long>(track - common::tracks);
}

}  // namespace

namespace {

void emptyTrackQueue() {
  for (int i = 0; i < common::kMaxTracks; ++i) {
    queueNodes[i].next = i + 1 < common::kMaxTracks ? &queueNodes[i + 1] : nullptr;
  }
  freeHead = &queueNodes[0];
  queueHead = nullptr;
}

}  // namespace

void restartTrackQueue(const bool queued[common::kMaxTracks]) {
  emptyTrackQueue();
  for (int i = 0; i < common::kMaxTracks; ++i) {
    if (queued[i]) queueInsert(common::tracks[i]);
  }
}

void initTrackQueue() {
  emptyTrackQueue();
  for (TrackState& track : common::tracks) {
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
    const auto difference = static_cast<int32_t>(track.eventTime - node->time);
    if (difference < 0) break;
    if (difference == 0 && trackIndex(node->track) >= trackIndex(&track)) break;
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

namespace {

// The tempo in force as ticks a minute, or 0.
int32_t ticksPerMinute() {
  return static_cast<int32_t>(common::division) * common::tempoInForce();
}

}  // namespace

void applySongTempo() {
  const int32_t rate = ticksPerMinute();
  if (rate > 0) machine::setTimerPeriod(static_cast<uint32_t>(rate));
}

void applyTempo() {
  using common::fileTempo;
  using common::tempoOffset;
  const auto tempo = static_cast<int16_t>(fileTempo + tempoOffset);
  if (tempo < 1) {
    tempoOffset = static_cast<int16_t>(1 - fileTempo);
  } else if (tempo > 600) {
    tempoOffset = static_cast<int16_t>(600 - fileTempo);
  }
  applySongTempo();
}

void applyTempoFromTick(uint32_t tick) {
  const int32_t rate = ticksPerMinute();
  if (rate > 0) machine::setTimerPeriodFromTick(static_cast<uint32_t>(rate), tick);
}

void playTracks() {
  common::fileTempo = 120;
  visual::setTrailLength(4);
  textui::drawNumbersColumn();
  buildSongMap();
  machine::announceSongLength(songTimeNs(songEndTick()));
  initTrackQueue();
  sendResetMessages();
  machine::startTickTimer();
  applySongTempo();
  interaction::beginSong();
  for (;;) {
    TrackState* track = queuePop();
    if (track == nullptr) return;
    track->status = fetchByte(*track);
    if (track->status != 0xFF) {
      // A seek puts every track, this one too, at the new position.
      if (interaction::waitForEventTime(*track)) {
        seekBy(interaction::takeSeek());
        continue;
      }
      outputEvent(*track);
    } else {
      const int16_t tempoBefore = common::fileTempo;
      const uint8_t type = readMetaEvent(*track);
      if (type == 0x2F) continue;  // end of track: not queued again
      if (type == 0x51) {
        if (interaction::waitForEventTime(*track)) {
          common::fileTempo = tempoBefore;  // the event was not reached
          seekBy(interaction::takeSeek());
          continue;
        }
        applyTempoFromTick(track->eventTime);
        textui::drawTempoRows();
      }
    }
    track->eventTime += readVarLen(*track);
    queueInsert(*track);
  }
}

}  // namespace sequencer
