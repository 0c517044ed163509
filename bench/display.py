#!/usr/bin/python3
"""Display benchmark: the time of one frame in each display, and the CPU of a
whole song with the text layer shown, in a window (under Xvfb) and in a
terminal (a pty).

Usage: bench/display.py [--update-readme]   (needs build/pc98play and build/libpc98core.a;
       PC98_BUILD=DIR picks another build directory)
"""
import os
import platform
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import readme_section  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("PC98_BUILD", os.path.join(ROOT, "build")))
PLAYER = os.path.join(BUILD, "pc98play")
SONG = os.path.join(ROOT, "examples", "march.mid")
SONG_SECONDS = 34.4  # examples/march.mid
BEGIN, END = "<!-- display:begin -->", "<!-- display:end -->"


def build_frame_bench(work):
    binary = os.path.join(work, "display_bench")
    # The core library's own dependencies (src/host/CMakeLists.txt).
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "sdl2", "x11", "xext",
                            "xrender", "fluidsynth", "alsa"],
                           check=True, capture_output=True, text=True).stdout.split()
    # The machine layer is a library of its own, and the window a module's object.
    machine = os.path.join(BUILD, "src", "machine")
    objects = os.path.join(machine, "CMakeFiles", "pc98window.dir", "display", "window")
    window = sorted(os.path.join(objects, name) for name in os.listdir(objects)
                    if name.endswith(".o"))
    subprocess.run(["g++", "-std=c++20", "-O2", "-I" + os.path.join(ROOT, "src"),
                    os.path.join(ROOT, "bench", "display_bench.cpp")] + window + [
                    "-Wl,--start-group", os.path.join(BUILD, "libpc98core.a"),
                    os.path.join(machine, "libpc98machine.a"), "-Wl,--end-group"]
                   + flags + ["-ldl", "-lz", "-o", binary], check=True)
    return binary


def start_xvfb():
    for number in range(99, 120):
        if not os.path.exists("/tmp/.X11-unix/X%d" % number):
            server = subprocess.Popen(["Xvfb", ":%d" % number, "-screen", "0", "1280x1024x24"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(50):
                if os.path.exists("/tmp/.X11-unix/X%d" % number):
                    return server, ":%d" % number
                time.sleep(0.1)
            server.kill()
    raise SystemExit("no free X display for Xvfb")


def cpu_of(pid, started):
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - started
    return 100.0 * (usage.ru_utime + usage.ru_stime) / wall, wall


def song_in_window(display, work):
    env = dict(os.environ, DISPLAY=display, PC98PLAY_DISPLAY="window", PC98PLAY_MIDI="null")
    started = time.monotonic()
    player = subprocess.Popen([PLAYER, SONG], env=env, cwd=work, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    xenv = dict(os.environ, DISPLAY=display)
    time.sleep(1.0)
    subprocess.run(["xdotool", "search", "--sync", "--name", "pc98play", "key", "Tab"], env=xenv,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
    time.sleep(SONG_SECONDS + 1.0)
    subprocess.run(["xdotool", "search", "--name", "pc98play", "key", "Return"], env=xenv,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
    return cpu_of(player.pid, started)


def song_without_display(work):
    env = dict(os.environ, PC98PLAY_DISPLAY="none", PC98PLAY_MIDI="null")
    started = time.monotonic()
    player = subprocess.Popen([PLAYER, SONG], env=env, cwd=work, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cpu_of(player.pid, started)


def song_in_terminal(work):
    started = time.monotonic()
    pid, master = pty.fork()
    if pid == 0:
        os.chdir(work)
        os.environ.update(PC98PLAY_DISPLAY="terminal", PC98PLAY_MIDI="null", COLORTERM="truecolor",
                          TERM="xterm-256color")
        try:
            os.execv(PLAYER, [PLAYER, SONG])
        finally:
            os._exit(127)  # never return into the benchmark from the forked child
    written = 0
    sent_tab = sent_return = False
    while True:
        elapsed = time.monotonic() - started
        if not sent_tab and elapsed > 1.0:
            os.write(master, b"\t")
            sent_tab = True
        if not sent_return and elapsed > SONG_SECONDS + 1.0:
            os.write(master, b"\r")
            sent_return = True
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                data = os.read(master, 65536)
            except OSError:
                break
            if not data:
                break
            written += len(data)
    cpu, wall = cpu_of(pid, started)
    return cpu, wall, written


def main():
    if not os.path.exists(PLAYER):
        raise SystemExit("build the player first: " + PLAYER)
    work = tempfile.mkdtemp(prefix="pc98bench.")
    server = None
    try:
        server, display = start_xvfb()
        frames = subprocess.run([build_frame_bench(work)], env=dict(os.environ, DISPLAY=display),
                                check=True, capture_output=True, text=True).stdout.split("\n")
        frame = dict(line.split() for line in frames if line)
        window_cpu, window_wall = song_in_window(display, work)
        terminal_cpu, terminal_wall, terminal_bytes = song_in_terminal(work)
        none_cpu, none_wall = song_without_display(work)
    finally:
        if server is not None:
            server.terminate()  # SIGTERM: Xvfb removes its socket and lock file
            server.wait()
        shutil.rmtree(work, ignore_errors=True)
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as info:
            model = next(line.split(":", 1)[1].strip() for line in info if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    lines = [
        "| Frame | µs |",
        "|---|---|",
        "| renderer (640x400 pixels, busy screen) | %s |" % frame["render"],
        "| window: render + send to the X server, which scales it 2x (Xvfb) | %s |" % frame["window_present"],
        "| terminal: cells + full redraw + write to /dev/null | %s |" % frame["terminal_full"],
        "| terminal: two changed cells built + differ + write | %s |" % frame["terminal_changed"],
        "| comparison with the last frame after 40 sprites of 8x7 moved (%s cells marked) | %s |"
        % (frame["sprite_cells"], frame["find_changes"]),
        "| window: 40 sprites moved: comparison + marked lines + send (Xvfb), wall / CPU | %s / %s |"
        % (frame["window_sprites"], frame["window_sprites_cpu"]),
        "",
        "| Whole song, text layer shown | CPU (% of one core) | Wall (s) |",
        "|---|---|---|",
        "| window (Xvfb) | %.2f | %.1f |" % (window_cpu, window_wall),
        "| terminal (pty, %d bytes written) | %.2f | %.1f |" % (terminal_bytes, terminal_cpu, terminal_wall),
        "| none (for comparison: the player without a display) | %.2f | %.1f |" % (none_cpu, none_wall),
        "",
        "Song: examples/march.mid (%.1f s) with PC98PLAY_MIDI=null. Machine: %s, %d cores, %s %s, %s."
        % (SONG_SECONDS, model, os.cpu_count(), platform.system(), platform.release(),
           time.strftime("%Y-%m-%d")),
    ]
    text = "\n".join(lines)
    print(text)
    if "--update-readme" in sys.argv:
        readme_section.write_section(BEGIN, END, text)


if __name__ == "__main__":
    main()
