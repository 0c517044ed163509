#!/usr/bin/env python3
"""Renders the same songs to video:FILE.mkv with two pc98play binaries and
compares every frame's hash of both streams (ffmpeg -f framemd5).

    tools/video_compare.py BEFORE AFTER [--keep DIR]

The songs: the examples, a few of tests/data, and hand-made ones written
here (a fast tempo, events on the frames' own times, a long silent gap, the
text layer shown from the start, a list of two songs). Prints one line per
case and exits 1 when any frame or sound packet differs.
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def vlq(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


def song(division, events):
    """A format 0 file of (delta, bytes) events, ended after the last."""
    data = b"".join(vlq(delta) + bytes(body) for delta, body in events)
    data += vlq(0) + b"\xff\x2f\x00"
    return (b"MThd" + struct.pack(">IHHH", 6, 0, 1, division) + b"MTrk" +
            struct.pack(">I", len(data)) + data)


def tempo(us):
    return [0xFF, 0x51, 0x03, (us >> 16) & 0xFF, (us >> 8) & 0xFF, us & 0xFF]


def busy(division, us, notes, step):
    events = [(0, tempo(us))]
    for i in range(notes):
        channel = i % 4
        note = 36 + (i * 7) % 48
        events.append((0 if i == 0 else step, [0x90 | channel, note, 100]))
        events.append((step, [0x80 | channel, note, 0]))
    return song(division, events)


def hand_made(folder):
    """The hand-made songs, written into `folder`: name -> path."""
    songs = {
        # 1000 beats a minute, a note every 1/128 s on four channels.
        "fast": busy(480, 60_000, 600, 30),
        # 60 ticks a beat at one beat a second: every event on a frame's time.
        "on-frames": busy(60, 1_000_000, 200, 1),
        # A note, 40 s of nothing, a note.
        "gap": song(480, [(0, tempo(500_000)), (0, [0x90, 60, 100]), (480, [0x80, 60, 0]),
                          (480 * 80, [0x91, 67, 100]), (480, [0x81, 67, 0])]),
        # Tempo changes between notes, the last a slow one.
        "tempi": song(96, [(0, tempo(250_000)), (0, [0x90, 60, 90]), (96, [0x80, 60, 0]),
                           (0, tempo(123_457)), (0, [0x90, 64, 90]), (96, [0x80, 64, 0]),
                           (0, tempo(2_000_000)), (0, [0x90, 67, 90]), (96, [0x80, 67, 0])]),
    }
    paths = {}
    for name, data in songs.items():
        path = os.path.join(folder, name + ".mid")
        with open(path, "wb") as out:
            out.write(data)
        paths[name] = path
    return paths


def cases(folder):
    made = hand_made(folder)
    examples = os.path.join(ROOT, "examples")
    data = os.path.join(ROOT, "tests", "data", "malformed")
    rows = []
    for name in sorted(os.listdir(examples)):
        if name.endswith(".mid"):
            rows.append((name, [os.path.join(examples, name)], []))
    rows.append(("rain.mid scale 2", [os.path.join(examples, "rain.mid")], ["--video-scale=2"]))
    for name in ["running_status_after_meta.mid", "no_end_of_track.mid",
                 "note_cut_short_track1.mid", "blocks_42.mid"]:
        if os.path.exists(os.path.join(data, name)):
            rows.append((name, [os.path.join(data, name)], []))
    for name in ["fast", "on-frames", "gap", "tempi"]:
        rows.append((name, [made[name]], []))
    rows.append(("fast, text shown", [made["fast"]], ["--video-text=1"]))
    rows.append(("sunrise.mid, text shown", [os.path.join(examples, "sunrise.mid")],
                 ["--video-text=1"]))
    rows.append(("list of two", [made["tempi"], os.path.join(examples, "march.mid")], []))
    return rows


def render(binary, songs, options, video):
    env = dict(os.environ, PC98PLAY_DISPLAY="none")
    run = subprocess.run([binary, "-o", "video:" + video, "--video-scale=1", *options, *songs],
                         env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    return run.returncode, run.stderr


def hashes(video):
    if not os.path.exists(video):
        return []
    lines = []
    # One stream at a time: a long silent stretch holds many frames per packet.
    for stream in ("v", "a"):
        out = subprocess.run(["ffmpeg", "-v", "error", "-i", video, "-map", "0:" + stream,
                              "-f", "framemd5", "-"],
                             capture_output=True, text=True, check=True).stdout
        lines += [stream + ":" + line for line in out.splitlines()
                  if line and not line.startswith("#")]
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--keep", help="render into this folder and keep the files")
    args = parser.parse_args()
    folder = args.keep or tempfile.mkdtemp(prefix="video-compare-")
    os.makedirs(folder, exist_ok=True)
    different = 0
    print(f"{'case':28} {'status':>7} {'frames':>7} {'sound':>6}  result")
    for index, (name, songs, options) in enumerate(cases(folder)):
        results = []
        for side, binary in (("before", args.before), ("after", args.after)):
            video = os.path.join(folder, f"{index:02}-{side}.mkv")
            if os.path.exists(video):
                os.remove(video)
            status, err = render(binary, songs, options, video)
            results.append((status, err, hashes(video)))
        (status_a, err_a, lines_a), (status_b, err_b, lines_b) = results
        frames = sum(1 for line in lines_b if line.startswith("v:"))
        packets = sum(1 for line in lines_b if line.startswith("a:"))
        same = status_a == status_b and err_a == err_b and lines_a == lines_b
        if not same:
            different += 1
        what = "identical" if same else "DIFFERENT"
        if status_a != status_b or err_a != err_b:
            what += f" (status {status_a}/{status_b}, messages {err_a!r}/{err_b!r})"
        elif lines_a != lines_b:
            first = next((i for i, (a, b) in enumerate(zip(lines_a, lines_b)) if a != b),
                         min(len(lines_a), len(lines_b)))
            what += f" (first at line {first}: {len(lines_a)}/{len(lines_b)} lines)"
        print(f"{name:28} {status_b:>7} {frames:>7} {packets:>6}  {what}")
    if not args.keep:
        for entry in os.listdir(folder):
            os.remove(os.path.join(folder, entry))
        os.rmdir(folder)
    return 1 if different else 0


if __name__ == "__main__":
    sys.exit(main())
