// The active-note list: levels through the decay passes of the tick timer,
// the pool, the free list and NoteSlots.
#include <vector>

#include "visual_fixture.h"

namespace visual_test {
namespace {

using NoteList = VisualFixture;

// The reference is to the live pool record, so a test can hold it and see what later passes do.
// After initNotePool the first note takes index 0, which is why most tests read record(0).
const visual::NoteNode& record(int index) {
  return visual::notePool()[index];
}

// Pool indices of the active list, front (most recent) first.
std::vector<int> activeOrder() {
  std::vector<int> order;
  const visual::NoteNode* sentinel = visual::activeListSentinel();
  // The active list is a ring that ends when the walk is back at the sentinel, whereas the free
  // list ends at a null link.
  for (const visual::NoteNode* node = sentinel->next; node != sentinel; node = node->next) {
    order.push_back(static_cast<int>(node - visual::notePool()));
    // No test builds more than 100 records, so a longer walk means a broken link. Stopping makes
    // the comparison fail instead of looping forever.
    if (order.size() > 100) break;
  }
  return order;
}

std::vector<int> freeOrder() {
  std::vector<int> order;
  for (const visual::NoteNode* node = visual::freeListHead(); node != nullptr; node = node->next) {
    order.push_back(static_cast<int>(node - visual::notePool()));
    if (order.size() > 100) break;
  }
  return order;
}

TEST_F(NoteList, StartingLevelIsVelocityLessAnEighth) {
  struct Case {
    uint8_t velocity;
    uint8_t level;
  };
  // The eighth is an integer division: 127 - 15 = 112 and 100 - 12 = 88, while velocities below 8
  // lose nothing.
  const Case cases[] = {{127, 112}, {100, 88}, {64, 56}, {8, 7}, {7, 7}, {1, 1}};
  visual::initNotePool();
  for (const Case& c : cases) {
    visual::noteOn(1, c.velocity, c.velocity);  // one key per case
    // Slots are indexed by channel * 128 + note, so channel 1 starts at 128.
    const visual::NoteNode* node = visual::noteSlots()[128 + c.velocity];
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->level, c.level) << "velocity " << int{c.velocity};
    EXPECT_EQ(node->envelope, c.velocity);
    // A record counts as ready only once a decay pass has seen it.
    EXPECT_EQ(node->ready, 0);
  }
}

TEST_F(NoteList, ANoteRisesSettlesFadesAndIsReleasedThroughTheTickTimer) {
  common::visualSettings.decayStep = 1;
  common::visualSettings.releaseLength = 10;
  visual::initNotePool();
  startTicks();
  visual::noteOn(0, 60, 100);
  // The reference stays valid after the release, because records are never freed but go back to
  // the pool's free list.
  const visual::NoteNode& node = record(0);
  EXPECT_EQ(node.level, 88);
  EXPECT_EQ(node.envelope, 100);

  struct Expected {
    int level;
    int envelope;  // as a signed byte
  };
  // Rising: gap 12 gives +1, gap 1 reaches the target and settles.
  const Expected held[] = {{99, 100}, {100, 0}, {99, 0}, {98, 0}, {97, 0}};
  for (const Expected& e : held) {
    runPasses(1);
    EXPECT_EQ(node.level, e.level) << "tick " << tick_;
    EXPECT_EQ(static_cast<int8_t>(node.envelope), e.envelope) << "tick " << tick_;
    EXPECT_EQ(node.ready, 1);
  }
  visual::noteOff(0, 60);
  // The note-off stores minus the release length in the unsigned byte: 256 - 10 = 0xF6. Each pass
  // adds one, and reaching 0 ends the note.
  EXPECT_EQ(node.envelope, 0xF6);
  for (int pass = 1; pass <= 9; ++pass) {
    runPasses(1);
    EXPECT_EQ(node.level, 97 - pass);
    EXPECT_EQ(static_cast<int8_t>(node.envelope), -10 + pass);
    EXPECT_EQ(visual::activeNoteCount(), 1);
  }
  // The level is still 88 before this pass, so it is the release count that removes the note, not
  // the fading.
  runPasses(1);  // the tenth pass after the note-off
  EXPECT_EQ(visual::activeNoteCount(), 0);
  // A release must undo both directions, the record's pointer to its slot and the slot's pointer
  // to the record. Otherwise a later note-off could reach a record that belongs to another note.
  EXPECT_EQ(node.slot, nullptr);
  EXPECT_EQ(node.ready, 0);
  EXPECT_EQ(visual::noteSlots()[60], nullptr);
  EXPECT_EQ(visual::freeListHead(), &node);
  EXPECT_TRUE(activeOrder().empty());
}

TEST_F(NoteList, AHeldNoteFadesOutAndIsRemovedAtTheDecayStep) {
  struct Case {
    uint8_t velocity;
    int16_t decayStep;
    std::vector<int> levels;  // after each pass; 0: removed
  };
  const Case cases[] = {
      {5, 1, {5, 4, 3, 2, 1, 0}},  // settles at once, then fades
      {64, 1, {63, 64, 63}},       // a gap of 8 still rises by one eighth
      {20, 7, {20, 13, 6, 0}},     // 18 -> 20 rises; removed when level <= step
      {127, 15, {126, 127, 112, 97, 82, 67, 52, 37, 22, 7, 0}},
  };
  for (const Case& c : cases) {
    common::visualSettings.decayStep = c.decayStep;
    visual::initNotePool();
    visual::noteOn(3, 40, c.velocity);
    for (std::size_t pass = 0; pass < c.levels.size(); ++pass) {
      visual::decayPass();
      // Removal is read from the active count, as the level left in a removed record need not be
      // 0.
      const int level = visual::activeNoteCount() == 0 ? 0 : record(0).level;
      EXPECT_EQ(level, c.levels[pass]) << "velocity " << int{c.velocity} << " pass " << pass + 1;
    }
  }
}

TEST_F(NoteList, ALowerRetriggerFadesToTheNewTargetOrClimbsBackToIt) {
  common::visualSettings.decayStep = 5;
  visual::initNotePool();
  visual::noteOn(0, 64, 127);  // level 112
  visual::noteOn(0, 64, 100);
  // The retrigger keeps level 112 and only lowers the target to 100. The level falls by 5 while it
  // is above the target. At 97 it is below, and the gap of 3 has no whole eighth, so the next pass
  // lands on 100, settles and then fades.
  const int levels[] = {107, 102, 97, 100, 95};
  const int envelopes[] = {100, 100, 100, 0, 0};
  for (int pass = 0; pass < 5; ++pass) {
    visual::decayPass();
    EXPECT_EQ(record(0).level, levels[pass]) << "pass " << pass + 1;
    EXPECT_EQ(record(0).envelope, envelopes[pass]) << "pass " << pass + 1;
  }
  EXPECT_EQ(visual::activeNoteCount(), 1);
}

TEST_F(NoteList, AFullPoolRecordsNoMoreNotes) {
  common::visualSettings.notePoolSize = 4;
  visual::initNotePool();
  // Five notes for four records: the fifth finds the free list empty and gets no slot, and no
  // older note is displaced.
  for (uint8_t note = 60; note < 65; ++note) visual::noteOn(2, note, 90);
  EXPECT_EQ(visual::activeNoteCount(), 4);
  EXPECT_EQ(visual::noteSlots()[2 * 128 + 64], nullptr);
  EXPECT_EQ(visual::freeListHead(), nullptr);
  EXPECT_EQ(activeOrder(), (std::vector<int>{3, 2, 1, 0}));
  visual::noteOff(2, 64);  // the unrecorded note: nothing happens
  for (int i = 0; i < 4; ++i) EXPECT_EQ(record(i).envelope, 90);
}

TEST_F(NoteList, RecordsComeFromTheFrontOfTheFreeListAndReturnToIt) {
  common::visualSettings.notePoolSize = 6;
  common::visualSettings.releaseLength = 1;
  visual::initNotePool();
  EXPECT_EQ(freeOrder(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  for (uint8_t note = 0; note < 4; ++note) visual::noteOn(0, note, 50);
  EXPECT_EQ(activeOrder(), (std::vector<int>{3, 2, 1, 0}));
  // The order of the note-offs does not matter. The pass walks the active list 3, 2, 1, 0, so it
  // frees 2 and then 0, each going to the front of the free list, which then begins 0, 2.
  visual::noteOff(0, 0);
  visual::noteOff(0, 2);
  visual::decayPass();  // release length 1: removed by the first pass, front of the list first
  EXPECT_EQ(freeOrder(), (std::vector<int>{0, 2, 4, 5}));
  EXPECT_EQ(activeOrder(), (std::vector<int>{3, 1}));
  EXPECT_EQ(visual::activeNoteCount(), 2);
  visual::noteOn(5, 100, 80);
  EXPECT_EQ(visual::noteSlots()[5 * 128 + 100], &record(0));
  EXPECT_EQ(record(0).channel, 5);
  EXPECT_EQ(record(0).note, 100);
  EXPECT_EQ(activeOrder(), (std::vector<int>{0, 3, 1}));
}

TEST_F(NoteList, ARepeatedNoteOnRetargetsTheSameRecord) {
  visual::initNotePool();
  visual::noteOn(9, 36, 40);
  visual::decayPass();
  const int level = record(0).level;
  visual::noteOn(9, 36, 120);  // no note-off between
  EXPECT_EQ(visual::activeNoteCount(), 1);
  EXPECT_EQ(record(0).envelope, 120);
  // The new velocity changes just the target. The level goes on from where it was, so a repeated
  // note does not jump.
  EXPECT_EQ(record(0).level, level);
  EXPECT_EQ(record(0).ready, 1);

  visual::noteOff(9, 36);
  visual::decayPass();
  // A byte of 0x80 or more is a negative envelope, the mark of a release in progress.
  ASSERT_GE(record(0).envelope, 0x80);  // released
  visual::noteOn(9, 36, 70);            // while still in the list
  EXPECT_EQ(visual::activeNoteCount(), 1);
  EXPECT_EQ(record(0).envelope, 70);
  // Record 1 is still the first free one, so the note-on cancelled the release in place and took
  // no second record.
  EXPECT_EQ(freeOrder().front(), 1);
}

TEST_F(NoteList, ANoteOffWithoutARecordDoesNothing) {
  visual::initNotePool();
  visual::noteOn(0, 60, 100);
  // One note-off misses by note, the other by channel. Both parts must match for a record to be
  // released.
  visual::noteOff(0, 61);
  visual::noteOff(1, 60);
  EXPECT_EQ(record(0).envelope, 100);
  EXPECT_EQ(visual::activeNoteCount(), 1);
}

TEST_F(NoteList, OnePassCanEmptyTheWholePool) {
  common::visualSettings.releaseLength = 1;
  visual::initNotePool();
  for (int channel = 0; channel < 16; ++channel) {
    for (uint8_t note = 0; note < 7; ++note) visual::noteOn(channel, note, 100);
  }
  // 16 * 7 = 112 note-ons meet a pool of 100, so the last 12 are not recorded and their note-offs
  // below must do nothing.
  ASSERT_EQ(visual::activeNoteCount(), 100);
  for (int channel = 0; channel < 16; ++channel) {
    for (uint8_t note = 0; note < 7; ++note) visual::noteOff(channel, note);
  }
  // Every record is unlinked during a single walk, so the pass must not follow the link of a
  // record already moved to the free list.
  visual::decayPass();
  EXPECT_EQ(visual::activeNoteCount(), 0);
  EXPECT_TRUE(activeOrder().empty());
  EXPECT_EQ(freeOrder().size(), 100u);
  for (int i = 0; i < 16 * 128; ++i) ASSERT_EQ(visual::noteSlots()[i], nullptr) << i;
}

TEST_F(NoteList, SnapshotAndWriteBackFollowTheRecordsNote) {
  visual::initNotePool();
  visual::noteOn(4, 50, 100);
  // Starting from zeroed fields lets the null next link below prove that the snapshot leaves links
  // alone.
  visual::NoteNode snapshot{};
  visual::snapshotNote(0, snapshot);
  EXPECT_EQ(snapshot.slot, record(0).slot);
  EXPECT_EQ(*snapshot.slot, &record(0));
  EXPECT_EQ(snapshot.channel, 4);
  EXPECT_EQ(snapshot.note, 50);
  EXPECT_EQ(snapshot.next, nullptr);  // links are not copied
  snapshot.lastX = 7;
  snapshot.lastY = -3;
  visual::writeBackPoint(0, snapshot);
  EXPECT_EQ(record(0).lastX, 7);
  EXPECT_EQ(record(0).lastY, -3);

  // Released and retaken by another note since the snapshot: no write-back.
  common::visualSettings.releaseLength = 1;
  visual::noteOff(4, 50);
  visual::decayPass();
  // Note 51 takes the freed record 0 again, but under another slot than the one in the snapshot.
  // The stale point must not land on the new note, so lastX stays 7.
  visual::noteOn(4, 51, 100);
  snapshot.lastX = 99;
  visual::writeBackPoint(0, snapshot);
  EXPECT_EQ(record(0).lastX, 7);
  // The last drawn point survives initNotePool.
  visual::initNotePool();
  EXPECT_EQ(record(0).lastX, 7);
  // Channel 0xFF marks a record without a note. The rebuild resets that but leaves the last point
  // in place.
  EXPECT_EQ(record(0).channel, 0xFF);
}

}  // namespace
}  // namespace visual_test
