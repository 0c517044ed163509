#!/usr/bin/env python3
"""Plays the same songs with two pc98play binaries and compares what they
make: the MIDI capture (every byte and its time, on the virtual clock), the
WAV render (every sample), and the video file (every frame's and sound
packet's hash, ffmpeg -f framemd5), with the exit status and the messages.

    tools/compare_builds.py BEFORE AFTER [--kinds capture,wav,video] [--keep DIR]

The songs: the examples, the timing benchmark's dense song, every file of
the malformed corpus (tests/data/malformed), and hand-made ones written here
(a fast tempo, events on the frames' own times, a long silent gap, tempo
changes, system exclusives with running status, 32 tracks); for the video
also the text layer shown from the start and a scale of 2; and the whole
list in one play. Prints one line per case and exits 1 when anything
differs.
"""

import argparse
import concurrent.futures
import os
import struct
import subprocess
import sys
import tempfile

from smf import vlq  # tools/smf.py, beside this file

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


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
        # System exclusives, running status, a pitch bend, drums, tempo changes
        # in a track of their own.
        "mixed": song(96, [(0, tempo(500_000)), (0, [0xF0, 5, 0x7E, 0x7F, 9, 1, 0xF7]),
                           (0, [0xC0, 5]), (0, [0x90, 60, 100]), (10, [62, 100]),
                           (48, [60, 0]), (0, [62, 0]), (0, [0xE0, 0, 0x50]),
                           (5, [0x99, 36, 120]), (1, [38, 120]), (0, tempo(250_000)),
                           (200, [0x89, 36, 0]), (0, [0x89, 38, 0]), (0, [0xB0, 7, 80]),
                           (0, [0x90, 72, 127]), (600, [0x80, 72, 0])]),
    }
    paths = {}
    for name, data in songs.items():
        path = os.path.join(folder, name + ".mid")
        with open(path, "wb") as out:
            out.write(data)
        paths[name] = path
    return paths


def many_tracks(path):
    """32 tracks, a note each, one after the other."""
    tracks = b""
    for i in range(32):
        data = (vlq(i * 7) + bytes([0x90 | i % 16, 40 + i, 80]) + vlq(50) +
                bytes([0x80 | i % 16, 40 + i, 0]) + vlq(0) + b"\xff\x2f\x00")
        tracks += b"MTrk" + struct.pack(">I", len(data)) + data
    with open(path, "wb") as out:
        out.write(b"MThd" + struct.pack(">IHHH", 6, 1, 32, 96) + tracks)
    return path


def sound_cases(folder):
    """Each song alone, then all of them in one play: (name, songs)."""
    made = hand_made(folder)
    songs = [os.path.join(ROOT, "examples", name)
             for name in sorted(os.listdir(os.path.join(ROOT, "examples"))) if name.endswith(".mid")]
    dense = os.path.join(folder, "dense.mid")
    subprocess.run([sys.executable, os.path.join(ROOT, "bench", "make_dense_song.py"), dense],
                   check=True, capture_output=True)
    songs.append(dense)
    data = os.path.join(ROOT, "tests", "data", "malformed")
    songs += [os.path.join(data, name) for name in sorted(os.listdir(data)) if name.endswith(".mid")]
    songs += [made[name] for name in ("fast", "on-frames", "gap", "tempi", "mixed")]
    songs.append(many_tracks(os.path.join(folder, "many.mid")))
    rows = [(os.path.basename(path), [path]) for path in songs]
    rows.append(("the whole list", songs))
    return rows


def play_into(binary, kind, songs, path):
    """Status, messages and the bytes of the file of one play."""
    if os.path.exists(path):
        os.remove(path)
    env = dict(os.environ, PC98PLAY_DISPLAY="none", PC98PLAY_CLOCK="virtual")
    run = subprocess.run([binary, "-o", kind + ":" + path, *songs], env=env,
                         stdin=subprocess.DEVNULL, capture_output=True)
    data = b""
    if os.path.exists(path):
        with open(path, "rb") as made:
            data = made.read()
    return run.returncode, run.stdout + run.stderr, data


def compare_sound(kind, before, after, folder):
    """One line per case of `kind` (capture, wav); the count that differ."""
    rows = sound_cases(folder)

    def one(index):
        name, songs = rows[index]
        a = play_into(before, kind, songs, os.path.join(folder, f"{kind}{index:02}-before"))
        b = play_into(after, kind, songs, os.path.join(folder, f"{kind}{index:02}-after"))
        return name, a, b

    different = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for name, (status_a, text_a, data_a), (status_b, text_b, data_b) in pool.map(
                one, range(len(rows))):
            same = (status_a, text_a, data_a) == (status_b, text_b, data_b)
            different += 0 if same else 1
            what = "identical" if same else (
                f"DIFFERENT (status {status_a}/{status_b}, messages "
                f"{'same' if text_a == text_b else 'differ'}, {len(data_a)}/{len(data_b)} bytes)")
            print(f"{kind:8} {name:36} {status_b:>6} {len(data_b):>10}  {what}", flush=True)
    return different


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
    parser.add_argument("--kinds", default="capture,wav,video",
                        help="what to compare, of capture, wav and video")
    parser.add_argument("--keep", help="render into this folder and keep the files")
    args = parser.parse_args()
    folder = args.keep or tempfile.mkdtemp(prefix="compare-builds-")
    os.makedirs(folder, exist_ok=True)
    kinds = args.kinds.split(",")
    different = 0
    for kind in ("capture", "wav"):
        if kind in kinds:
            print(f"{'output':8} {'case':36} {'status':>6} {'bytes':>10}  result")
            different += compare_sound(kind, args.before, args.after, folder)
    if "video" in kinds:
        different += compare_video(args.before, args.after, folder)
    if not args.keep:
        for entry in os.listdir(folder):
            os.remove(os.path.join(folder, entry))
        os.rmdir(folder)
    return 1 if different else 0


def compare_video(before, after, folder):
    """One line per video case; the count that differ."""
    different = 0
    print(f"{'case':28} {'status':>7} {'frames':>7} {'sound':>6}  result")
    for index, (name, songs, options) in enumerate(cases(folder)):
        results = []
        for side, binary in (("before", before), ("after", after)):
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
        print(f"{name:28} {status_b:>7} {frames:>7} {packets:>6}  {what}", flush=True)
    return different


if __name__ == "__main__":
    sys.exit(main())
