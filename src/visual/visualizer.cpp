/*
 * Walks a cursor over the note pool, one record a visit, and turns each sounding note's level and
 * pitch into a mirrored point. A visit that draws erases the oldest trail point and plots a new
 * one, so the trail's length holds; visits to free or not yet ready records lengthen or shorten it
 * instead. The points sit in a ring, where the oldest is found from the write position and the
 * trail length. quietRun skips visits that would change nothing, by the same tests as visualStep,
 * so a change to one needs the same change in the other.
 */
#include "visual/visualizer.h"

#include <cstring>

#include "common/common.h"
#include "machine/machine.h"
#include "visual/graphics.h"
#include "visual/note_list.h"

namespace visual {

namespace {

TrailPoint ring[kTrailCapacity] = {};
int16_t writePosition = 0;
int16_t trail = 0;
int16_t cursor = 0;
bool changed = false;

// The ring entry `trail` places before the write position.
int oldestIndex() {
  // The remainder keeps the dividend's sign: write position 2 and trail 5 give -3, which is then
  // moved up by one ring length.
  int i = (writePosition - trail) % kTrailCapacity;
  if (i < 0) i += kTrailCapacity;
  return i;
}

void idleVisit(int16_t entryCount) {
  const auto target = static_cast<int16_t>(common::visualSettings.trailGain * activeNoteCount());
  if (target > trail) {
    trail = target;  // the points the longer trail takes in are not redrawn
    changed = true;
    return;
  }
  const uint16_t visit = machine::takeIdleVisit();
  // With entryCount 3, visits numbered 0 to 3 shorten the trail by one point; higher numbers leave
  // it alone.
  if (visit < entryCount + 1) {
    eraseOldestTrailPoint();
    if (trail >= 1) --trail;
    changed = true;
  }
}

struct Point {
  int16_t u, v;
};

// Where a sounding note's point lies now, from its level and its channel.
Point pointOf(const NoteNode& node) {
  const int ch = node.channel & 0x0F;
  const common::ChannelState& state = common::channels[ch];
  const int level = node.level;
  const int combined = state.expression * state.volume / 128;
  // Expression 127 and volume 100 give combined 99, so level 82 on channel 0 gives u = 99. Note 60
  // without bend gives 28 * 82 / 64 = 35, then 35 * 99 / 82 = 42 for v. Each division truncates,
  // so reordering them moves points. The channel number shifts equal notes on different channels
  // apart.
  const auto u = static_cast<int16_t>(combined * level / 82 - ch);
  const int bend = state.pitchBend >> 9;
  const auto pitchLevel = static_cast<int16_t>((bend + node.note - 32) * level);
  const auto scaled = static_cast<int16_t>(pitchLevel / 64 * combined);
  return {u, static_cast<int16_t>(ch + scaled / 82)};
}

void drawingVisit(NoteNode& snapshot, int index) {
  const Point point = pointOf(snapshot);
  const int16_t u = point.u;
  const int16_t v = point.v;
  if (u == snapshot.lastX && v == snapshot.lastY) return;
  const int ch = snapshot.channel & 0x0F;
  const common::ChannelState& state = common::channels[ch];
  const common::VisualSettings& s = common::visualSettings;
  // Program 0xFF, set at the start of a file, is masked to entry 127.
  const int colour = state.isDrum != 0 ? s.drumColourMap[snapshot.note & 0x7F]
                                       : s.programColourMap[state.program & 0x7F];
  // Erasing comes first: plotting advances the write position and with it the oldest entry, and a
  // later erasure could cut into the new sprite.
  eraseOldestTrailPoint();
  plotTrailPoint(u, v, colour);
  changed = true;
  snapshot.lastX = u;
  snapshot.lastY = v;
  writeBackPoint(index, snapshot);
}

}  // namespace

bool visualStep(int16_t entryCount) {
  changed = false;
  NoteNode snapshot;
  snapshotNote(cursor, snapshot);
  if (snapshot.slot == nullptr || snapshot.ready == 0) {
    idleVisit(entryCount);
  } else {
    drawingVisit(snapshot, cursor);
  }
  if (changed) machine::screenChanged();
  ++cursor;
  int16_t limit = common::visualSettings.notePoolSize;
  if (notePoolBuiltSize() < limit) limit = notePoolBuiltSize();
  if (cursor >= limit) {
    cursor = 0;
    return true;
  }
  return false;
}

int quietRun(int16_t entryCount) {
  int16_t limit = common::visualSettings.notePoolSize;
  if (notePoolBuiltSize() < limit) limit = notePoolBuiltSize();
  const auto target = static_cast<int16_t>(common::visualSettings.trailGain * activeNoteCount());
  // Zero visits are taken here just to learn the next number; the skipped ones are taken once the
  // run's length is known.
  const uint16_t firstVisit = machine::takeIdleVisits(0);
  uint16_t idle = 0;
  const NoteNode* nodes = notePool();
  int at = cursor;
  for (; at < limit; ++at) {
    const NoteNode& node = nodes[at];
    if (node.slot == nullptr || node.ready == 0) {
      const auto visit = static_cast<uint16_t>(firstVisit + idle);
      if (target > trail || visit < entryCount + 1) break;  // it would draw or erase
      ++idle;
    } else {
      const Point point = pointOf(node);
      if (point.u != node.lastX || point.v != node.lastY) break;
    }
  }
  const int steps = at - cursor;
  if (steps == 0) return 0;
  machine::takeIdleVisits(idle);
  changed = false;
  cursor = static_cast<int16_t>(at == limit ? 0 : at);
  return steps;
}

bool visualStepChanged() {
  return changed;
}

int16_t visualCursor() {
  return cursor;
}

void setTrailLength(int16_t length) {
  trail = length;
}

int16_t trailLength() {
  return trail;
}

void plotTrailPoint(int16_t u, int16_t v, int colour) {
  plotSprite8(u, v, colour);
  // The point is recorded even when no display takes its pixels.
  ring[writePosition] = {u, v};
  writePosition = static_cast<int16_t>(writePosition + 1 == kTrailCapacity ? 0 : writePosition + 1);
}

void eraseOldestTrailPoint() {
  const TrailPoint& point = ring[oldestIndex()];
  eraseSprite8(point.x, point.y);
}

void eraseTrail() {
  int i = oldestIndex();
  for (int n = 0; n < trail; ++n) {
    eraseSprite8(ring[i].x, ring[i].y);
    if (++i == kTrailCapacity) i = 0;
  }
  machine::screenChanged();
}

const TrailPoint* trailRing() {
  return ring;
}

int16_t trailWritePosition() {
  return writePosition;
}

void resetVisualState() {
  // This leaves no pool built, so visits find only free records until initNotePool runs again.
  resetNotePool();
  std::memset(ring, 0, sizeof ring);
  writePosition = 0;
  trail = 0;
  cursor = 0;
  changed = false;
}

}  // namespace visual
