// Keys that tests schedule at clock times: queued when the clock reaches
// them, and the sleeps end for them.
#include "machine/machine_internal.h"
#include "machine/test_hooks.h"

namespace machine {
namespace {

struct ScheduledKey {
  uint64_t atNs;
  int16_t code;
};
constexpr int kMaxScheduledKeys = 64;
struct KeySchedule {
  ScheduledKey keys[kMaxScheduledKeys] = {};
  int count = 0;
  int next = 0;  // the first not yet queued
};
KeySchedule schedule;

}  // namespace

void scheduleKeyForTest(uint64_t atNs, int16_t code) {
  if (schedule.count == kMaxScheduledKeys) return;
  int at = schedule.count++;
  for (; at > schedule.next && schedule.keys[at - 1].atNs > atNs; --at) {
    schedule.keys[at] = schedule.keys[at - 1];
  }
  schedule.keys[at] = ScheduledKey{atNs, code};
}

namespace detail {

void releaseScheduledKeys() {
  while (schedule.next < schedule.count && schedule.keys[schedule.next].atNs <= nowNs()) {
    keyboardPushKey(static_cast<uint16_t>(schedule.keys[schedule.next++].code));
  }
}

uint64_t nextScheduledKeyNs() {
  return schedule.next < schedule.count ? schedule.keys[schedule.next].atNs : kNoDeadline;
}

void keyScheduleReset() {
  schedule = KeySchedule{};
}

}  // namespace detail
}  // namespace machine
