// null: always ready, keeps nothing.
#include "host/outputs/backend.h"

namespace machine::detail {
namespace {

bool nullReady() {
  return true;
}
bool nullWrite(uint8_t, uint64_t) {
  return true;
}
void nullFinish() {}

}  // namespace

const MidiBackend kNullBackend{nullReady, nullWrite, nullFinish};

const MidiBackend* nullPrepare(const MidiRequest&, char*, std::size_t) {
  return &kNullBackend;
}

}  // namespace machine::detail
