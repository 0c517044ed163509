// The record of sounding notes that feeds the kaleidoscope.
#pragma once

#include <cstdint>

namespace visual {

inline constexpr int kNotePoolCapacity = 100;

// One sounding (channel, note). A record is in use exactly when slot is set.
struct NoteNode {
  NoteNode* next;      // active list: following record; free list: next free
  NoteNode* previous;  // active list only
  NoteNode** slot;     // the NoteSlots entry that refers to this record
  uint8_t level;       // 1..127 while in use
  uint8_t envelope;    // 0 settled, 1..127 target, bit 7 set: released (counts up)
  uint8_t note;
  uint8_t channel;
  uint16_t ready;  // 1 once a decay pass has seen the record since its note-on
  int16_t lastX;   // point last drawn for this record, as offsets from the centre
  int16_t lastY;
};

// Builds the pool from the first notePoolSize records; empties list and slots.
void initNotePool();
// Every record, slot and link as at program start: no pool built, the
// decay pass not installed.
void resetNotePool();
void noteOn(int channel, uint8_t note, uint8_t velocity);
void noteOff(int channel, uint8_t note);
// Run by the tick timer every decay period; never catches up ticks itself.
void decayPass();
// Registers decayPass with the machine's tick source, which runs it while a
// record is in use.
void installDecayPass();
int16_t activeNoteCount();
// Records the pool was last built with.
int16_t notePoolBuiltSize();
// Copies the record at `index` (links excepted) into `snapshot`; an index
// outside the built pool reads as a free record.
void snapshotNote(int index, NoteNode& snapshot);
// Stores the snapshot's point into the record if it still holds the same slot.
void writeBackPoint(int index, const NoteNode& snapshot);

// Read-only views for tests and benchmarks.
const NoteNode* notePool();
NoteNode* const* noteSlots();  // 16 x 128 entries
const NoteNode* freeListHead();
const NoteNode* activeListSentinel();

}  // namespace visual
