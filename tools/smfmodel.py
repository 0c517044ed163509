"""Python model of how pc98play loads a song and turns it into MIDI bytes.

It follows the player's own rules, not a general SMF reader's: the header's
length field is not honoured, a tempo event takes exactly three bytes, meta
events leave running status alone, system exclusive sets it, tracks are merged
by tick with ties in track order, and output uses running status. The corpus
generator checks its expected messages against it and the timing benchmark
builds the expected byte stream with it.
"""

import struct

BLOCK_BYTES = 65408    # largest stored block of track data
MAX_TRACKS = 65535     # the most tracks the header can count

RESET_BYTES = bytes([0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7,
                     0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7])


class SongError(Exception):
    """A file that does not play; str() is the message with NAME for the file."""


def riff_midi_data(data):
    """The song inside a RIFF MIDI (RMID) file: its "data" chunk; None when
    the file is RIFF but holds none. Other files come back as they are."""
    if data[:4] != b"RIFF":
        return data
    if len(data) < 12 or data[8:12] != b"RMID":
        return None
    pos = 12
    while pos + 8 <= len(data):
        length = struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if data[pos:pos + 4] == b"data":
            return data[pos + 8:pos + 8 + length]
        pos += 8 + length + (length & 1)
    return None


def load(data):
    """Header and chunk framing. Returns (division, {track number: data bytes})."""
    data = riff_midi_data(data)
    if data is None or len(data) < 4 or data[:4] != b"MThd":
        raise SongError("ERROR: NAME: Not a standard MIDI file")
    pos = 4

    def take(n):
        nonlocal pos
        if pos + n > len(data):
            raise SongError("ERROR: NAME: Unexpected EOF")
        piece = data[pos:pos + n]
        pos += n
        return piece

    take(4)                                      # header length: not used
    fmt = struct.unpack(">H", take(2))[0]
    if fmt >= 2:
        raise SongError("ERROR: NAME: Can't play format %d" % struct.unpack(">h", struct.pack(">H", fmt))[0])
    take(2)                                      # number of tracks: not used
    division = struct.unpack(">h", take(2))[0]
    if division < 0:
        raise SongError("ERROR: NAME: Can't handle SMPTE time code")
    if division == 0:
        raise SongError("ERROR: NAME: Can't handle division 0")

    tracks = {}
    number = 0
    blocks = 0
    while pos < len(data):
        if take(4) != b"MTrk":
            break
        if number >= MAX_TRACKS:
            raise SongError("ERROR: NAME: Too many tracks")
        size = struct.unpack(">I", take(4))[0]
        stored = bytearray()
        left = size
        while left:
            piece = min(left, BLOCK_BYTES)
            got = data[pos:pos + piece]
            pos += len(got)
            if len(got) < piece:
                raise SongError("ERROR: NAME: Unexpected EOF")
            blocks += 1
            stored += got
            left -= piece
        if size:
            tracks[number] = bytes(stored)
        number += 1
    return division, tracks


class TrackError(Exception):
    pass


class _Reader:
    def __init__(self, index, data):
        self.index = index
        self.data = data
        self.pos = 0              # bytes fetched and not stepped back over
        self.running = 0
        self.time = 0

    def fetch(self):
        if self.pos >= len(self.data):
            self.fail("Unexpected data end", len(self.data) + 1)
        b = self.data[self.pos]
        self.pos += 1
        return b

    def unread(self):
        self.pos -= 1

    def varlen(self):
        value = 0
        while True:
            b = self.fetch()
            value = ((value << 7) | (b & 0x7F)) & 0xFFFFFFFF
            if not b & 0x80:
                return value

    def fail(self, text, position=None):
        raise TrackError("ERROR: %s at position %d track %d"
                         % (text, self.pos if position is None else position, self.index))


def events(division, tracks):
    """Yields the song's events in playing order, as the player meets them.

    Each item is (tick, track, kind, payload): kind "send" with the event's
    bytes as the file gives them (status always included), or "tempo" with
    (whole beats per minute, microseconds per beat), None for a tempo of 0.
    A track error is raised as SongError after the events before it.
    """
    readers = [_Reader(i, tracks[i]) for i in sorted(tracks)]
    queue = []
    try:
        for r in readers:
            r.time = r.varlen()
            queue.append(r)
        while queue:
            # Earliest time first; equal times in track order.
            r = min(queue, key=lambda q: (q.time, q.index))
            queue.remove(r)
            status = r.fetch()
            if status == 0xFF:
                mtype = r.fetch()
                length = r.varlen()
                if mtype == 0x51:
                    us = (r.fetch() << 16) | (r.fetch() << 8) | r.fetch()
                    if us:
                        bpm = (60_000_000 // us) & 0xFFFF
                        if bpm >= 0x8000:
                            bpm -= 0x10000
                        yield (r.time, r.index, "tempo", (bpm, us))
                    else:
                        yield (r.time, r.index, "tempo", None)
                else:
                    for _ in range(length & 0xFFFF):
                        r.fetch()
                    if mtype == 0x2F:
                        continue
            else:
                yield (r.time, r.index, "send", _event_bytes(r, status))
            r.time += r.varlen()  # counted without wrapping, as the player does
            queue.append(r)
    except TrackError as e:
        raise SongError(str(e)) from None


def _event_bytes(r, status):
    if status < 0x80:
        r.unread()
        status = r.running
    else:
        r.running = status
    kind = status >> 4
    if status in (0xF0, 0xF7):
        length = r.varlen() & 0xFFFF
        return bytes([status] + [r.fetch() for _ in range(length)])
    if kind in (0x8, 0x9, 0xA, 0xB, 0xE):
        return bytes([status, r.fetch(), r.fetch()])
    if kind in (0xC, 0xD):
        return bytes([status, r.fetch()])
    r.fail("Illegal event")


def outcome(data):
    """The message the player shows for a file ("" when it plays to its end)."""
    try:
        division, tracks = load(data)
        for _ in events(division, tracks):
            pass
    except SongError as e:
        return str(e)
    return ""


MIN_TEMPO = 1
MAX_TEMPO = 600


def tempo_in_effect(bpm, us, offset=0):
    """The tempo played, in beats per minute: the file's exact
    60,000,000 / us plus the offset; a whole tempo (bpm + offset) out of
    1..600 plays at the bound, and so does an exact one above 600."""
    whole = bpm + offset
    if whole < MIN_TEMPO:
        return MIN_TEMPO
    if whole > MAX_TEMPO:
        return MAX_TEMPO
    return min(MAX_TEMPO, 60_000_000 / us + offset)


def expected_stream(data):
    """The song's bytes as sent and their ideal times, at the file's exact
    tempo (one tick lasts 60 / (division x tempo) seconds).

    Returns (division, [(ideal seconds from tick 0, event bytes as sent)]),
    with running status applied on output; the reset messages are not included.
    """
    division, tracks = load(data)
    bpm = 120.0
    seg_tick = 0
    seg_time = 0.0
    last_status = 0xF7          # what the reset messages leave behind
    out = []
    for tick, _track, kind, payload in events(division, tracks):
        ideal = seg_time + (tick - seg_tick) * 60.0 / (division * bpm)
        if kind == "tempo":
            if payload is not None:
                seg_tick, seg_time = tick, ideal
                bpm = tempo_in_effect(*payload)
            continue
        status = payload[0]
        if status in (0xF0, 0xF7):
            sent = payload
        elif status == last_status:
            sent = payload[1:]
        else:
            sent = payload
        last_status = status
        out.append((ideal, sent))
    return division, out
