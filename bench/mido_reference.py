#!/usr/bin/python3
"""Reference player for the timing benchmark: python3-mido's MidiFile.play()
loop. Runs as its own process so that its CPU time is measured apart.

Run: /usr/bin/python3 bench/mido_reference.py SONG.mid OUT.json
OUT.json gets {"lateness_us": [...]} for every channel and system-exclusive
message: the perf_counter time at which play() yielded it, less mido's own
ideal time (the running sum of msg.time), from the start of the loop.
"""

import json
import sys
import time

import mido


def main():
    song, out = sys.argv[1], sys.argv[2]
    midi = mido.MidiFile(song)
    lateness = []
    ideal = 0.0
    start = time.perf_counter()
    for msg in midi.play(meta_messages=True):
        now = time.perf_counter() - start
        ideal += msg.time
        if not msg.is_meta:
            lateness.append((now - ideal) * 1e6)
    with open(out, "w") as f:
        json.dump({"lateness_us": lateness}, f)


if __name__ == "__main__":
    main()
