#!/usr/bin/python3
"""CPU of the player while the dense song plays with no display, and with the
kaleidoscope and the text layer shown in a window (Xvfb) and in a terminal (a
pty), next to the same player built with a wait loop that never sleeps
(build/pc98play-busy) and to python3-mido's play() loop on the same song.

Usage: bench/cpu.py [--seconds N] [--update-readme]   (PC98_BUILD=DIR picks the build)
"""
import os
import platform
import pty
import select
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import display  # noqa: E402  (Xvfb start-up)
import readme_section  # noqa: E402
import timing  # noqa: E402  (the mido reference)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("PC98_BUILD", os.path.join(ROOT, "build")))
BEGIN, END = "<!-- cpu:begin -->", "<!-- cpu:end -->"


def run(player, song, seconds, window_display, work, display_name="terminal", midi="null"):
    """Plays `song` for `seconds` with the text layer shown; returns CPU %."""
    env = dict(os.environ, PC98PLAY_MIDI=midi, COLORTERM="truecolor", TERM="xterm-256color")
    if window_display:
        env.update(DISPLAY=window_display, PC98PLAY_DISPLAY="window")
    else:
        env.update(PC98PLAY_DISPLAY=display_name)
        env.pop("DISPLAY", None)
    started = time.monotonic()
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.chdir(work)
            os.execve(player, [player, song], env)
        finally:
            os._exit(127)  # never return into the benchmark from the forked child
    tab_sent = stopped = False
    while True:
        elapsed = time.monotonic() - started
        if not tab_sent and elapsed > 1.0:
            if window_display:
                subprocess.run(["xdotool", "search", "--sync", "--name", "pc98play", "key", "Tab"],
                               env=dict(os.environ, DISPLAY=window_display), timeout=10,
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
                if not os.read(master, 65536):
                    break
            except OSError:
                break
    _, _, usage = os.wait4(pid, 0)
    wall = time.monotonic() - started
    os.close(master)
    return 100.0 * (usage.ru_utime + usage.ru_stime) / wall


def main():
    seconds = 60.0
    if "--seconds" in sys.argv:
        seconds = float(sys.argv[sys.argv.index("--seconds") + 1])
    player = os.path.join(BUILD, "pc98play")
    busy = os.path.join(BUILD, "pc98play-busy")
    for binary in (player, busy):
        if not os.path.exists(binary):
            raise SystemExit("build the player first: " + binary)
    work = tempfile.mkdtemp(prefix="pc98cpu.")
    song = os.path.join(work, "dense.mid")
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "bench", "make_dense_song.py"), song],
                   check=True, stdout=subprocess.DEVNULL)
    server, xdisplay = display.start_xvfb()
    try:
        figures = {}
        for name, where, display_name in (("none (no display)", None, "none"),
                                          ("window (Xvfb)", xdisplay, "window"),
                                          ("terminal (pty)", None, "terminal")):
            figures[name] = (run(player, song, seconds, where, work, display_name),
                             run(busy, song, seconds, where, work, display_name))
    finally:
        server.terminate()  # SIGTERM: Xvfb removes its socket and lock file
        server.wait()
    mdir = os.path.join(work, "mido")
    os.mkdir(mdir)
    mido = timing.bench_mido(song, mdir)["cpu_percent"]
    lines = ["| Display, text layer and kaleidoscope shown | pc98play (% of one core) "
             "| busy wait loop (% of one core) |", "|---|---|---|"]
    for name, (sleeping, spinning) in figures.items():
        lines.append("| %s | %.2f | %.1f |" % (name, sleeping, spinning))
    lines.append("| mido play() loop, sending nothing (reference) | %.2f | |" % mido)
    lines += ["", "Song: the dense song of the timing benchmark, %.0f s, PC98PLAY_MIDI=null. "
              "Machine: %d cores, %s %s, %s." % (seconds, os.cpu_count(), platform.system(),
                                                 platform.release(), time.strftime("%Y-%m-%d"))]
    text = "\n".join(lines)
    print(text)
    if "--update-readme" in sys.argv:
        readme_section.write_section(
            BEGIN, END, text,
            "## CPU with the kaleidoscope\n\n`bench/cpu.py` plays the dense song with no display "
            "and with the text layer shown in each display, with the player as built and with a "
            "wait loop that never sleeps between its passes (the loop of the original), and "
            "python3-mido's play() loop on the same song.\n\n")


if __name__ == "__main__":
    main()
