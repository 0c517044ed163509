// Builds Standard MIDI Files byte by byte for tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// Groups of seven bits are split off lowest first and written highest first, with bit 7 set on all
// but the last byte. 200 gives the groups 48h and 01h and is written as 81h 48h.
inline void appendVarLen(Bytes& out, uint32_t value) {
  // A full 32-bit value needs five groups of seven bits.
  uint8_t groups[5];
  int count = 0;
  // The body runs once even for 0, which must still give one byte.
  do {
    groups[count++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (count > 0) {
    --count;
    out.push_back(static_cast<uint8_t>(groups[count] | (count > 0 ? 0x80 : 0)));
  }
}

inline void appendWord32(Bytes& out, uint32_t value) {
  // MIDI files store numbers high byte first, whatever the order of the machine.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

inline void appendWord16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// "MThd" with length 6, then format, track count and division.
inline Bytes header(uint16_t format, uint16_t tracks, uint16_t division) {
  Bytes out = {'M', 'T', 'h', 'd'};
  appendWord32(out, 6);
  appendWord16(out, format);
  appendWord16(out, tracks);
  appendWord16(out, division);
  return out;
}

inline void appendChunk(Bytes& out, const char* id, const Bytes& data) {
  // Exactly four characters are copied, so `id` must have at least four.
  out.insert(out.end(), id, id + 4);
  appendWord32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

// A whole file: header and one MTrk chunk per track.
inline Bytes song(uint16_t format, uint16_t division, const std::vector<Bytes>& tracks) {
  Bytes out = header(format, static_cast<uint16_t>(tracks.size()), division);
  for (const Bytes& track : tracks) appendChunk(out, "MTrk", track);
  return out;
}

// Track data from events given as (delta, bytes...), ending with end-of-track.
struct TrackBuilder {
  Bytes data;
  TrackBuilder& event(uint32_t delta, std::initializer_list<uint8_t> bytes) {
    appendVarLen(data, delta);
    data.insert(data.end(), bytes.begin(), bytes.end());
    return *this;
  }
  TrackBuilder& tempo(uint32_t delta, uint32_t microseconds) {
    // The tempo is stored in three bytes: 500000 is 07A120h and gives 07h, A1h, 20h. Bits above
    // the 24th are lost.
    return event(delta,
                 {0xFF, 0x51, 0x03, static_cast<uint8_t>(microseconds >> 16),
                  static_cast<uint8_t>(microseconds >> 8), static_cast<uint8_t>(microseconds)});
  }
  Bytes end(uint32_t delta = 0) {
    // Works on a copy, so the builder itself stays without an end and can take further events.
    Bytes out = data;
    appendVarLen(out, delta);
    out.insert(out.end(), {0xFF, 0x2F, 0x00});
    return out;
  }
};

// A song whose first note tells which it is; its second note comes `gapTicks`
// later (division 96 at `microsecondsPerBeat`), so that keys before it end
// the song.
inline Bytes markedSong(uint8_t mark, uint32_t gapTicks, uint32_t microsecondsPerBeat = 500000) {
  return song(0, 96,
              {TrackBuilder{}
                   .tempo(0, microsecondsPerBeat)
                   .event(0, {0x90, mark, 0x40})
                   .event(gapTicks, {0x90, mark, 0x00})
                   .end()});
}

}  // namespace testsupport
