#!/usr/bin/python3
"""Start-up benchmark: the time from starting pc98play to its first MIDI byte
in real time, on the dense song and on the largest song the track blocks
hold, next to python3-mido loading the same song and sending the first
message play() yields.

Run from the repository: /usr/bin/python3 bench/startup.py [--update-readme]
(bench/run.sh runs it after the throughput benchmark). See bench/README.md.
"""

import argparse
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, HERE)
import make_big_song  # noqa: E402
import make_dense_song  # noqa: E402
import readme_section  # noqa: E402
import timing  # noqa: E402

BEGIN = "<!-- startup:begin -->"
END = "<!-- startup:end -->"


def drain(fd):
    while True:
        try:
            if not os.read(fd, 65536):
                return
        except BlockingIOError:
            return


def first_byte_delays(argv, cwd, env, fifo, runs, timeout=30.0):
    """Seconds from starting argv to the first byte it writes into `fifo`,
    for each of `runs` runs. The FIFO is held open for reading and writing
    here, so that the program's open never waits and select() sleeps until
    the first byte arrives; the program is killed once it has come."""
    fd = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    errors = os.path.join(cwd, "first_byte.err")
    delays = []
    try:
        for _ in range(runs):
            drain(fd)
            with open(errors, "wb") as err:
                start = time.perf_counter()
                proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
                try:
                    ready, _, _ = select.select([fd], [], [], timeout)
                    delay = time.perf_counter() - start
                finally:
                    os.killpg(proc.pid, signal.SIGKILL)   # and whatever it started
                    proc.wait()
            if not ready:
                raise RuntimeError("%s wrote nothing within %.1f s: %s" % (
                    os.path.basename(argv[0]), timeout,
                    timing.read_file(errors).decode(errors="replace").strip()[-300:]))
            delays.append(delay)
    finally:
        os.close(fd)
    return delays


def summary(delays):
    return {"median_ms": statistics.median(delays) * 1000, "worst_ms": max(delays) * 1000,
            "best_ms": min(delays) * 1000, "runs": len(delays)}


def table(rows, sizes):
    lines = ["| Program | Song | Runs | Median (ms) | Best (ms) | Worst (ms) |",
             "|---|---|---|---|---|---|"]
    for name, song, r in rows:
        if isinstance(r, str):
            lines.append("| %s | %s | %s | | | |" % (name, song, r))
        else:
            lines.append("| %s | %s | %d | %.1f | %.1f | %.1f |" % (
                name, song, r["runs"], r["median_ms"], r["best_ms"], r["worst_ms"]))
    lines.append("")
    lines.append("Songs: %s. Machine: %s." % (
        ", ".join("%s (%d bytes)" % (n, s) for n, s in sizes), timing.machine_line()))
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--player", default=os.path.join(ROOT, "build", "pc98play"))
    ap.add_argument("--runs", type=int, default=15, help="runs on the dense song (default 15)")
    ap.add_argument("--big-runs", type=int, default=3, help="runs on the big song (default 3)")
    ap.add_argument("--update-readme", action="store_true")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="pc98startup.")
    try:
        songs = [("dense.mid", make_dense_song.make(), args.runs),
                 ("big.mid", make_big_song.make(), args.big_runs)]
        for name, data, _runs in songs:
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
        fifo = os.path.join(work, "midi.fifo")
        os.mkfifo(fifo)
        player = os.path.abspath(args.player)
        env = dict(os.environ, PC98PLAY_MIDI="rawmidi:" + fifo, PC98PLAY_DISPLAY="none",
                   PC98PLAY_CLOCK="real")
        rows, failed = [], False
        for name, _data, runs in songs:
            if not os.access(player, os.X_OK):
                rows.append(("pc98play", name, "not run: %s missing" % os.path.relpath(args.player, ROOT)))
            else:
                try:
                    rows.append(("pc98play", name,
                                 summary(first_byte_delays([player, name], work, env, fifo, runs))))
                except RuntimeError as e:
                    rows.append(("pc98play", name, "failed: %s" % str(e).replace("|", "/")))
                    print("pc98play: %s" % e, file=sys.stderr)
                    failed = True
            rows.append(("mido, play() (reference)", name, summary(first_byte_delays(
                ["/usr/bin/python3", os.path.join(HERE, "mido_reference.py"), "--first-byte", fifo,
                 name], work, dict(os.environ), fifo, runs))))
        text = table(rows, [(name, len(data)) for name, data, _runs in songs])
        print(text, end="")
        if args.update_readme:
            readme_section.write_section(BEGIN, END, text)
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
