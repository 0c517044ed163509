/*
 * Keeps the sounding notes in a fixed pool whose records move between a free list and a circular
 * active list, with a slot table that finds a record by channel and note. Note-on and note-off
 * only set targets and a starting level; each decay pass then moves the active levels on and
 * returns finished records to the free list. Drawing code works on copies and hands back just the
 * drawn point. The pool must be built before notes are recorded, since until then the free list is
 * empty.
 */
#include "visual/note_list.h"

#include <cstring>

#include "common/common.h"
#include "machine/machine.h"

namespace visual {

namespace {

NoteNode pool[kNotePoolCapacity] = {};
// Head of the active ring, linked to itself when the ring is empty, so that insertion and removal
// need no null checks.
NoteNode sentinel = {&sentinel, &sentinel, nullptr, 0, 0, 0, 0, 0, 0, 0};
NoteNode* freeHead = nullptr;
NoteNode* slots[16 * 128] = {};
int16_t activeCount = 0;
int16_t builtSize = 0;
bool passInstalled = false;

// A pass over an empty active list does nothing: the tick source then only
// counts the passes, so that a long rest costs no time.
void registerPass() {
  machine::setDecayPassHandler(passInstalled && activeCount > 0 ? decayPass : nullptr);
}

// Both parts are masked to stay inside the table: channel 2, note 60 gives entry 2 * 128 + 60 =
// 316.
NoteNode** slotOf(int channel, uint8_t note) {
  return &slots[(channel & 0x0F) * 128 + (note & 0x7F)];
}

// Reuses next as the free-list link, so a caller walking the active list must have read next
// beforehand.
void removeRecord(NoteNode* node) {
  *node->slot = nullptr;
  node->slot = nullptr;
  node->ready = 0;
  node->previous->next = node->next;
  node->next->previous = node->previous;
  node->next = freeHead;
  freeHead = node;
  --activeCount;
  if (activeCount == 0) registerPass();
}

void fade(NoteNode* node) {
  const auto step = static_cast<uint8_t>(common::visualSettings.decayStep);
  // Compared before subtracting because the level is unsigned: level 3 with step 4 would wrap to
  // 255 instead of ending the note.
  if (node->level <= step) {
    removeRecord(node);
  } else {
    node->level = static_cast<uint8_t>(node->level - step);
  }
}

}  // namespace

void initNotePool() {
  int16_t size = common::visualSettings.notePoolSize;
  if (size < 1) size = 1;
  if (size > kNotePoolCapacity) size = kNotePoolCapacity;
  for (int i = 0; i < size; ++i) {
    NoteNode& node = pool[i];
    node.next = i + 1 < size ? &pool[i + 1] : nullptr;
    node.previous = nullptr;
    node.slot = nullptr;
    node.level = 0;
    node.envelope = 0;
    node.note = 0;
    node.channel = 0xFF;
    node.ready = 0;
  }
  builtSize = size;
  freeHead = &pool[0];
  sentinel.next = &sentinel;
  sentinel.previous = &sentinel;
  std::memset(slots, 0, sizeof slots);
  activeCount = 0;
  registerPass();
}

void noteOn(int channel, uint8_t note, uint8_t velocity) {
  // Passes already due run first, so that they act on the state before this note.
  machine::catchUpTicks();
  NoteNode** slot = slotOf(channel, note);
  if (*slot != nullptr) {
    (*slot)->envelope = velocity;  // retrigger: level and place stay
    return;
  }
  NoteNode* node = freeHead;
  if (node == nullptr) return;
  node->envelope = velocity;
  node->slot = slot;
  node->note = static_cast<uint8_t>(note & 0x7F);
  node->channel = static_cast<uint8_t>(channel);
  // Starts an eighth short of the velocity: 100 gives 100 - 12 = 88, and the following passes
  // climb the rest.
  node->level = static_cast<uint8_t>(velocity - velocity / 8);
  ++activeCount;
  if (activeCount == 1) registerPass();
  // The free list has to move on before next is overwritten with the active link.
  freeHead = node->next;
  node->next = sentinel.next;
  node->previous = &sentinel;
  sentinel.next->previous = node;
  sentinel.next = node;
  *slot = node;
}

void noteOff(int channel, uint8_t note) {
  machine::catchUpTicks();
  NoteNode* node = *slotOf(channel, note);
  if (node == nullptr) return;
  // A negative count sets bit 7: length 10 gives 0xF6, which ten passes raise to 0, unless fading
  // ends the note sooner.
  node->envelope = static_cast<uint8_t>(-common::visualSettings.releaseLength);
}

void decayPass() {
  NoteNode* node = sentinel.next;
  while (node != &sentinel) {
    NoteNode* const following = node->next;
    node->ready = 1;
    if ((node->envelope & 0x80) != 0) {
      node->envelope = static_cast<uint8_t>(node->envelope + 1);
      if (node->envelope == 0) {
        removeRecord(node);
      } else {
        fade(node);
      }
    } else if (node->level == node->envelope) {
      node->envelope = 0;
    } else if (node->level > node->envelope) {
      fade(node);
    } else {
      // A pass leaves an eighth of the gap: from 88 towards 100, gap 12 gives 99, then gap 1 gives
      // 100. Below 8 the division yields 0, so the target is reached and cleared, and later passes
      // fade.
      const int gap = node->envelope - node->level;
      node->level = static_cast<uint8_t>(node->envelope - gap / 8);
      if (gap < 8) node->envelope = 0;
    }
    node = following;
  }
}

void installDecayPass() {
  passInstalled = true;
  registerPass();
}

int16_t activeNoteCount() {
  return activeCount;
}

int16_t notePoolBuiltSize() {
  return builtSize;
}

void snapshotNote(int index, NoteNode& snapshot) {
  machine::catchUpTicksLazily();
  snapshot = NoteNode{};
  if (index < 0 || index >= builtSize) return;  // not part of this song's pool
  const NoteNode& node = pool[index];
  snapshot.slot = node.slot;
  snapshot.level = node.level;
  snapshot.envelope = node.envelope;
  snapshot.note = node.note;
  snapshot.channel = node.channel;
  snapshot.ready = node.ready;
  snapshot.lastX = node.lastX;
  snapshot.lastY = node.lastY;
}

void writeBackPoint(int index, const NoteNode& snapshot) {
  machine::catchUpTicksLazily();
  if (index < 0 || index >= builtSize) return;
  NoteNode& node = pool[index];
  // Catching up may have freed the record, and it may hold another note by now; the point is then
  // dropped.
  if (node.slot != snapshot.slot) return;
  node.lastX = snapshot.lastX;
  node.lastY = snapshot.lastY;
}

const NoteNode* notePool() {
  return pool;
}

NoteNode* const* noteSlots() {
  return slots;
}

const NoteNode* freeListHead() {
  return freeHead;
}

const NoteNode* activeListSentinel() {
  return &sentinel;
}

void resetNotePool() {
  std::memset(static_cast<void*>(pool), 0, sizeof pool);
  sentinel = {&sentinel, &sentinel, nullptr, 0, 0, 0, 0, 0, 0, 0};
  freeHead = nullptr;
  std::memset(slots, 0, sizeof slots);
  activeCount = 0;
  builtSize = 0;
  passInstalled = false;
}

}  // namespace visual
