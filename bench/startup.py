#!/usr/bin/python3
"""Start-up benchmark: the time from starting pc98play to its first MIDI byte
in real time, on the dense song and on the largest song the track blocks
hold, next to python3-mido loading the same song and sending the first
message play() yields, and (on the dense song) a C program that only opens
the FIFO and writes one byte; the runs interleaved. Also which shared
objects the player has mapped at its first byte.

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


def first_byte_delay(argv, cwd, env, fd, timeout=30.0, maps=None):
    """Seconds from starting argv to the first byte it writes into the FIFO
    open on `fd` (held open for reading and writing here, so that the
    program's open never waits and select() sleeps until the first byte
    arrives); the program is killed once it has come. With `maps` (a list),
    the program's /proc/PID/maps at that moment is appended to it."""
    errors = os.path.join(cwd, "first_byte.err")
    drain(fd)
    with open(errors, "wb") as err:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
        try:
            ready, _, _ = select.select([fd], [], [], timeout)
            delay = time.perf_counter() - start
            if ready and maps is not None:
                maps.append(timing.read_file("/proc/%d/maps" % proc.pid).decode())
        finally:
            os.killpg(proc.pid, signal.SIGKILL)   # and whatever it started
            proc.wait()
    if not ready:
        raise RuntimeError("%s wrote nothing within %.1f s: %s" % (
            os.path.basename(argv[0]), timeout,
            timing.read_file(errors).decode(errors="replace").strip()[-300:]))
    return delay


def first_byte_delays(commands, cwd, fifo, runs, maps=None):
    """first_byte_delay of each (argv, env) in `commands`, `runs` times,
    interleaved (one run of each in turn), so that a change in the machine's
    load falls on all of them alike. Returns one list of delays per command;
    `maps` gets the first command's maps of its first run."""
    fd = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    delays = [[] for _ in commands]
    try:
        for run in range(runs):
            for i, (argv, env) in enumerate(commands):
                delays[i].append(first_byte_delay(
                    argv, cwd, env, fd, maps=maps if i == 0 and run == 0 else None))
    finally:
        os.close(fd)
    return delays


def shared_objects(maps):
    """The shared objects a /proc/PID/maps text holds, by file name."""
    names = set()
    for line in maps.splitlines():
        fields = line.split()
        if len(fields) >= 6 and ".so" in fields[5]:
            names.add(os.path.basename(fields[5]))
    return sorted(names)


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
        rows, failed, notes = [], False, []
        reference = timing.build_c("first_byte", work)
        mido = ["/usr/bin/python3", os.path.join(HERE, "mido_reference.py"), "--first-byte", fifo]
        for name, _data, runs in songs:
            commands = [(mido + [name], dict(os.environ))]
            if name == "dense.mid":
                commands.append(([reference, fifo], dict(os.environ)))
            present = os.access(player, os.X_OK)
            if present:
                commands.insert(0, ([player, name], env))
            maps = []
            try:
                delays = first_byte_delays(commands, work, fifo, runs, maps)
            except RuntimeError as e:
                rows.append(("pc98play", name, "failed: %s" % str(e).replace("|", "/")))
                print("pc98play: %s" % e, file=sys.stderr)
                failed = True
                continue
            if present:
                rows.append(("pc98play", name, summary(delays.pop(0))))
            else:
                rows.append(("pc98play", name,
                             "not run: %s missing" % os.path.relpath(args.player, ROOT)))
            rows.append(("mido, play() (reference)", name, summary(delays[0])))
            if name == "dense.mid":
                rows.append(("C: open the FIFO, write one byte (reference)", name,
                             summary(delays[1])))
            if present and name == "dense.mid" and maps:
                objects = shared_objects(maps[0])
                heavy = [o for o in objects if o.startswith(("libfluidsynth", "libSDL2", "libX11"))]
                notes.append("pc98play's /proc/PID/maps at its first byte: %d shared objects (%s); "
                             "libfluidsynth, libSDL2, libX11: %s." % (
                                 len(objects), ", ".join(objects), ", ".join(heavy) or "none"))
                if heavy:
                    failed = True
        text = table(rows, [(name, len(data)) for name, data, _runs in songs])
        text += "".join("\n" + note + "\n" for note in notes)
        print(text, end="")
        if args.update_readme:
            readme_section.write_section(BEGIN, END, text)
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
