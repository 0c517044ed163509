#!/usr/bin/python3
"""The terminal display's modes on the dense song with the text layer shown:
CPU, event lateness and bytes sent to the terminal a second, for kitty,
sixel and cells on a pty (110 x 34 cells of 6 x 13 pixels, a 1x screen), next
to the window (Xvfb) and to no display, all in the same run.

Usage: bench/terminal.py [--seconds N] [--update-readme]   (PC98_BUILD=DIR picks the build)
"""
import fcntl
import os
import platform
import pty
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import display  # noqa: E402  (Xvfb start-up)
import readme_section  # noqa: E402
import smfmodel  # noqa: E402
import timing  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("PC98_BUILD", os.path.join(ROOT, "build")))
BEGIN, END = "<!-- terminal:begin -->", "<!-- terminal:end -->"
ROWS, COLUMNS, CELL_W, CELL_H = 34, 110, 6, 13


def lateness(capture, song):
    """Lateness in µs of the events the capture holds before the break's reset."""
    with open(song, "rb") as f:
        _division, events = smfmodel.expected_stream(f.read())
    got = bytes(b for _t, b in capture)
    times = [t for t, _b in capture]
    reset = smfmodel.RESET_BYTES
    if got[:len(reset)] != reset:
        raise SystemExit("the capture does not begin with the reset messages")
    out, idx = [], len(reset)
    for ideal, sent in events:
        if got[idx:idx + len(sent)] != sent:
            break
        out.append(times[idx] - times[0] - ideal * 1e6)
        idx += len(sent)
    return out


def run(player, song, seconds, work, mode, xdisplay):
    """Plays `song` for `seconds`, Tab pressed after 1 s; (CPU %, lateness, bytes/s)."""
    capture = os.path.join(work, "capture-%s.txt" % mode)
    env = dict(os.environ, PC98PLAY_MIDI="capture:" + capture, COLORTERM="truecolor",
               TERM="xterm-256color")
    for name in ("TMUX", "STY", "PC98PLAY_TERMINAL"):
        env.pop(name, None)
    if mode == "window":
        env.update(DISPLAY=xdisplay, PC98PLAY_DISPLAY="window")
    elif mode == "none":
        env.update(PC98PLAY_DISPLAY="none")
        env.pop("DISPLAY", None)
    else:
        env.update(PC98PLAY_DISPLAY="terminal", PC98PLAY_TERMINAL=mode)
        env.pop("DISPLAY", None)
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.chdir(work)
            os.execve(player, [player, song], env)
        finally:
            os._exit(127)  # never return into the benchmark from the forked child
    fcntl.ioctl(master, termios.TIOCSWINSZ,
                struct.pack("HHHH", ROWS, COLUMNS, COLUMNS * CELL_W, ROWS * CELL_H))
    started = time.monotonic()
    tab_sent = stopped = answered = False
    received = 0
    while True:
        elapsed = time.monotonic() - started
        if not tab_sent and elapsed > 1.0:
            if mode == "window":
                subprocess.run(["xdotool", "search", "--sync", "--name", "pc98play", "key", "Tab"],
                               env=dict(os.environ, DISPLAY=xdisplay), timeout=10,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            else:
                os.write(master, b"\t")
            tab_sent = True
        if not stopped and elapsed > seconds:
            os.kill(pid, signal.SIGINT)
            stopped = True
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(master, 1 << 20)
            except OSError:
                break
            if not chunk:
                break
            received += len(chunk)
            # Answered as a terminal does: the device attributes end the player's wait.
            if not answered and b"\x1b[c" in chunk:
                os.write(master, b"\x1b[?62;4c")
                answered = True
    _, _, usage = os.wait4(pid, 0)
    wall = time.monotonic() - started
    os.close(master)
    late = sorted(lateness(timing.parse_capture(capture), song))
    return (100.0 * (usage.ru_utime + usage.ru_stime) / wall, late, received / wall)


def main():
    seconds = 25.0
    if "--seconds" in sys.argv:
        seconds = float(sys.argv[sys.argv.index("--seconds") + 1])
    player = os.path.join(BUILD, "pc98play")
    if not os.path.exists(player):
        raise SystemExit("build the player first: " + player)
    work = tempfile.mkdtemp(prefix="pc98term.")
    song = os.path.join(work, "dense.mid")
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "bench", "make_dense_song.py"), song],
                   check=True, stdout=subprocess.DEVNULL)
    server, xdisplay = display.start_xvfb()
    rows = []
    try:
        for mode, name in (("none", "none (reference)"), ("window", "window (Xvfb, reference)"),
                           ("cells", "terminal, cells"), ("sixel", "terminal, sixel"),
                           ("kitty", "terminal, kitty")):
            cpu, late, rate = run(player, song, seconds, work, mode, xdisplay)
            rows.append((name, cpu, late, rate if mode not in ("none", "window") else None))
    finally:
        server.terminate()  # SIGTERM: Xvfb removes its socket and lock file
        server.wait()
    lines = ["| Display, text layer shown | CPU (% of one core) | Events | Median lateness (µs) "
             "| p99 (µs) | Max (µs) | Bytes to the terminal per s |", "|---|---|---|---|---|---|---|"]
    for name, cpu, late, rate in rows:
        lines.append("| %s | %.2f | %d | %.0f | %.0f | %.0f | %s |" % (
            name, cpu, len(late), timing.percentile(late, 50), timing.percentile(late, 99),
            late[-1] if late else float("nan"), "%.0f" % rate if rate is not None else "-"))
    lines += ["", "Song: the dense song of the timing benchmark, first %.0f s, capture output; "
              "the terminal a pty of %d x %d cells of %d x %d pixels (the screen at 1x), the mode "
              "named by PC98PLAY_TERMINAL. Machine: %d cores, %s %s, %s." % (
                  seconds, COLUMNS, ROWS, CELL_W, CELL_H, os.cpu_count(), platform.system(),
                  platform.release(), time.strftime("%Y-%m-%d"))]
    text = "\n".join(lines)
    print(text)
    if "--update-readme" in sys.argv:
        readme_section.write_section(
            BEGIN, END, text,
            "## The terminal's modes\n\n`bench/terminal.py` plays the dense song with the text "
            "layer shown in each mode of the terminal display, beside the window and no "
            "display: CPU (targets: kitty and sixel at most 3 % of a core, cells 1.5 %), the "
            "lateness of the events (it must not differ from no display) and the bytes the "
            "terminal is sent a second.\n\n")


if __name__ == "__main__":
    main()
