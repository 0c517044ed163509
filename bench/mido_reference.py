#!/usr/bin/python3
"""Reference runs of python3-mido for the benchmarks, each in its own process
so that its CPU time and memory are measured apart.

  mido_reference.py SONG.mid OUT.json
      MidiFile.play() (timing benchmark). OUT.json gets {"lateness_us": [...]}
      for every channel and system-exclusive message: the perf_counter time
      at which play() yielded it, less mido's own ideal time (the running sum
      of msg.time), from the start of the loop.
  mido_reference.py --parse SONG.mid
      mido.MidiFile(SONG.mid) (throughput benchmark); prints
      {"events": channel and system-exclusive messages, "parse_s": seconds}.
  mido_reference.py --first-byte OUTPUT SONG.mid
      loads the song and writes each message play() yields to OUTPUT (a FIFO)
      as it comes (start-up benchmark).
"""

import json
import os
import sys
import time

import mido


def play(song, out):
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


def parse(song):
    start = time.perf_counter()
    midi = mido.MidiFile(song)
    seconds = time.perf_counter() - start
    events = sum(1 for track in midi.tracks for msg in track if not msg.is_meta)
    print(json.dumps({"events": events, "parse_s": seconds}))


def first_byte(output, song):
    fd = os.open(output, os.O_WRONLY)
    for msg in mido.MidiFile(song).play():
        os.write(fd, bytes(msg.bytes()))


def main():
    if sys.argv[1] == "--parse":
        parse(sys.argv[2])
    elif sys.argv[1] == "--first-byte":
        first_byte(sys.argv[2], sys.argv[3])
    else:
        play(sys.argv[1], sys.argv[2])


if __name__ == "__main__":
    main()
