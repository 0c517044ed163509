#!/usr/bin/python3
"""Timing benchmark: how late pc98play sends each MIDI event in real time,
and how much CPU it uses doing so, next to python3-mido's play() loop.

Run from the repository: /usr/bin/python3 bench/timing.py [--update-readme]
(bench/run.sh does the same with --update-readme). See bench/README.md.
"""

import argparse
import json
import os
import platform
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, HERE)
import smfmodel  # noqa: E402
import make_dense_song  # noqa: E402
import readme_section  # noqa: E402

BEGIN = "<!-- timing:begin -->"
END = "<!-- timing:end -->"


class CaptureMismatch(Exception):
    pass


def percentile(sorted_values, p):
    """Nearest-rank percentile of an ascending list."""
    if not sorted_values:
        return float("nan")
    rank = max(1, -(-len(sorted_values) * p // 100))
    return sorted_values[int(rank) - 1]


def summarize(lateness_us):
    v = sorted(lateness_us)
    return {"events": len(v), "median_us": percentile(v, 50), "p99_us": percentile(v, 99),
            "max_us": v[-1] if v else float("nan"), "min_us": v[0] if v else float("nan")}


def parse_capture(path):
    """[(microseconds, byte)] from a capture file of 'MICROSECONDS HH' lines."""
    out = []
    with open(path) as f:
        for n, line in enumerate(f, 1):
            parts = line.split()
            if (len(parts) != 2 or not parts[0].isdigit() or len(parts[1]) != 2
                    or parts[1] != parts[1].lower()):
                raise CaptureMismatch("capture line %d is malformed: %r" % (n, line))
            out.append((int(parts[0]), int(parts[1], 16)))
    return out


def expected_bytes(song):
    """The whole stream the player must send for song, and the song's events."""
    _division, events = smfmodel.expected_stream(song)
    body = b"".join(sent for _ideal, sent in events)
    return smfmodel.RESET_BYTES + body + smfmodel.RESET_BYTES, events


def analyze_capture(capture, song):
    """Per-event lateness in microseconds (first byte's time less its ideal time).

    Tick 0 is the time of the first reset byte. Raises CaptureMismatch unless
    the captured bytes are exactly the expected stream.
    """
    want, events = expected_bytes(song)
    got = bytes(b for _t, b in capture)
    if got != want:
        i = next((k for k in range(min(len(got), len(want))) if got[k] != want[k]),
                 min(len(got), len(want)))
        raise CaptureMismatch(
            "captured stream differs from the expected one at byte %d of %d (captured %d bytes):"
            " expected %s, got %s" % (i, len(want), len(got), want[i:i + 8].hex(" "), got[i:i + 8].hex(" ")))
    times = [t for t, _b in capture]
    if any(b < a for a, b in zip(times, times[1:])):
        raise CaptureMismatch("capture times go backwards")
    t0 = times[0]
    lateness = []
    spread = 0
    idx = len(smfmodel.RESET_BYTES)
    for ideal, sent in events:
        lateness.append(times[idx] - t0 - ideal * 1e6)
        spread = max(spread, times[idx + len(sent) - 1] - times[idx])
        idx += len(sent)
    return lateness, spread


def read_file(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def run_measured(argv, cwd, env, timeout, stdout_path, stderr_path):
    """Runs argv; returns (exit status, wall seconds, user+sys CPU seconds)."""
    status, wall, usage = run_with_usage(argv, cwd, env, timeout, stdout_path, stderr_path)
    return status, wall, usage.ru_utime + usage.ru_stime


def run_with_usage(argv, cwd, env, timeout, stdout_path, stderr_path):
    """Runs argv; returns (exit status, wall seconds, the child's rusage from wait4)."""
    with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        timer = threading.Timer(timeout, lambda: os.kill(proc.pid, signal.SIGKILL))
        timer.start()
        try:
            _pid, status, usage = os.wait4(proc.pid, 0)
        finally:
            timer.cancel()
        wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, wall, usage


def song_seconds(song):
    _division, events = smfmodel.expected_stream(song)
    return events[-1][0] if events else 0.0


def bench_player(player, song_path, work):
    song = read_file(song_path)
    local = os.path.join(work, "dense.mid")   # no settings file lies beside it
    shutil.copyfile(song_path, local)
    capture = os.path.join(work, "capture.txt")
    env = dict(os.environ, PC98PLAY_MIDI="capture:" + capture, PC98PLAY_DISPLAY="none",
               PC98PLAY_CLOCK="real")
    status, wall, cpu = run_measured([os.path.abspath(player), "dense.mid"], work, env,
                                     song_seconds(song) + 60, os.path.join(work, "player.out"),
                                     os.path.join(work, "player.err"))
    if status != 0:
        err = read_file(os.path.join(work, "player.err")).decode(errors="replace")
        raise RuntimeError("player exited with status %d: %s" % (status, err.strip()[-500:]))
    lateness, spread = analyze_capture(parse_capture(capture), song)
    result = summarize(lateness)
    result.update(wall_s=wall, cpu_s=cpu, cpu_percent=100.0 * cpu / wall, max_event_spread_us=spread)
    return result


def bench_mido(song_path, work):
    song = read_file(song_path)
    out = os.path.join(work, "mido.json")
    status, wall, cpu = run_measured(["/usr/bin/python3", os.path.join(HERE, "mido_reference.py"),
                                      song_path, out], work, dict(os.environ),
                                     song_seconds(song) + 60, os.path.join(work, "mido.out"),
                                     os.path.join(work, "mido.err"))
    if status != 0:
        err = read_file(os.path.join(work, "mido.err")).decode(errors="replace")
        raise RuntimeError("mido reference exited with status %d: %s" % (status, err.strip()[-500:]))
    with open(out) as f:
        lateness = json.load(f)["lateness_us"]
    result = summarize(lateness)
    result.update(wall_s=wall, cpu_s=cpu, cpu_percent=100.0 * cpu / wall)
    return result


def realtime_allowed():
    """Whether a process of this user may take SCHED_FIFO (the player then does)."""
    try:
        return subprocess.run(["chrt", "-f", "1", "true"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


def build_c(name, work):
    """Compiles bench/NAME.c into `work`; returns the binary's path."""
    binary = os.path.join(work, name)
    subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-Werror", os.path.join(HERE, name + ".c"),
                    "-o", binary], check=True)
    return binary


def bench_timerfd(song_path, work):
    """The machine's own limit: bench/timerfd_loop.c sleeping on a timerfd to
    each event's ideal time, with no spin, over the same minute."""
    song = read_file(song_path)
    _division, events = smfmodel.expected_stream(song)
    times = os.path.join(work, "times.txt")
    with open(times, "w") as f:
        f.write("".join("%d\n" % round(e[0] * 1e6) for e in events))
    out = os.path.join(work, "lateness.txt")
    status, wall, cpu = run_measured([build_c("timerfd_loop", work), times, out], work,
                                     dict(os.environ), song_seconds(song) + 60,
                                     os.path.join(work, "loop.out"), os.path.join(work, "loop.err"))
    if status != 0:
        raise RuntimeError("timerfd loop exited with status %d" % status)
    with open(out) as f:
        lateness = [int(line) / 1000.0 for line in f]
    result = summarize(lateness)
    result.update(wall_s=wall, cpu_s=cpu, cpu_percent=100.0 * cpu / wall)
    return result


def machine_line():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %d cores, Linux %s, %s" % (model or platform.machine(), os.cpu_count() or 0,
                                           platform.release(), time.strftime("%Y-%m-%d"))


def table(rows, song_path, notes):
    lines = ["| Player | Events | Median lateness (µs) | p99 (µs) | Max (µs) | Min (µs) "
             "| CPU (% of one core) | Wall (s) |",
             "|---|---|---|---|---|---|---|---|"]
    for name, r in rows:
        if isinstance(r, str):
            lines.append("| %s | %s | | | | | | |" % (name, r))
        else:
            lines.append("| %s | %d | %.0f | %.0f | %.0f | %.0f | %.2f | %.1f |" % (
                name, r["events"], r["median_us"], r["p99_us"], r["max_us"], round(r["min_us"]),
                r["cpu_percent"], r["wall_s"]))
    lines.append("")
    lines.append("Song: %s (%d bytes, %.1f s). Machine: %s." % (
        os.path.basename(song_path), os.path.getsize(song_path), song_seconds(read_file(song_path)),
        machine_line()))
    lines.extend(notes)
    return "\n".join(lines) + "\n"


def update_readme(text):
    readme_section.write_section(BEGIN, END, text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--player", default=os.path.join(ROOT, "build", "pc98play"))
    ap.add_argument("--song", help="song to play (default: generate the dense song into a temporary folder)")
    ap.add_argument("--skip-player", action="store_true")
    ap.add_argument("--skip-mido", action="store_true")
    ap.add_argument("--update-readme", action="store_true", help="write the table into bench/README.md")
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="pc98bench-")
    try:
        song_path = args.song
        if song_path is None:
            song_path = os.path.join(work, "dense.mid")
            with open(song_path, "wb") as f:
                f.write(make_dense_song.make())
        song_path = os.path.abspath(song_path)
        rows, notes, figures = [], [], {}
        failed = False
        if args.skip_player:
            rows.append(("pc98play", "not run"))
        elif not os.access(args.player, os.X_OK):
            rows.append(("pc98play", "not run: %s missing" % os.path.relpath(args.player, ROOT)))
        else:
            pdir = os.path.join(work, "player")
            os.mkdir(pdir)
            try:
                figures["pc98play"] = r = bench_player(args.player, song_path, pdir)
                rows.append(("pc98play", r))
                notes.append("pc98play: %s." % os.path.abspath(args.player))
                notes.append("pc98play: largest spread between the first and last byte of one event: %.0f µs."
                             % r["max_event_spread_us"])
            except (CaptureMismatch, RuntimeError) as e:
                rows.append(("pc98play", "failed: %s" % str(e).replace("|", "/")))
                print("pc98play: %s" % e, file=sys.stderr)
                failed = True
        if args.skip_mido:
            rows.append(("mido play() (reference)", "not run"))
        else:
            mdir = os.path.join(work, "mido")
            os.mkdir(mdir)
            figures["mido"] = r = bench_mido(song_path, mdir)
            rows.append(("mido play() (reference)", r))
        tdir = os.path.join(work, "timerfd")
        os.mkdir(tdir)
        figures["timerfd"] = r = bench_timerfd(song_path, tdir)
        rows.append(("timerfd sleep loop, no spin (the machine's limit)", r))
        notes.append("pc98play: %s." % ("SCHED_FIFO allowed here (RLIMIT_RTPRIO %s, euid %d)"
                                        % (resource.getrlimit(resource.RLIMIT_RTPRIO)[0], os.geteuid())
                                        if realtime_allowed() else "no real-time priority here"))
        text = table(rows, song_path, notes)
        print(text, end="")
        if args.json:
            with open(args.json, "w") as f:
                json.dump(figures, f, indent=2)
        if args.update_readme:
            update_readme(text)
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
