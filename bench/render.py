#!/usr/bin/python3
"""WAV rendering: wall time of `PC98PLAY_MIDI=wav:FILE build/pc98play SONG`
with no other PC98PLAY_ variable (so the virtual clock renders as fast as the
synthesizer can), beside fluidsynth's own file renderer
(`fluidsynth -ni -F FILE -r 44100`) on the same song in the same run, and the
peak level of both files (sox), the player at its default gain, fluidsynth
at its own (0.2). Songs: the dense 60 s song of bench/make_dense_song.py and
the three examples. A 60 s song must render in under 3 s.

Run from the repository: /usr/bin/python3 bench/render.py [--update-readme]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import make_dense_song  # noqa: E402
import readme_section  # noqa: E402

BEGIN = "<!-- render:begin -->"
END = "<!-- render:end -->"
SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
INTRO = """## Rendering to WAV

`bench/render.py` times `wav:FILE` with no other variable set (the virtual
clock then renders as fast as it can) beside fluidsynth's own file renderer,
and gives the peak level of both files: the player's default gain is chosen
so that General MIDI songs peak a few dB below full scale without clipping.

"""


def clean_environment(extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PC98PLAY_")}
    env.update(extra)
    return env


def timed(command, env, cwd):
    start = time.monotonic()
    subprocess.run(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    return time.monotonic() - start


def wav_facts(path):
    """(seconds, peak dBFS) as sox reports them."""
    stats = subprocess.run(["sox", path, "-n", "stats"], capture_output=True, text=True).stderr
    peak = float(re.search(r"Pk lev dB\s+(-?[\d.]+|-inf)", stats).group(1))
    length = float(re.search(r"Length s\s+([\d.]+)", stats).group(1))
    return length, peak


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--player", default=os.path.join(os.environ.get("PC98_BUILD", os.path.join(ROOT, "build")),
                                                     "pc98play"))
    ap.add_argument("--update-readme", action="store_true")
    args = ap.parse_args()
    player = os.path.abspath(args.player)
    rows = ["| Song | Length | pc98play render | fluidsynth -F render | pc98play peak | fluidsynth peak |",
            "|---|---|---|---|---|---|"]
    worst_per_minute = 0.0
    with tempfile.TemporaryDirectory() as work:
        dense = os.path.join(work, "dense.mid")
        with open(dense, "wb") as out:
            out.write(make_dense_song.make())
        songs = [("dense (60 s, 10 tracks)", dense)] + [
            (name, os.path.join(ROOT, "examples", name)) for name in ("march.mid", "rain.mid", "sunrise.mid")]
        for label, song in songs:
            ours = os.path.join(work, "ours.wav")
            theirs = os.path.join(work, "theirs.wav")
            ours_s = timed([player, song], clean_environment({"PC98PLAY_MIDI": "wav:" + ours}), work)
            theirs_s = None
            if shutil.which("fluidsynth"):
                theirs_s = timed(["fluidsynth", "-ni", "-q", "-F", theirs, "-r", "44100", SOUNDFONT, song],
                                 clean_environment({}), work)
            length, peak = wav_facts(ours)
            their_peak = wav_facts(theirs)[1] if theirs_s is not None else float("nan")
            worst_per_minute = max(worst_per_minute, ours_s * 60 / length)
            rows.append("| %s | %.1f s | %.2f s | %s | %.1f dBFS | %.1f dBFS |" % (
                label, length, ours_s, "%.2f s" % theirs_s if theirs_s is not None else "-", peak, their_peak))
    rows.append("")
    rows.append("Slowest render per 60 s of song: %.2f s (limit 3 s)." % worst_per_minute)
    text = "\n".join(rows)
    print(text)
    if args.update_readme:
        readme_section.write_section(BEGIN, END, text, INTRO)
    return 0


if __name__ == "__main__":
    sys.exit(main())
