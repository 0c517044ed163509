#!/usr/bin/python3
"""Throughput benchmark: the largest song the player's track blocks hold,
loaded and played in virtual time, in events per second and peak memory,
next to python3-mido parsing the same file and midicsv converting it.

Run from the repository: /usr/bin/python3 bench/throughput.py [--update-readme]
(bench/run.sh runs it after the timing benchmark). See bench/README.md.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, HERE)
import make_big_song  # noqa: E402
import readme_section  # noqa: E402
import timing  # noqa: E402

BEGIN = "<!-- throughput:begin -->"
END = "<!-- throughput:end -->"
TOO_LARGE = "Not enough memory"


def blocks_needed(data):
    """Track blocks the player takes for `data`: each MTrk chunk's length in
    whole blocks of make_big_song.BLOCK bytes, rounded up."""
    pos = 8 + struct.unpack(">I", data[4:8])[0]
    blocks = 0
    while pos + 8 <= len(data) and data[pos:pos + 4] == b"MTrk":
        length = struct.unpack(">I", data[pos + 4:pos + 8])[0]
        blocks += -(-length // make_big_song.BLOCK)
        pos += 8 + length
    return blocks


def build_rusage_run(work):
    """Compiles bench/rusage_run.c into `work`; returns the binary's path."""
    binary = os.path.join(work, "rusage_run")
    subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-Werror", os.path.join(HERE, "rusage_run.c"),
                    "-o", binary], check=True)
    return binary


def run_small(rusage_run, argv, cwd, env, timeout=600):
    """Runs argv under rusage_run; its status, wall and CPU seconds, peak RSS
    (KiB) and output."""
    report = os.path.join(cwd, "rusage.txt")
    out, err = os.path.join(cwd, "run.out"), os.path.join(cwd, "run.err")
    with open(out, "wb") as o, open(err, "wb") as e:
        proc = subprocess.Popen([rusage_run, report] + argv, cwd=cwd, env=env,
                                stdin=subprocess.DEVNULL, stdout=o, stderr=e, start_new_session=True)
        try:
            helper = proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            raise RuntimeError("%s ran longer than %d s" % (argv[0], timeout))
    if helper != 0:
        raise RuntimeError("rusage_run failed for %s: %s" % (argv[0], timing.read_file(err)[-300:]))
    status, wall, user, system, rss = timing.read_file(report, "r").split()
    os.remove(report)
    return {"status": int(status), "wall_s": float(wall), "cpu_s": float(user) + float(system),
            "max_rss_kib": int(rss), "stdout": timing.read_file(out).decode(errors="replace"),
            "stderr": timing.read_file(err).decode(errors="replace")}


def measure(rusage_run, argv, work, env, runs, label):
    """Runs argv `runs` times; median wall and CPU seconds, largest peak RSS
    (KiB), and the last run's output."""
    results = []
    for _ in range(runs):
        r = run_small(rusage_run, argv, work, env)
        if r["status"] != 0:
            raise RuntimeError("%s exited with status %d: %s" % (label, r["status"],
                                                                 r["stderr"].strip()[-300:]))
        results.append(r)
    return dict(results[-1], runs=runs, wall_s=statistics.median(r["wall_s"] for r in results),
                cpu_s=statistics.median(r["cpu_s"] for r in results),
                max_rss_kib=max(r["max_rss_kib"] for r in results))


def player_env(midi):
    return dict(os.environ, PC98PLAY_CLOCK="virtual", PC98PLAY_MIDI=midi, PC98PLAY_DISPLAY="none")


def check_limit(rusage_run, player, song, work):
    """The song must play completely (its capture is exactly the expected
    stream) and the same song one byte larger, past the original's 42 blocks,
    must play too.
    Returns the largest lateness (virtual µs) seen in the capture."""
    capture = os.path.join(work, "capture.txt")
    measure(rusage_run, [player, "big.mid"], work, player_env("capture:" + capture), 1, "pc98play")
    lateness, _spread = timing.analyze_capture(timing.parse_capture(capture), song)
    os.remove(capture)
    with open(os.path.join(work, "over.mid"), "wb") as f:
        f.write(make_big_song.make(extra=1))
    over = run_small(rusage_run, [player, "over.mid"], work, player_env("null"))
    if over["status"] != 0 or TOO_LARGE in over["stdout"] + over["stderr"]:
        raise RuntimeError("a song one byte over the original's blocks did not play")
    return max(abs(x) for x in lateness)


def rate(events, r):
    r = dict(r, events=events)
    r["events_per_s"] = events / r["wall_s"]
    return r


def table(rows, song_path, events, notes):
    lines = ["| Run | Events | Wall (s) | CPU (s) | Events per s | Peak RSS (MiB) |",
             "|---|---|---|---|---|---|"]
    for name, r in rows:
        if isinstance(r, str):
            lines.append("| %s | %s | | | | |" % (name, r))
        else:
            lines.append("| %s | %d | %.3f | %.3f | %.0f | %.1f |" % (
                name, r["events"], r["wall_s"], r["cpu_s"], r["events_per_s"], r["max_rss_kib"] / 1024))
    lines.append("")
    lines.append("Song: big.mid (%d bytes, %d tracks, %d channel events, %d blocks of %d bytes). "
                 "Wall and CPU: median of the runs; peak RSS: the largest of them. Machine: %s." % (
                     os.path.getsize(song_path), make_big_song.TRACKS, events,
                     blocks_needed(timing.read_file(song_path)), make_big_song.BLOCK,
                     timing.machine_line()))
    lines.extend(notes)
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--player", default=os.path.join(ROOT, "build", "pc98play"))
    ap.add_argument("--runs", type=int, default=5, help="runs of each (default 5)")
    ap.add_argument("--update-readme", action="store_true")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="pc98throughput.")
    try:
        song_path = os.path.join(work, "big.mid")
        song, events = make_big_song.make_with_count()
        with open(song_path, "wb") as f:
            f.write(song)
        if blocks_needed(song) != make_big_song.BLOCKS:
            raise SystemExit("big.mid takes %d blocks" % blocks_needed(song))
        rows, notes, failed = [], [], False
        rusage_run = build_rusage_run(work)
        player = os.path.abspath(args.player)
        if os.access(player, os.X_OK):
            try:
                worst = check_limit(rusage_run, player, song, work)
                rows.append(("pc98play, PC98PLAY_MIDI=null", rate(events, measure(
                    rusage_run, [player, "big.mid"], work, player_env("null"), args.runs, "pc98play"))))
                capture = os.path.join(work, "capture.txt")
                rows.append(("pc98play, PC98PLAY_MIDI=capture:FILE", rate(events, measure(
                    rusage_run, [player, "big.mid"], work, player_env("capture:" + capture), args.runs,
                    "pc98play"))))
                notes.append("pc98play: the capture is exactly the expected stream of all %d events "
                             "(largest distance from the ideal time %.0f µs of virtual time); the "
                             "same song one byte larger, past the original's 42 blocks, plays too." % (events, worst))
            except (timing.CaptureMismatch, RuntimeError) as e:
                rows.append(("pc98play", "failed: %s" % str(e).replace("|", "/")))
                print("pc98play: %s" % e, file=sys.stderr)
                failed = True
        else:
            rows.append(("pc98play", "not run: %s missing" % os.path.relpath(args.player, ROOT)))
        mido = measure(rusage_run, ["/usr/bin/python3", os.path.join(HERE, "mido_reference.py"), "--parse",
                        song_path], work, dict(os.environ), max(1, args.runs // 2), "mido")
        parsed = json.loads(mido["stdout"])
        if parsed["events"] != events:
            raise SystemExit("mido parsed %d events, expected %d" % (parsed["events"], events))
        rows.append(("mido.MidiFile(path) (reference)", rate(events, mido)))
        notes.append("mido: the parse alone (in its process, without Python's start-up) took %.3f s."
                     % parsed["parse_s"])
        if shutil.which("midicsv"):
            rows.append(("midicsv big.mid big.csv (reference)", rate(events, measure(
                rusage_run, ["midicsv", song_path, os.path.join(work, "big.csv")], work, dict(os.environ),
                args.runs, "midicsv"))))
        else:
            rows.append(("midicsv (reference)", "not run: midicsv missing"))
        text = table(rows, song_path, events, notes)
        print(text, end="")
        if args.update_readme:
            readme_section.write_section(BEGIN, END, text)
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
