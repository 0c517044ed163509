// Real-time scheduling where the system allows it (RLIMIT_RTPRIO, or the
// privilege to raise it), quietly nothing otherwise: the player then wakes
// for its events when they are due, not when a busy CPU comes free.
#include <sched.h>
#include <sys/resource.h>

#include "machine/machine_internal.h"

namespace machine::detail {
namespace {

// Low among real-time priorities: below audio servers and interrupt threads.
constexpr int kPriority = 10;

struct RealtimeState {
  bool raised = false;
  int previousPolicy = SCHED_OTHER;
  sched_param previous{};
};
RealtimeState realtime;

}  // namespace

void realtimePrepare() {
  if (realtime.raised) return;
  rlimit limit{};
  int priority = kPriority;
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur > 0 && limit.rlim_cur < static_cast<rlim_t>(priority)) {
    priority = static_cast<int>(limit.rlim_cur);
  }
  // With RLIMIT_RTPRIO at 0 only a privileged process gets it; the call says.
  const int policy = sched_getscheduler(0);
  sched_param previous{};
  if (policy < 0 || sched_getparam(0, &previous) != 0) return;
  if (policy == SCHED_FIFO || policy == SCHED_RR) return;  // someone chose for us
  sched_param wanted{};
  wanted.sched_priority = priority;
  // Children (a help viewer, a shell) start as ordinary processes.
  if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &wanted) != 0) return;
  realtime.raised = true;
  realtime.previousPolicy = policy;
  realtime.previous = previous;
}

bool realtimeRaised() {
  return realtime.raised;
}

void realtimeReset() {
  if (!realtime.raised) return;
  sched_setscheduler(0, realtime.previousPolicy, &realtime.previous);
  realtime = RealtimeState{};
}

}  // namespace machine::detail
