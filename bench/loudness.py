#!/usr/bin/python3
"""Loudness of real songs per SoundFont, as the player measures it: each song
rendered to FLAC, its ReplayGain tags (libebur128 in the player: EBU R128
integrated loudness, true peak) read back with metaflac. Prints, per
SoundFont, each song's LUFS and dBTP and the median, spread and peaks; with
--normalize also each normalized render measured by ffmpeg's ebur128 filter.

Run: /usr/bin/python3 bench/loudness.py [--gain G] [--normalize] [--reduction] SONG...
      (--reduction: also the share of the song the limiter takes more than
      0.2 dB, from WAV renders at the gain and 18 dB below it)
      (PC98PLAY binary: build/pc98play, or $PC98PLAY)
"""

import array
import concurrent.futures
import math
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PLAYER = os.environ.get("PC98PLAY", os.path.join(os.path.dirname(HERE), "build", "pc98play"))
SOUNDFONTS = ["/usr/share/sounds/sf2/TimGM6mb.sf2", "/usr/share/sounds/sf2/FluidR3_GM.sf2"]


def tags(path):
    out = subprocess.run(["metaflac", "--show-tag=REPLAYGAIN_TRACK_GAIN",
                          "--show-tag=REPLAYGAIN_TRACK_PEAK", path],
                         capture_output=True, text=True, check=True).stdout
    values = dict(line.split("=", 1) for line in out.splitlines())
    gain = float(values["REPLAYGAIN_TRACK_GAIN"].split()[0]) if "REPLAYGAIN_TRACK_GAIN" in values else None
    return gain, float(values["REPLAYGAIN_TRACK_PEAK"])


def ffmpeg_lufs(path):
    err = subprocess.run(["ffmpeg", "-nostats", "-hide_banner", "-i", path, "-af",
                          "ebur128=peak=true", "-f", "null", "-"],
                         capture_output=True, text=True).stderr
    summary = err[err.rfind("Summary:"):]
    return float(re.search(r"I:\s+(-?[\d.]+) LUFS", summary).group(1))


def wav_left(path):
    with open(path, "rb") as f:
        data = f.read()[44:]
    samples = array.array("h")
    samples.frombytes(data[:len(data) // 4 * 4])
    return samples[0::2]


def reduction(song, soundfont, gain, tmp, index):
    """The share of 10 ms blocks in which the limiter takes more than 0.2 dB:
    the render at `gain` against one 18 dB lower (which the limiter leaves
    alone) brought up by as much."""
    if gain is None:
        gain = {"TimGM6mb.sf2": 0.56, "FluidR3_GM.sf2": 0.48}[os.path.basename(soundfont)]
    paths = []
    for g in (gain, gain / 8):
        path = os.path.join(tmp, f"r{index}-{g}.wav")
        env = dict(os.environ, PC98PLAY_DISPLAY="none", PC98PLAY_SOUNDFONT=soundfont,
                   PC98PLAY_MIDI="wav:" + path, PC98PLAY_GAIN=str(g))
        subprocess.run([PLAYER, song], env=env, check=True, stdout=subprocess.DEVNULL)
        paths.append(path)
    loud, quiet = wav_left(paths[0]), wav_left(paths[1])
    block = 441
    reduced = counted = 0
    for at in range(0, min(len(loud), len(quiet)) - block, block):
        a = sum(x * x for x in loud[at:at + block])
        b = 64 * sum(x * x for x in quiet[at:at + block])
        if b < 1e4 * block:  # below -50 dBFS: nothing the limiter would touch
            continue
        counted += 1
        if a < b * 10 ** (-0.2 / 10):
            reduced += 1
    return 100.0 * reduced / max(1, counted)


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
    return lufs, tp, (ffmpeg_lufs(out) if normalize else None)


def main():
    args = sys.argv[1:]
    gain = None
    normalize = False
    if args[:1] == ["--gain"]:
        gain = float(args[1])
        args = args[2:]
    if args[:1] == ["--normalize"]:
        normalize = True
        args = args[1:]
    measure_reduction = args[:1] == ["--reduction"]
    if measure_reduction:
        args = args[1:]
    songs = args
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ThreadPoolExecutor(4) as pool:
        for soundfont in SOUNDFONTS:
            jobs = {song: pool.submit(render, song, soundfont, gain, normalize,
                                      os.path.join(tmp, f"{os.path.basename(soundfont)}-{i}.flac"))
                    for i, song in enumerate(songs)}
            reductions = {song: pool.submit(reduction, song, soundfont, gain, tmp, i)
                          for i, song in enumerate(songs)} if measure_reduction else {}
            print(f"\n{os.path.basename(soundfont)}, gain {gain if gain is not None else 'default'}"
                  f"{', --normalize' if normalize else ''}")
            print("| song | LUFS | dBTP |" + (" ffmpeg LUFS |" if normalize else "")
                  + (" under reduction (%) |" if reductions else ""))
            print("|---|---|---|" + ("---|" if normalize else "") + ("---|" if reductions else ""))
            rows = []
            for song, job in jobs.items():
                lufs, tp, check = job.result()
                rows.append((lufs, tp, check))
                print(f"| {os.path.basename(song)} | {lufs:.1f} | {tp:.1f} |"
                      + (f" {check:.1f} |" if check is not None else "")
                      + (f" {reductions[song].result():.0f} |" if reductions else ""))
            lufs = [r[0] for r in rows]
            tps = [r[1] for r in rows]
            print(f"median {statistics.median(lufs):.1f} LUFS, min {min(lufs):.1f}, max {max(lufs):.1f},"
                  f" spread {max(lufs) - min(lufs):.1f} LU; true peak max {max(tps):.2f} dBTP,"
                  f" {sum(t > -1.0 for t in tps)} over -1 dBTP")
            if normalize:
                off = [abs(r[2] + 18.0) for r in rows]
                print(f"ffmpeg: largest distance from -18 LUFS {max(off):.2f} LU")


if __name__ == "__main__":
    main()
