#!/usr/bin/python3
"""Songs of any size: a 1 MB song of 16 tracks, the same bytes in 1,000
tracks, and songs of 10 and 50 MB, each loaded, played to its end in virtual
time and seeked, in one run. For each: the loading with the song map, the
seeks (bench/seek_bench.cpp: ahead to the middle and to the end, back to a
tenth; nan where the song is too short for the seek keys' steps), the whole
play in virtual time with the null output, and the peak RSS of both runs, so
that growth with the song's size shows.

Run: /usr/bin/python3 bench/size.py [--update-readme]
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import throughput  # noqa: E402
import readme_section  # noqa: E402
import timing  # noqa: E402

DIVISION = 480
GROUP = 11  # note on, its off (running status), a controller


def track(index, size):
    ch = index % 16
    out = bytearray()
    g = 0
    while len(out) + GROUP + 4 <= size:
        note = 36 + (g * 7 + index) % 60
        out += bytes([1, 0x90 | ch, note, 64 + g % 60, 1, note, 0, 1, 0xB0 | ch, 1, g % 128])
        g += 1
    return bytes(out) + b"\x00\xff\x2f\x00", 3 * g


def song(tracks, total):
    data = bytearray(b"MThd" + struct.pack(">IHHH", 6, 1, min(tracks, 65535), DIVISION))
    events = 0
    for i in range(tracks):
        body, n = track(i, total // tracks)
        events += n
        data += b"MTrk" + struct.pack(">I", len(body)) + body
    return bytes(data), events


def parse(stdout):
    return {k: float(v) for k, v in (line.split() for line in stdout.splitlines() if line.strip())}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.environ.get("PC98_BUILD", os.path.join(ROOT, "build")))
    ap.add_argument("--update-readme", action="store_true")
    args = ap.parse_args()
    player = os.path.join(args.build, "pc98play")
    seeker = os.path.join(args.build, "pc98play-seek-bench")
    cases = [("1 MB, 16 tracks", 16, 1 << 20), ("1 MB, 1,000 tracks", 1000, 1 << 20),
             ("10 MB, 16 tracks", 16, 10 << 20), ("50 MB, 16 tracks", 16, 50 << 20),
             ("50 MB, 1,000 tracks", 1000, 50 << 20)]
    lines = ["| Song | Events | Load and map (ms) | Seek to middle (ms) | Seek to end (ms) | "
             "Seek back (ms) | Peak RSS, seeks (MiB) | Play in virtual time (s) | "
             "Peak RSS, play (MiB) |", "|---|---|---|---|---|---|---|---|---|"]
    with tempfile.TemporaryDirectory() as work:
        rusage_run = throughput.build_rusage_run(work)
        for name, tracks, total in cases:
            data, events = song(tracks, total)
            path = os.path.join(work, "s.mid")
            with open(path, "wb") as f:
                f.write(data)
            seek = throughput.run_small(rusage_run, [seeker, path, "3"], work, dict(os.environ))
            if seek["status"] != 0:
                raise RuntimeError("%s: seek bench failed: %s" % (name, seek["stderr"][-300:]))
            figures = parse(seek["stdout"])
            play = throughput.run_small(rusage_run, [player, path], work, throughput.player_env("null"))
            if play["status"] != 0 or play["stderr"].strip():
                raise RuntimeError("%s: did not play: %s" % (name, play["stderr"][-300:]))
            lines.append("| %s (%d bytes) | %d | %.1f | %.1f | %.1f | %.1f | %.1f | %.2f | %.1f |" % (
                name, len(data), events, figures["load_and_map"] / 1e3,
                figures["seek_ahead_to_half"] / 1e3, figures["seek_ahead_to_end"] / 1e3,
                figures["seek_back_to_a_tenth"] / 1e3, seek["max_rss_kib"] / 1024, play["wall_s"],
                play["max_rss_kib"] / 1024))
            print(lines[-1], flush=True)
            os.remove(path)
    lines.append("")
    lines.append("Seeks: median of 3 through the library with the capture output on the real "
                 "clock, the keys typed. Play: the whole song in virtual time, wall time. "
                 "Machine: %s." % timing.machine_line())
    text = "\n".join(lines) + "\n"
    if args.update_readme:
        readme_section.write_section("<!-- size:begin -->", "<!-- size:end -->", text)
    else:
        print(text)


if __name__ == "__main__":
    main()
