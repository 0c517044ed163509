#!/usr/bin/python3
"""The machine layer at the machine's speed, each figure beside its reference
measured in the same run:

- virtual-time play of a 1 MB song with no display, next to midicsv
  converting the same file;
- real-time CPU of the 60 s dense song with no display and with the window
  (Xvfb), next to the floor: bench/timerfd_loop.c, a loop that only sleeps to
  each event's time; the lateness of the player's bytes next to
  python3-mido's play() loop;
- window start-up: from starting the process to its window mapped and to its
  first frame on the screen (bench/first_frame.c watching an Xvfb), next to
  bench/xlib_window.c, a plain Xlib program that maps a window and fills it.

Usage: bench/machine.py [--runs N] [--seconds N] [--rounds N] [--update-readme]
(PC98_BUILD=DIR picks the build)
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import cpu  # noqa: E402  (a played song's CPU in a window)
import display  # noqa: E402  (Xvfb start-up)
import make_big_song  # noqa: E402
import readme_section  # noqa: E402
import throughput  # noqa: E402  (runs under rusage_run)
import timing  # noqa: E402  (lateness, the floor loop, mido)

BUILD = os.path.abspath(os.environ.get("PC98_BUILD", os.path.join(ROOT, "build")))
BEGIN, END = "<!-- machine:begin -->", "<!-- machine:end -->"
TRACKS_1MB = 16  # one track block each: 16 x 65,408 bytes


def make_1mb_song(path):
    """16 tracks of one block each, the big song's events (make_big_song)."""
    import struct
    out = bytearray(b"MThd" + struct.pack(">IHHH", 6, 1, TRACKS_1MB, make_big_song.DIVISION))
    events = 0
    for track in range(TRACKS_1MB):
        # Tracks from 10 on are the big song's one-block tracks.
        data, n = make_big_song.track_data(make_big_song.TWO_BLOCK_TRACKS + track,
                                           make_big_song.BLOCK)
        out += b"MTrk" + struct.pack(">I", len(data)) + data
        events += n
    with open(path, "wb") as f:
        f.write(out)
    return events


def virtual_play(player, runs, work):
    rusage_run = throughput.build_rusage_run(work)
    song = os.path.join(work, "song1mb.mid")
    events = make_1mb_song(song)
    env = dict(os.environ, PC98PLAY_CLOCK="virtual", PC98PLAY_MIDI="null", PC98PLAY_DISPLAY="none")
    rows = []
    # Interleaved, so that load on the machine falls on both alike.
    mine, theirs = [], []
    for _ in range(runs):
        mine.append(throughput.measure(rusage_run, [player, "song1mb.mid"], work, env, 1, "pc98play"))
        theirs.append(throughput.measure(rusage_run, ["midicsv", song, os.path.join(work, "s.csv")],
                                         work, dict(os.environ), 1, "midicsv"))
    for name, results in (("pc98play, virtual clock, PC98PLAY_DISPLAY=none, "
                           "PC98PLAY_MIDI=null", mine),
                          ("midicsv song.mid song.csv (reference)", theirs)):
        rows.append("| %s | %.3f | %.3f | %.1f |" % (
            name, statistics.median(r["wall_s"] for r in results),
            statistics.median(r["cpu_s"] for r in results),
            max(r["max_rss_kib"] for r in results) / 1024))
    lines = ["| 1 MB song, loaded and played through | Wall (s) | CPU (s) | Peak RSS (MiB) |",
             "|---|---|---|---|"] + rows
    lines.append("")
    lines.append("Song: %d bytes, %d tracks, %d channel events (the big song's tracks); "
                 "median of %d runs, interleaved." % (os.path.getsize(song), TRACKS_1MB, events, runs))
    return lines


def real_time_cpu(player, seconds, work, rounds):
    song = os.path.join(work, "dense.mid")
    subprocess.run(["/usr/bin/python3", os.path.join(HERE, "make_dense_song.py"), song], check=True,
                   stdout=subprocess.DEVNULL)
    server, xdisplay = display.start_xvfb()
    jobs = {
        "none": lambda d: timing.bench_player(player, song, d),
        "window": lambda d: cpu.run(player, song, seconds, xdisplay, d, "window"),
        # The window with an output that writes each byte's time as well.
        "window-capture": lambda d: cpu.run(player, song, seconds, xdisplay, d, "window",
                                            "capture:" + os.path.join(d, "capture.txt")),
        "floor": lambda d: timing.bench_timerfd(song, d),
        "mido": lambda d: timing.bench_mido(song, d),
    }
    # A CPU figure of a minute moves by some 10 % from one minute to the
    # next on a shared machine: the rounds' medians are given.
    runs = []
    try:
        for index in range(rounds):
            results, errors = {}, []

            def job(name, function, index=index, results=results, errors=errors):
                folder = os.path.join(work, "%s.%d" % (name, index))
                os.mkdir(folder)
                try:
                    results[name] = function(folder)
                except Exception as e:  # noqa: BLE001  (reported in the table)
                    errors.append("%s: %s" % (name, e))

            # All four at once: each is one process sleeping most of the minute.
            threads = [threading.Thread(target=job, args=(name, function))
                       for name, function in jobs.items()]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            if errors:
                raise RuntimeError("; ".join(errors))
            runs.append(results)
    finally:
        server.terminate()
        server.wait()

    def median(get):
        return statistics.median(get(r) for r in runs)

    floor = median(lambda r: r["floor"]["cpu_percent"])
    none = median(lambda r: r["none"]["cpu_percent"])
    window = median(lambda r: r["window"])
    captured = median(lambda r: r["window-capture"])
    mido = median(lambda r: r["mido"]["cpu_percent"])
    ratios = {
        "none": ", ".join("%.1f" % (r["none"]["cpu_percent"] / r["floor"]["cpu_percent"])
                          for r in runs),
        "window": ", ".join("%.1f" % (r["window"] / r["floor"]["cpu_percent"]) for r in runs),
        "window-capture": ", ".join("%.1f" % (r["window-capture"] / r["floor"]["cpu_percent"])
                                    for r in runs),
    }
    lines = ["| Dense song, real clock | CPU (% of one core) | x the floor | x the floor, each round "
             "| Median lateness (µs) | p99 (µs) |", "|---|---|---|---|---|---|",
             "| pc98play, PC98PLAY_DISPLAY=none (capture) | %.3f | %.1f | %s | %.0f | %.0f |" % (
                 none, none / floor, ratios["none"], median(lambda r: r["none"]["median_us"]),
                 median(lambda r: r["none"]["p99_us"])),
             "| pc98play, window (Xvfb), text layer shown, PC98PLAY_MIDI=null | %.3f | %.1f | %s "
             "| | |" % (window, window / floor, ratios["window"]),
             "| pc98play, window (Xvfb), text layer shown, PC98PLAY_MIDI=capture "
             "| %.3f | %.1f | %s | | |" % (captured, captured / floor,
                                                  ratios["window-capture"]),
             "| floor: bench/timerfd_loop.c, sleeps to each event's time (reference) "
             "| %.3f | 1.0 | | %.0f | %.0f |" % (floor, median(lambda r: r["floor"]["median_us"]),
                                                  median(lambda r: r["floor"]["p99_us"])),
             "| mido play() loop (reference) | %.3f | | | %.0f | %.0f |" % (
                 mido, median(lambda r: r["mido"]["median_us"]),
                 median(lambda r: r["mido"]["p99_us"])),
             "",
             "Song: the dense song (bench/make_dense_song.py), %.0f s; in each of %d rounds the "
             "five ran at the same time; each figure is the median of the rounds." % (
                 timing.song_seconds(timing.read_file(song)), rounds)]
    return lines


def window_start(player, runs, work):
    helper = os.path.join(work, "first_frame")
    reference = os.path.join(work, "xlib_window")
    for source, binary in (("first_frame.c", helper), ("xlib_window.c", reference)):
        subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-Werror", os.path.join(HERE, source), "-o",
                        binary, "-lX11"], check=True)
    # A white root: any frame drawn at the screen's centre differs from it.
    number = next(n for n in range(140, 180) if not os.path.exists("/tmp/.X11-unix/X%d" % n))
    server = subprocess.Popen(["Xvfb", ":%d" % number, "-wr", "-screen", "0", "1280x1024x24"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    figures = {"pc98play": [], "xlib": []}
    failed = {"pc98play": [], "xlib": []}  # first_frame's status of each run that drew nothing
    try:
        env = dict(os.environ, DISPLAY=":%d" % number, PC98PLAY_MIDI="null",
                   PC98PLAY_DISPLAY="window")
        ready = timing_wait(lambda: os.path.exists("/tmp/.X11-unix/X%d" % number))
        if not ready:
            raise RuntimeError("Xvfb did not start")
        song = os.path.join(ROOT, "examples", "march.mid")
        for _ in range(runs):  # interleaved
            for name, argv in (("pc98play", [helper, player, song]), ("xlib", [helper, reference])):
                out = subprocess.run(argv, env=env, cwd=work, capture_output=True, text=True,
                                     timeout=60)
                if out.returncode != 0:
                    failed[name].append(out.returncode)
                    continue
                mapped, drawn = (float(x) for x in out.stdout.split())
                figures[name].append((mapped, drawn))
    finally:
        server.terminate()
        server.wait()
    lines = ["| Window start-up (Xvfb) | Runs | Mapped, median (ms) | First frame, median (ms) "
             "| First frame, best (ms) |", "|---|---|---|---|---|"]
    for name, label in (("pc98play", "pc98play, PC98PLAY_DISPLAY=window"),
                        ("xlib", "bench/xlib_window.c: map, fill once (reference)")):
        values = figures[name]
        if not values:
            raise RuntimeError("%s drew nothing in any run (first_frame: %s)" % (name, failed[name]))
        lines.append("| %s | %d | %.1f | %.1f | %.1f |" % (
            label, len(values), statistics.median(v[0] for v in values),
            statistics.median(v[1] for v in values), min(v[1] for v in values)))
    if failed["pc98play"] or failed["xlib"]:
        lines.append("")
        lines.append("Runs that drew nothing at the screen's centre within 20 s, left out: "
                     "pc98play %d, xlib %d." % (len(failed["pc98play"]), len(failed["xlib"])))
    return lines


def timing_wait(condition, seconds=10.0):
    import time
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return False


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--rounds", type=int, default=3, help="real-clock rounds (medians shown)")
    ap.add_argument("--update-readme", action="store_true")
    args = ap.parse_args()
    player = os.path.join(BUILD, "pc98play")
    if not os.access(player, os.X_OK):
        raise SystemExit("build the player first: " + player)
    work = tempfile.mkdtemp(prefix="pc98machine.")
    try:
        lines = virtual_play(player, args.runs, os.path.join(work, "")) + [""]
        lines += window_start(player, args.runs, work) + [""]
        lines += real_time_cpu(player, args.seconds, work, args.rounds) + [""]
        lines.append("Machine: %s." % timing.machine_line())
    finally:
        shutil.rmtree(work, ignore_errors=True)
    text = "\n".join(lines) + "\n"
    print(text, end="")
    if args.update_readme:
        readme_section.write_section(
            BEGIN, END, text,
            "## The machine layer\n\n`bench/machine.py` measures what the machine layer costs "
            "beside what the machine itself needs: a 1 MB song played in virtual time with no "
            "display (no kaleidoscope is worked out when nothing shows it) beside midicsv "
            "converting it; the real-time CPU of the dense song beside a loop that only sleeps "
            "to each event's time (bench/timerfd_loop.c), and its lateness beside mido's; the "
            "window's start to its first frame beside a plain Xlib program "
            "(bench/xlib_window.c), both watched by bench/first_frame.c.\n\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
