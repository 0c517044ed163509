#!/usr/bin/python3
"""Cost of a seek on the largest song the track blocks hold (bench/make_big_song.py:
42 x 65,408 bytes, 732,480 channel events in 32 tracks): the time from the
seek key to the first byte sent at the new position, beside a replay of the
same song from its start (Return: loaded again, its map read, the reset
messages, the first event), measured by build/pc98play-seek-bench, which
plays the song through the library (host::play) on the real clock with the
capture output and types the keys at chosen times, each seek in a play of
its own. Median of 9 rounds each. A seek must stay under 50 ms.

Run from the repository: /usr/bin/python3 bench/seek.py [--update-readme]
"""

import argparse
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import make_big_song  # noqa: E402
import readme_section  # noqa: E402

BEGIN = "<!-- seek:begin -->"
END = "<!-- seek:end -->"
LIMIT_MS = 50.0
INTRO = """## Seeking

`bench/seek.py` measures a seek (Right, Left, Page Down, Page Up) on the
largest song the track blocks hold: from the key to the first byte at the new
position (the silence, the quiet reading of the tracks up to it, the rebuilt
state), beside a replay from the start (the Return key's work up to the first
event). The program is `bench/seek_bench.cpp`, built as
`build/pc98play-seek-bench`: it plays the song through the library as the
program does (the capture output, no display, the real clock), the keys typed
at chosen times, each seek in a play of its own brought to its position by
seek keys first. Where the new position is the start, the first event's own
time in the song is left out.

"""

NAMES = [("seek_ahead_to_half", "seek ahead to the middle"),
         ("seek_ahead_to_end", "seek ahead to the last event (the whole song read)"),
         ("seek_back_to_a_tenth", "seek back to a tenth of the song (reset messages first)"),
         ("seek_back_to_start", "seek back to the start"),
         ("replay_from_start", "reference: replay from the start (file loaded again)")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=os.path.join(os.environ.get("PC98_BUILD", os.path.join(ROOT, "build")),
                                                    "pc98play-seek-bench"))
    ap.add_argument("--update-readme", action="store_true")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as work:
        song = os.path.join(work, "big.mid")
        with open(song, "wb") as out:
            out.write(make_big_song.make())
        result = subprocess.run([args.bench, song, "9"], capture_output=True, text=True, check=True)
    figures = {}
    for line in result.stdout.splitlines():
        name, value = line.split()
        figures[name] = float(value)
    rows = ["| Step | Time |", "|---|---|"]
    for name, label in NAMES:
        rows.append("| %s | %.1f ms |" % (label, figures[name] / 1000))
    worst = max(figures[name] for name, _ in NAMES[:4]) / 1000
    rows.append("")
    rows.append("Slowest seek %.1f ms: %s the %.0f ms limit." %
                (worst, "within" if worst < LIMIT_MS else "OVER", LIMIT_MS))
    text = "\n".join(rows)
    print(text)
    if args.update_readme:
        readme_section.write_section(BEGIN, END, text, INTRO)
    return 0 if worst < LIMIT_MS else 1


if __name__ == "__main__":
    sys.exit(main())
