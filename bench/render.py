#!/usr/bin/python3
"""Rendering: the embedded synthesizer's file renders beside fluidsynth's own
file renderer (`fluidsynth -ni -F FILE -r 44100 -g 0.2`) and timidity
(`timidity -Ow -o FILE`), measured in the same run, with TimGM6mb and, when
it is installed, FluidR3_GM.

- Levels: peak and RMS (sox) of every example song and of a generated worst
  case (16 channels, velocity 127, volume and expression 127), at the
  player's default gain; no sample may exceed -1 dBFS.
- Speed: wall time, CPU (user + system, wait4) and peak memory (maxrss) of
  the dense 60 s song (bench/make_dense_song.py) and of a list of 300 short
  songs rendered by one process.

Run from the repository: /usr/bin/python3 bench/render.py [--update-readme]
"""

import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, HERE)
import make_dense_song  # noqa: E402
import readme_section  # noqa: E402
import smf  # noqa: E402
import timing  # noqa: E402

BEGIN = "<!-- render:begin -->"
END = "<!-- render:end -->"
SOUNDFONTS = [("TimGM6mb", "/usr/share/sounds/sf2/TimGM6mb.sf2"),
              ("FluidR3_GM", "/usr/share/sounds/sf2/FluidR3_GM.sf2")]
CEILING_DB = -1.0
INTRO = """## Rendering

`bench/render.py` renders with `wav:FILE` (the virtual clock, as fast as it
can) beside fluidsynth's own file renderer and timidity in the same run:
the levels of every example song and of a generated worst case (all 16
channels at velocity, volume and expression 127) at the default gain, with
no sample above -1 dBFS; and the wall time, CPU and peak memory of the dense
song and of a list of 300 short songs, each in one process.

"""


def clean_environment(extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PC98PLAY_")}
    env.update(extra)
    return env


def levels(path):
    """(seconds, peak dBFS, RMS dBFS) as sox reports them."""
    stats = subprocess.run(["sox", path, "-n", "stats"], capture_output=True, text=True).stderr
    def figure(name):
        m = re.search(name + r"\s+(-?[\d.]+|-inf)", stats)
        return float(m.group(1)) if m else float("nan")
    return figure("Length s"), figure("Pk lev dB"), figure("RMS lev dB")


def worst_case():
    """Two seconds of every channel at full velocity, volume and expression."""
    track = smf.Track()
    for ch in range(16):
        track.program(0, ch, ch * 8 % 128)
        track.cc(0, ch, 7, 127)
        track.cc(0, ch, 11, 127)
    for beat in range(4):
        for ch in range(16):
            for note in (36, 43, 48, 52, 55, 60, 64):
                track.note(beat * 480, ch, note + ch % 4, 127, 480)
    return smf.song_bytes([track], 480, fmt=0)


def short_song(seed):
    """About five seconds of a few channels' notes, different for each seed."""
    rng = random.Random(seed)
    track = smf.Track()
    channels = rng.sample(range(16), 4)
    for ch in channels:
        track.program(0, ch, rng.randrange(128))
    tick = 0
    while tick < 480 * 10:
        ch = rng.choice(channels)
        track.note(tick, ch, rng.randrange(36, 84), rng.randrange(60, 127), rng.choice((120, 240, 480)))
        tick += rng.choice((0, 60, 120, 240))
    return smf.song_bytes([track], 480, fmt=0)


def measured(argv, work, env):
    status, wall, usage = timing.run_with_usage(argv, work, env, 600, os.path.join(work, "o.txt"),
                                                os.path.join(work, "e.txt"))
    if status != 0:
        err = timing.read_file(os.path.join(work, "e.txt")).decode(errors="replace")
        raise RuntimeError("%s: status %d: %s" % (argv[0], status, err.strip()[-300:]))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--player", default=os.path.join(os.environ.get("PC98_BUILD", os.path.join(ROOT, "build")),
                                                     "pc98play"))
    ap.add_argument("--update-readme", action="store_true")
    args = ap.parse_args()
    player = os.path.abspath(args.player)
    fonts = [(name, path) for name, path in SOUNDFONTS if os.path.exists(path)]
    have_fluidsynth = shutil.which("fluidsynth") is not None
    have_timidity = shutil.which("timidity") is not None
    out = ["| Song | SoundFont | Length | pc98play peak | pc98play RMS | fluidsynth peak | fluidsynth RMS |",
           "|---|---|---|---|---|---|---|"]
    loudest = -200.0
    with tempfile.TemporaryDirectory() as work:
        worst = os.path.join(work, "worst.mid")
        with open(worst, "wb") as f:
            f.write(worst_case())
        dense = os.path.join(work, "dense.mid")
        with open(dense, "wb") as f:
            f.write(make_dense_song.make())
        level_songs = [(name, os.path.join(ROOT, "examples", name))
                       for name in ("march.mid", "rain.mid", "sunrise.mid")]
        level_songs += [("dense", dense), ("worst case", worst)]
        ours = os.path.join(work, "ours.wav")
        theirs = os.path.join(work, "theirs.wav")
        for font_name, font in fonts:
            for label, song in level_songs:
                measured([player, song], work,
                         clean_environment({"PC98PLAY_MIDI": "wav:" + ours, "PC98PLAY_SOUNDFONT": font}))
                length, peak, rms = levels(ours)
                loudest = max(loudest, peak)
                their = (float("nan"),) * 3
                if have_fluidsynth:
                    measured(["fluidsynth", "-ni", "-q", "-F", theirs, "-r", "44100", font, song], work,
                             clean_environment({}))
                    their = levels(theirs)
                out.append("| %s | %s | %.1f s | %.1f dBFS | %.1f dBFS | %.1f dBFS | %.1f dBFS |" % (
                    label, font_name, length, peak, rms, their[1], their[2]))
        out.append("")
        out.append("Loudest sample of all the player's renders: %.2f dBFS (ceiling %.1f dBFS)%s." % (
            loudest, CEILING_DB, "" if loudest <= CEILING_DB + 0.005 else ": ABOVE THE CEILING"))
        out.append("")

        songs = []
        for i in range(300):
            path = os.path.join(work, "s%03d.mid" % i)
            with open(path, "wb") as f:
                f.write(short_song(i))
            songs.append(path)
        out.append("| Render | SoundFont | Renderer | Wall (s) | CPU (s) | Peak memory (MiB) |")
        out.append("|---|---|---|---|---|---|")
        for font_name, font in fonts:
            for label, song_list in (("dense song (60 s)", [dense]), ("300 short songs (5 s each)", songs)):
                rows = [("pc98play wav:", [player] + song_list,
                         clean_environment({"PC98PLAY_MIDI": "wav:" + ours, "PC98PLAY_SOUNDFONT": font}))]
                if have_fluidsynth:
                    rows.append(("fluidsynth -ni -F (reference)",
                                 ["fluidsynth", "-ni", "-q", "-F", theirs, "-r", "44100", font] + song_list,
                                 clean_environment({})))
                if have_timidity:
                    cfg = os.path.join(work, "timidity-%s.cfg" % font_name)
                    with open(cfg, "w") as f:
                        f.write("soundfont %s\n" % font)
                    rows.append(("timidity -Ow (reference)",
                                 ["timidity", "-c", cfg, "-Ow", "-o", theirs, "-s", "44100"] + song_list,
                                 clean_environment({})))
                for name, argv, env in rows:
                    wall, cpu, rss = measured(argv, work, env)
                    out.append("| %s | %s | %s | %.2f | %.2f | %.0f |" % (label, font_name, name, wall, cpu, rss))
    out.append("")
    out.append("Machine: %s." % timing.machine_line())
    text = "\n".join(out)
    print(text)
    if args.update_readme:
        readme_section.write_section(BEGIN, END, text, INTRO)
    return 0 if loudest <= CEILING_DB + 0.005 else 1


if __name__ == "__main__":
    sys.exit(main())
