// A build without libsystemd: no media controls, and nothing to watch.
#include "machine/machine_internal.h"

namespace machine::detail {

void desktopPrepare(bool) {}
void desktopReset() {}
int desktopPollFd() {
  return -1;
}
void desktopSeenReady() {}
void desktopPump() {}
bool desktopKeysCanCome() {
  return false;
}
void desktopSongMoved() {}

}  // namespace machine::detail
