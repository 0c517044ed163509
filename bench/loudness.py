#!/usr/bin/python3
"""Loudness of songs per SoundFont, as the player measures it: each song
rendered to FLAC, its ReplayGain tags (libebur128 in the player: EBU R128
integrated loudness, true peak) read back with metaflac. Prints, per
SoundFont, each song's LUFS and dBTP and the median, spread and peaks; with
--normalize also each normalized render measured by ffmpeg's ebur128 filter;
with --timidity the same songs rendered by `timidity -Ow` (its default
configuration, and the TimGM6mb one) measured by ffmpeg's ebur128 filter.

Run: /usr/bin/python3 bench/loudness.py [--gain G] [--normalize] [--reduction]
                                        [--timidity] [--real] [SONG...]
      (--reduction: also the share and the time of the song the limiter takes
      more than 0.2 dB, from WAV renders at the gain and 18 dB below it)
      (--real: the real songs of Debian's openttd-openmsx and
      planetblupi-music-midi packages, besides any SONG)
      (PC98PLAY binary: build/pc98play, or $PC98PLAY)
"""

import argparse
import array
import concurrent.futures
import glob
import math
import os
import re
import statistics
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PLAYER = os.environ.get("PC98PLAY", os.path.join(os.path.dirname(HERE), "build", "pc98play"))
SOUNDFONTS = ["/usr/share/sounds/sf2/TimGM6mb.sf2", "/usr/share/sounds/sf2/FluidR3_GM.sf2"]
# Real game music in Debian (scripts/setup --test installs both packages).
REAL_SONGS = ["/usr/share/games/openttd/baseset/openmsx/*.mid", "/usr/share/planetblupi/music/*.mid"]
# timidity's own default (FluidR3_GM in Debian) and its TimGM6mb configuration.
TIMIDITY_CONFIGS = [("timidity", None), ("timidity, TimGM6mb", "/etc/timidity/timgm6mb.cfg")]
BLOCK = 441  # 10 ms


def default_gains():
    """The default gain per SoundFont as the player's --help gives it."""
    text = " ".join(subprocess.run([PLAYER, "--help"], capture_output=True, text=True,
                                   check=True).stdout.split())
    gains = {}
    for soundfont in SOUNDFONTS:
        name = os.path.basename(soundfont)[:-len(".sf2")]
        gains[soundfont] = float(re.search(r"(\d+\.\d+) with " + re.escape(name), text).group(1))
    return gains


def tags(path):
    out = subprocess.run(["metaflac", "--show-tag=REPLAYGAIN_TRACK_GAIN",
                          "--show-tag=REPLAYGAIN_TRACK_PEAK", path],
                         capture_output=True, text=True, check=True).stdout
    values = dict(line.split("=", 1) for line in out.splitlines())
    gain = float(values["REPLAYGAIN_TRACK_GAIN"].split()[0]) if "REPLAYGAIN_TRACK_GAIN" in values else None
    return gain, float(values["REPLAYGAIN_TRACK_PEAK"])


def ffmpeg_measure(path):
    """Integrated loudness (LUFS) and true peak (dBTP) as ffmpeg's ebur128 filter reads them."""
    err = subprocess.run(["ffmpeg", "-nostats", "-hide_banner", "-i", path, "-af",
                          "ebur128=peak=true", "-f", "null", "-"],
                         capture_output=True, text=True).stderr
    summary = err[err.rfind("Summary:"):]
    lufs = float(re.search(r"I:\s+(-?[\d.]+) LUFS", summary).group(1))
    peak = re.search(r"Peak:\s+(-?[\d.]+|-inf) dBFS", summary)
    return lufs, (float(peak.group(1)) if peak else math.nan)


def wav_left(path):
    with open(path, "rb") as f:
        data = f.read()[44:]
    samples = array.array("h")
    samples.frombytes(data[:len(data) // 4 * 4])
    return samples[0::2]


def reduction(song, soundfont, gain, tmp, index):
    """The share of 10 ms blocks in which the limiter takes more than 0.2 dB,
    and their time in seconds: the render at `gain` against one 18 dB lower
    (which the limiter leaves alone) brought up by as much."""
    paths = []
    for g in (gain, gain / 8):
        path = os.path.join(tmp, f"r{index}-{os.path.basename(soundfont)}-{g}.wav")
        env = dict(os.environ, PC98PLAY_DISPLAY="none", PC98PLAY_SOUNDFONT=soundfont,
                   PC98PLAY_MIDI="wav:" + path, PC98PLAY_GAIN=str(g))
        subprocess.run([PLAYER, song], env=env, check=True, stdout=subprocess.DEVNULL)
        paths.append(path)
    loud, quiet = wav_left(paths[0]), wav_left(paths[1])
    for path in paths:
        os.remove(path)
    reduced = counted = 0
    for at in range(0, min(len(loud), len(quiet)) - BLOCK, BLOCK):
        a = sum(x * x for x in loud[at:at + BLOCK])
        b = 64 * sum(x * x for x in quiet[at:at + BLOCK])
        if b < 1e4 * BLOCK:  # below -50 dBFS: nothing the limiter would touch
            continue
        counted += 1
        if a < b * 10 ** (-0.2 / 10):
            reduced += 1
    return 100.0 * reduced / max(1, counted), reduced * BLOCK / 44100.0


def render(song, soundfont, gain, normalize, out):
    env = dict(os.environ, PC98PLAY_DISPLAY="none", PC98PLAY_SOUNDFONT=soundfont,
               PC98PLAY_MIDI="file:" + out)
    if gain is not None:
        env["PC98PLAY_GAIN"] = str(gain)
    if normalize:
        env["PC98PLAY_NORMALIZE"] = "1"
    subprocess.run([PLAYER, song], env=env, check=True, stdout=subprocess.DEVNULL)
    rg, peak = tags(out)
    lufs = -18.0 - rg
    tp = 20 * math.log10(peak) if peak > 0 else -math.inf
    check = ffmpeg_measure(out)[0] if normalize else None
    os.remove(out)
    return lufs, tp, check


def timidity(song, config, out):
    argv = ["timidity", "-Ow", "-o", out, song]
    if config is not None:
        argv[1:1] = ["-c", config]
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    measured = ffmpeg_measure(out)
    os.remove(out)
    return measured


def summary(lufs, tps):
    return (f"median {statistics.median(lufs):.1f} LUFS, min {min(lufs):.1f}, max {max(lufs):.1f},"
            f" spread {max(lufs) - min(lufs):.1f} LU; true peak max {max(tps):.2f} dBTP,"
            f" {sum(t > -0.95 for t in tps)} over -0.95 dBTP")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gain", type=float)
    ap.add_argument("--normalize", action="store_true")
    ap.add_argument("--reduction", action="store_true")
    ap.add_argument("--timidity", action="store_true")
    ap.add_argument("--real", action="store_true")
    ap.add_argument("songs", nargs="*")
    args = ap.parse_args()
    songs = list(args.songs)
    if args.real:
        for pattern in REAL_SONGS:
            songs += sorted(glob.glob(pattern))
    if not songs:
        ap.error("no songs (SONG... or --real)")
    gains = default_gains()
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ThreadPoolExecutor(4) as pool:
        for soundfont in SOUNDFONTS:
            gain = args.gain if args.gain is not None else gains[soundfont]
            jobs = {song: pool.submit(render, song, soundfont, args.gain, args.normalize,
                                      os.path.join(tmp, f"{os.path.basename(soundfont)}-{i}.flac"))
                    for i, song in enumerate(songs)}
            reductions = {song: pool.submit(reduction, song, soundfont, gain, tmp, i)
                          for i, song in enumerate(songs)} if args.reduction else {}
            print(f"\n{os.path.basename(soundfont)}, gain {gain:.2f}"
                  f"{'' if args.gain is not None else ' (default)'}"
                  f"{', --normalize' if args.normalize else ''}")
            print("| song | LUFS | dBTP |" + (" ffmpeg LUFS |" if args.normalize else "")
                  + (" under reduction (%) | (s) |" if reductions else ""))
            print("|---|---|---|" + ("---|" if args.normalize else "") + ("---|---|" if reductions else ""))
            rows = []
            for song, job in jobs.items():
                lufs, tp, check = job.result()
                rows.append((lufs, tp, check))
                line = f"| {os.path.basename(song)} | {lufs:.1f} | {tp:.1f} |"
                if check is not None:
                    line += f" {check:.1f} |"
                if reductions:
                    share, seconds = reductions[song].result()
                    line += f" {share:.1f} | {seconds:.1f} |"
                print(line)
            print(summary([r[0] for r in rows], [r[1] for r in rows]))
            if reductions:
                under = sorted((reductions[s].result() for s in songs if reductions[s].result()[1] > 0),
                               reverse=True)
                print(f"under reduction: {len(under)} of {len(songs)} songs"
                      + (": " + ", ".join(f"{p:.1f} % ({s:.1f} s)" for p, s in under) if under else ""))
            if args.normalize:
                off = [abs(r[2] + 18.0) for r in rows]
                print(f"ffmpeg: largest distance from -18 LUFS {max(off):.2f} LU")
        if args.timidity:
            for title, config in TIMIDITY_CONFIGS:
                jobs = {song: pool.submit(timidity, song, config, os.path.join(tmp, f"t-{i}.wav"))
                        for i, song in enumerate(songs)}
                print(f"\n{title} -Ow (ffmpeg ebur128)")
                print("| song | LUFS | dBTP |\n|---|---|---|")
                rows = []
                for song, job in jobs.items():
                    rows.append(job.result())
                    print(f"| {os.path.basename(song)} | {rows[-1][0]:.1f} | {rows[-1][1]:.1f} |")
                print(summary([r[0] for r in rows], [r[1] for r in rows]))


if __name__ == "__main__":
    main()
