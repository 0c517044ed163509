"""Minimal Standard MIDI File writer: tracks of timed events, encoded by hand.

Used by the example, malformed-corpus and benchmark generators. No third-party
modules: every chunk, variable-length quantity and running status is written
here byte by byte.
"""

import struct

# Sort priority of events that fall on the same tick within one track: meta
# first, then note-offs (so a repeated pitch is released before it sounds
# again), then controllers and program changes, then note-ons.
PRIO_META = 0
PRIO_OFF = 1
PRIO_CTRL = 2
PRIO_ON = 3


def vlq(value):
    """Encode a non-negative integer as a variable-length quantity."""
    if value < 0:
        raise ValueError("negative variable-length quantity")
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


def chunk(ident, data):
    """A chunk: 4-byte identifier, 4-byte big-endian length, the data."""
    return ident + struct.pack(">I", len(data)) + data


def header(fmt, ntracks, division, length=6, extra=b""):
    """An MThd chunk; division is the raw 16-bit word (SMPTE values allowed)."""
    return (b"MThd" + struct.pack(">I", length)
            + struct.pack(">HHH", fmt & 0xFFFF, ntracks & 0xFFFF, division & 0xFFFF) + extra)


class Track:
    """Events of one track, kept with their absolute tick until encoded."""

    def __init__(self, name=None):
        self.events = []  # (tick, prio, seq, kind, payload)
        self._seq = 0
        if name is not None:
            self.meta(0, 0x03, name.encode("ascii"))

    def _add(self, tick, prio, kind, payload):
        if tick < 0:
            raise ValueError("event before tick 0")
        self.events.append((int(tick), prio, self._seq, kind, payload))
        self._seq += 1

    # Channel messages: payload is (status, data bytes).
    def channel(self, tick, status, *data, prio=PRIO_CTRL):
        for d in data:
            if not 0 <= d <= 0x7F:
                raise ValueError("data byte out of range: %r" % d)
        self._add(tick, prio, "chan", (status, bytes(data)))

    def note_on(self, tick, ch, note, vel):
        self.channel(tick, 0x90 | ch, note, vel, prio=PRIO_ON if vel else PRIO_OFF)

    def note_off(self, tick, ch, note, vel=0, real_off=False):
        # Note-on with velocity 0 by default, so that running status carries it.
        if real_off:
            self.channel(tick, 0x80 | ch, note, vel, prio=PRIO_OFF)
        else:
            self.channel(tick, 0x90 | ch, note, 0, prio=PRIO_OFF)

    def note(self, tick, ch, note, vel, dur, real_off=False):
        self.note_on(tick, ch, note, vel)
        self.note_off(tick + dur, ch, note, real_off=real_off)

    def program(self, tick, ch, prog):
        self.channel(tick, 0xC0 | ch, prog)

    def cc(self, tick, ch, ctl, val):
        self.channel(tick, 0xB0 | ch, ctl, val)

    def bend(self, tick, ch, value):
        """Pitch bend; value is signed, -8192..8191 around the centre."""
        v = max(0, min(0x3FFF, value + 0x2000))
        self.channel(tick, 0xE0 | ch, v & 0x7F, v >> 7)

    def pressure(self, tick, ch, val):
        self.channel(tick, 0xD0 | ch, val)

    def meta(self, tick, mtype, data):
        self._add(tick, PRIO_META, "meta", (mtype, bytes(data)))

    def tempo(self, tick, usec):
        self.meta(tick, 0x51, struct.pack(">I", usec)[1:])

    def time_signature(self, tick, num, den_pow2, clocks=24, n32=8):
        self.meta(tick, 0x58, bytes([num, den_pow2, clocks, n32]))

    def key_signature(self, tick, sharps, minor=False):
        self.meta(tick, 0x59, bytes([sharps & 0xFF, 1 if minor else 0]))

    def text(self, tick, s):
        self.meta(tick, 0x01, s.encode("ascii") if isinstance(s, str) else s)

    def sysex(self, tick, data):
        """System exclusive; data is everything after F0h (normally ending in F7h)."""
        self._add(tick, PRIO_CTRL, "sysex", bytes(data))

    def last_tick(self):
        return max((e[0] for e in self.events), default=0)

    def encode(self, end_tick=None, running_status=True):
        """Track data bytes, ending with end-of-track at end_tick (or the last event)."""
        events = sorted(self.events, key=lambda e: (e[0], e[1], e[2]))
        end = self.last_tick() if end_tick is None else max(end_tick, self.last_tick())
        out = bytearray()
        now = 0
        last_status = None
        for tick, _prio, _seq, kind, payload in events:
            out += vlq(tick - now)
            now = tick
            if kind == "chan":
                status, data = payload
                if not (running_status and status == last_status):
                    out.append(status)
                last_status = status
                out += data
            elif kind == "meta":
                mtype, data = payload
                out += bytes([0xFF, mtype]) + vlq(len(data)) + data
                # Meta and sysex events end running status for other readers.
                last_status = None
            else:
                out += b"\xF0" + vlq(len(payload)) + payload
                last_status = None
        out += vlq(end - now) + b"\xFF\x2F\x00"
        return bytes(out)


def song_bytes(tracks, division, fmt=1, end_tick=None):
    """A whole file: header plus one MTrk chunk per Track (all ending at end_tick)."""
    data = header(fmt, len(tracks), division)
    if end_tick is None:
        end_tick = max(t.last_tick() for t in tracks)
    for t in tracks:
        data += chunk(b"MTrk", t.encode(end_tick))
    return data


NOTE_NAMES = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}


def note_number(name):
    """'C4' is 60; sharps with '#', flats with 'b' (e.g. 'Bb3', 'F#5')."""
    letter = name[0].upper()
    rest = name[1:]
    n = NOTE_NAMES[letter]
    while rest and rest[0] in "#b":
        n += 1 if rest[0] == "#" else -1
        rest = rest[1:]
    return n + 12 * (int(rest) + 1)


def phrase(text):
    """Parse 'E5:1 D5:0.5 r:0.5' into [(note or None, beats), ...]."""
    out = []
    for item in text.split():
        name, beats = item.split(":")
        out.append((None if name == "r" else note_number(name), float(beats)))
    return out
