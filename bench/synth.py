#!/usr/bin/python3
"""Synthesizer benchmark: how soon pc98play's first sound byte reaches the
embedded synthesizer (SoundFont load included), and the CPU the synthesizer
path costs on the dense song, next to fluidsynth's own command-line player
rendering the same song.

Run from the repository: /usr/bin/python3 bench/synth.py [--update-readme]
(bench/run.sh runs it after the start-up benchmark). See bench/README.md.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, HERE)
import make_dense_song  # noqa: E402
import timing  # noqa: E402
import readme_section  # noqa: E402

BEGIN = "<!-- synth:begin -->"
END = "<!-- synth:end -->"
SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
BLOCK_BYTES = 64 * 2 * 2  # one 64-frame block of 16-bit stereo

WAV_HEADER = 44


def bench_startup(argv, work, env, wav, runs):
    """Median and worst delay, over `runs` runs, from the start of the
    process to the first block of audio in the WAV file `wav`. pc98play (in
    real time) renders a block right before each byte is applied, so its
    file grows past the header the moment the first byte reaches the
    synthesizer; fluidsynth's file renderer writes its first block once the
    SoundFont and the song are loaded. The file's size is watched in a tight
    loop (a few microseconds a look)."""
    delays = []
    for _ in range(runs):
        if os.path.exists(wav):
            os.remove(wav)
        start = time.perf_counter()
        proc = subprocess.Popen(argv, cwd=work, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        delay = None
        while delay is None and time.perf_counter() - start < 10:
            try:
                if os.stat(wav).st_size >= WAV_HEADER + BLOCK_BYTES:
                    delay = time.perf_counter() - start
            except FileNotFoundError:
                pass
        proc.kill()
        proc.wait()
        if delay is None:
            raise RuntimeError("%s wrote no audio block within 10 s" % os.path.basename(argv[0]))
        delays.append(delay)
    return statistics.median(delays), max(delays), runs


def wav_seconds(path):
    with wave.open(path) as w:
        return w.getnframes() / w.getframerate()


def bench_render(argv, work, env, music_seconds, wav):
    status, wall, cpu = timing.run_measured(argv, work, env, music_seconds * 3 + 60,
                                            os.path.join(work, "r.out"), os.path.join(work, "r.err"))
    if status != 0:
        err = timing.read_file(os.path.join(work, "r.err")).decode(errors="replace")
        raise RuntimeError("%s exited with status %d: %s" % (argv[0], status, err.strip()[-300:]))
    return {"wall_s": wall, "cpu_s": cpu, "audio_s": wav_seconds(wav),
            "cpu_per_music_s": cpu / music_seconds}


def table(start, rows, song_path, music_seconds):
    lines = ["| Run | Audio (s) | Wall (s) | CPU (s) | CPU s per s of music |",
             "|---|---|---|---|---|"]
    for name, r in rows:
        if isinstance(r, str):
            lines.append("| %s | %s | | | |" % (name, r))
        else:
            lines.append("| %s | %.1f | %.2f | %.2f | %.4f |" % (
                name, r["audio_s"], r["wall_s"], r["cpu_s"], r["cpu_per_music_s"]))
    lines.append("")
    lines.append("| Start-up: process start to the first audio block (TimGM6mb) | Runs | Median (ms) "
                 "| Worst (ms) |")
    lines.append("|---|---|---|---|")
    for name, r in start:
        if isinstance(r, str):
            lines.append("| %s | %s | | |" % (name, r))
        else:
            lines.append("| %s | %d | %.1f | %.1f |" % (name, r[2], r[0] * 1000, r[1] * 1000))
    lines.append("")
    lines.append("Song: %s (%.1f s of music). SoundFont: %s. Machine: %s." % (
        os.path.basename(song_path), music_seconds, os.path.basename(SOUNDFONT),
        timing.machine_line()))
    return "\n".join(lines) + "\n"


def update_readme(text):
    readme_section.write_section(BEGIN, END, text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--player", default=os.path.join(ROOT, "build", "pc98play"))
    ap.add_argument("--runs", type=int, default=15, help="start-up runs (default 15)")
    ap.add_argument("--skip-real-time", action="store_true",
                    help="leave out the real-time rendering (it lasts as long as the song)")
    ap.add_argument("--update-readme", action="store_true")
    args = ap.parse_args()
    if not os.path.exists(SOUNDFONT):
        sys.exit("bench/synth.py: %s is missing (scripts/setup installs it)" % SOUNDFONT)
    with tempfile.TemporaryDirectory(prefix="pc98synth.") as work:
        song_path = os.path.join(work, "dense.mid")
        with open(song_path, "wb") as f:
            f.write(make_dense_song.make())
        music = timing.song_seconds(timing.read_file(song_path))
        rows = []
        start = [("pc98play wav:, real clock (first sound byte)", "not measured (no player built)")]
        have_player = os.path.exists(args.player)
        if have_player:
            wav = os.path.join(work, "start.wav")
            env = dict(os.environ, PC98PLAY_MIDI="wav:" + wav, PC98PLAY_DISPLAY="none",
                       PC98PLAY_CLOCK="real", PC98PLAY_SOUNDFONT=SOUNDFONT)
            start = [("pc98play wav:, real clock (first sound byte)",
                      bench_startup([os.path.abspath(args.player), "dense.mid"], work, env, wav,
                                    args.runs))]
            wav = os.path.join(work, "p.wav")
            player = [os.path.abspath(args.player), "dense.mid"]
            for clock in ([] if args.skip_real_time else ["real"]) + ["virtual"]:
                env = dict(os.environ, PC98PLAY_MIDI="wav:" + wav, PC98PLAY_DISPLAY="none",
                           PC98PLAY_CLOCK=clock, PC98PLAY_SOUNDFONT=SOUNDFONT)
                rows.append(("pc98play wav:, %s clock" % clock,
                             bench_render(player, work, env, music, wav)))
        else:
            rows.append(("pc98play", "not built"))
        if shutil.which("fluidsynth"):
            wav = os.path.join(work, "f.wav")
            start.append(("fluidsynth -ni -F (reference)", bench_startup(
                ["fluidsynth", "-ni", "-q", "-F", wav, "-r", "44100", SOUNDFONT, song_path], work,
                dict(os.environ), wav, args.runs)))
            rows.append(("fluidsynth -ni -F (reference, as fast as it can)",
                         bench_render(["fluidsynth", "-ni", "-q", "-F", wav, "-r", "44100",
                                       SOUNDFONT, song_path], work, dict(os.environ), music, wav)))
        text = table(start, rows, song_path, music)
    sys.stdout.write(text)
    if args.update_readme:
        update_readme(text)


if __name__ == "__main__":
    main()
