#!/usr/bin/python3
"""Batches: a folder of 300 short songs (those of bench/render.py, about five
seconds each) rendered to FLAC with `-o file:DIR/`, all cores (`-j` its
default) against one (`-j 1`), beside `timidity -OF` given the whole folder
in one process and a shell loop of `fluidsynth -F`, in one run, with the
same SoundFont: wall time, CPU (user + system of the whole tree) and the
speed-up per core.

Run from the repository: /usr/bin/python3 bench/batch.py [--player PATH] [--update-readme]
"""

import argparse
import glob
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, HERE)
import readme_section  # noqa: E402
import render  # noqa: E402

BEGIN = "<!-- batch:begin -->"
END = "<!-- batch:end -->"
FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
INTRO = """## Batches

`bench/batch.py` renders a folder of 300 short songs (about five seconds
each) to FLAC with `-o file:DIR/`, on every core and with `-j 1`, beside
a shell loop of `timidity -OF` (it writes one file per run) and a shell loop of `fluidsynth -F`,
in one run (timidity with its own configured patches, the others with
TimGM6mb; timidity's -OF ends with status 1 after writing its file, so its
loop checks the file instead). Wall time, CPU of the whole process tree,
and the speed-up over one core divided by the cores used.

"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--player", default=os.path.join(ROOT, "build", "pc98play"))
    ap.add_argument("--update-readme", action="store_true")
    args = ap.parse_args()
    cores = len(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as work:
        songs = os.path.join(work, "songs")
        os.mkdir(songs)
        for i in range(300):
            with open(os.path.join(songs, "s%03d.mid" % i), "wb") as f:
                f.write(render.short_song(i))
        names = sorted(glob.glob(os.path.join(songs, "*.mid")))
        env = render.clean_environment({"PC98PLAY_SOUNDFONT": FONT})
        out = ["%d cores (sched_getaffinity)." % cores, "",
               "| Renderer | Processes at once | Wall (s) | CPU (s) | Speed-up | Per core |",
               "|---|---|---|---|---|---|"]
        rows = [("pc98play -o file:DIR/ -j 1", 1,
                 [args.player, "-d", "none", "-j", "1", "-o", "file:%s/one/" % work] + names),
                ("pc98play -o file:DIR/", cores,
                 [args.player, "-d", "none", "-o", "file:%s/all/" % work] + names)]
        if os.path.exists("/usr/bin/timidity"):
            loop = os.path.join(work, "timidity")
            os.mkdir(loop)
            rows.append(("shell loop of timidity -OF", 1,
                         ["sh", "-c", 'd="$1"; shift; for f; do timidity -OF '
                          '-o "$d/${f##*/}.flac" "$f" >/dev/null 2>&1; [ -s "$d/${f##*/}.flac" ] || exit 1; '
                          'done',
                          "sh", loop] + names))
        if os.path.exists("/usr/bin/fluidsynth"):
            rows.append(("shell loop of fluidsynth -F", 1,
                         ["sh", "-c", 'd="$1"; shift; for f; do fluidsynth -ni -q -F "$d/${f##*/}.flac" '
                          '-T flac -r 44100 %s "$f" >/dev/null || exit 1; done' % FONT,
                          "sh", os.path.join(work, "fluid")] + names))
            os.mkdir(os.path.join(work, "fluid"))
        base = None
        for label, at_once, argv in rows:
            wall, cpu, _ = render.measured(argv, work, env)
            if base is None:
                base = wall
            speedup = base / wall
            out.append("| %s | %d | %.2f | %.2f | %.2fx | %.2fx |" % (
                label, at_once, wall, cpu, speedup, speedup / at_once))
        written = len(glob.glob(os.path.join(work, "all", "*.flac")))
        out.append("")
        out.append("Speed-up: the wall time of `-j 1` over the row's; per core: that over the "
                   "processes it ran at once. %d of 300 files written by the batch." % written)
        text = "\n".join(out) + "\n"
        print(text)
        if args.update_readme:
            readme_section.write_section(BEGIN, END, text, INTRO)


if __name__ == "__main__":
    main()
