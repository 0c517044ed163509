#!/usr/bin/python3
"""Generates the throughput benchmark's song: the largest song the player's
42 track blocks hold. 32 tracks; tracks 0-9 fill two blocks of 65,408 bytes
each and tracks 10-31 one block, so that the track data is exactly
42 x 65,408 = 2,747,136 bytes. Each track repeats a note-on, its note-off
(running status), a controller and a pitch bend, one tick apart (two in the
one-block tracks, so that every track lasts about as long), and a track name
sized to make the track's length exact. About 730,000 channel events, 36 s
at 120 BPM.

Run: /usr/bin/python3 bench/make_big_song.py [OUTPUT]   (default bench/big.mid)
The output is deterministic. make(extra=1) is one byte too large for the
blocks (the last track needs one more).
"""

import os
import struct
import sys

BLOCK = 65408           # bytes of one track block
BLOCKS = 42             # blocks a song may hold
TRACKS = 32
TWO_BLOCK_TRACKS = 10   # 10 x 2 + 22 x 1 = 42 blocks
DIVISION = 480
GROUP = 15              # bytes of one note-on, note-off, controller, pitch bend
END_OF_TRACK = b"\x00\xff\x2f\x00"


def blocks_of(track):
    return 2 if track < TWO_BLOCK_TRACKS else 1


def track_data(track, size):
    """`size` bytes of track data: a name meta event of the right length,
    whole groups of four channel events, the end of track. Returns the
    data and its number of channel events."""
    ch = track % 16
    delta = 1 if blocks_of(track) == 2 else 2
    groups = (size - len(END_OF_TRACK) - 4) // GROUP
    name_len = size - len(END_OF_TRACK) - GROUP * groups - 4  # 00 FF 03 len
    assert 0 <= name_len < 128
    name = (b"Track %02d " % track + b"-" * 128)[:name_len]
    out = bytearray(b"\x00\xff\x03" + bytes([name_len]) + name)
    for g in range(groups):
        note = 36 + (g * 7 + track) % 60
        out += bytes([delta, 0x90 | ch, note, 64 + g % 60,           # note on
                      delta, note, 0,                                # its off, running status
                      delta, 0xB0 | ch, 1, g % 128,                  # modulation
                      delta, 0xE0 | ch, g % 128, 0x40 + g % 32])     # pitch bend
    out += END_OF_TRACK
    assert len(out) == size
    return bytes(out), 4 * groups


def make_with_count(extra=0):
    """The song's bytes and its number of channel events; `extra` bytes are
    added to the last track's name."""
    out = bytearray(b"MThd" + struct.pack(">IHHH", 6, 1, TRACKS, DIVISION))
    events = 0
    for track in range(TRACKS):
        size = blocks_of(track) * BLOCK + (extra if track == TRACKS - 1 else 0)
        data, n = track_data(track, size)
        out += b"MTrk" + struct.pack(">I", len(data)) + data
        events += n
    assert sum(blocks_of(t) for t in range(TRACKS)) == BLOCKS
    return bytes(out), events


def make(extra=0):
    return make_with_count(extra)[0]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                             "big.mid")
    data, events = make_with_count()
    with open(out, "wb") as f:
        f.write(data)
    print("%s: %d bytes, %d channel events" % (out, len(data), events))


if __name__ == "__main__":
    main()
