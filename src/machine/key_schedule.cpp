// The scripted keyboard: keys given with clock times, queued when the clock
// reaches them, and the sleeps end for them.
#include "machine/machine_internal.h"

namespace machine {
namespace {

struct KeySchedule {
  ScriptedKey keys[kMaxScriptedKeys] = {};
  int count = 0;
  int next = 0;  // the first not yet queued
};
KeySchedule schedule;

}  // namespace

namespace detail {

bool keySchedulePrepare(const ScriptedKey* keys, int count, char* error, std::size_t errorSize) {
  schedule = KeySchedule{};
  if (count > kMaxScriptedKeys) {
    formatError(error, errorSize, "pc98play: %d scripted keys (at most %d)", count,
                kMaxScriptedKeys);
    return false;
  }
  // Sorted as they come in: a later key of the same time goes after.
  for (int i = 0; i < count; ++i) {
    int at = schedule.count++;
    for (; at > 0 && schedule.keys[at - 1].atNs > keys[i].atNs; --at) {
      schedule.keys[at] = schedule.keys[at - 1];
    }
    schedule.keys[at] = keys[i];
  }
  return true;
}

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
