#!/usr/bin/python3
"""Pause and seek latency and dropouts live, on a PulseAudio and a PipeWire of
their own with a null sink (real-time priority, as a desktop runs them; PipeWire
with WirePlumber and pipewire-pulse on a private session bus), its monitor recorded
through a pipe whose chunks are timed as they arrive. For pc98play `synth`
and `fluidsynth -a pulseaudio` (its shell's player_stop / player_seek):

- pause: from the key (Space; player_stop) to the moment the recording has
  fallen 20 dB below its level before, and stays there;
- seek: from Right (5 s ahead; player_seek) to the same fall of the old
  sound (the song's first part holds an organ chord, the part 5 s on is
  silent);
- dropouts: gaps (a run of more than 2 ms of digital silence) in a 20 s
  organ chord, idle and beside N busy loops.

Run: /usr/bin/python3 bench/live_latency.py [--busy 14] [--runs 5] [--server pulseaudio|pipewire]...
"""

import argparse
import math
import os
import pty
import select
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
import smf  # noqa: E402
import sound_server  # noqa: E402

SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
RATE = 44100


def chord_song(seconds, gap_after=None):
    """An organ chord held `seconds`; with gap_after, held that long, then
    silence, then the chord again at the end."""
    track = smf.Track()
    track.program(0, 0, 19)
    ticks = int(seconds * 960)  # 120 BPM, division 480
    for note in (60, 64, 67):
        track.note(0, 0, note, 110, ticks)
    if gap_after is not None:
        track.note(int(gap_after * 960), 0, 72, 100, 960)
    return smf.song_bytes([track], 480, fmt=0)


class Recorder:
    def __init__(self, env):
        self.proc = subprocess.Popen(["parec", "-d", "out.monitor", "--format=s16le", "--rate=44100",
                                      "--channels=2", "--latency-msec=5"], env=env, stdout=subprocess.PIPE)
        self.data = bytearray()
        self.arrivals = []  # (monotonic time, frames recorded by then)

    def pump(self, seconds):
        end = time.monotonic() + seconds
        fd = self.proc.stdout.fileno()
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    return
                self.data += chunk
                self.arrivals.append((time.monotonic(), len(self.data) // 4))

    def left(self):
        n = len(self.data) // 4
        return struct.unpack("<%dh" % (2 * n), bytes(self.data[:4 * n]))[0::2]

    def frame_at(self, t):
        """The frames that had arrived by `t`."""
        got = 0
        for at, frames in self.arrivals:
            if at > t:
                break
            got = frames
        return got

    def time_of(self, frame):
        for at, frames in self.arrivals:
            if frames > frame:
                return at
        return math.inf

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def rms(x, a, b):
    part = x[a:b]
    return math.sqrt(sum(v * v for v in part) / max(1, len(part)))


def fall_time(rec, key_time):
    """Seconds from key_time to the recording falling 20 dB and staying there."""
    x = rec.left()
    key = rec.frame_at(key_time)
    win = RATE // 200  # 5 ms
    before = rms(x, key - RATE // 5, key)
    if before < 300:
        return None
    limit = before / 10
    f = key
    while f + win < len(x):
        if all(rms(x, g, g + win) < limit for g in range(f, min(len(x) - win, f + RATE // 5), win)):
            return rec.time_of(f + win) - key_time
        f += win
    return None


def gaps(x, start, end):
    """Runs of more than 2 ms of exact zeros between frames start and end."""
    count = 0
    run = 0
    for v in x[start:end]:
        if v == 0:
            run += 1
            if run == RATE // 500:
                count += 1
        else:
            run = 0
    return count


def wait_loud(rec, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        rec.pump(0.05)
        x = rec.left()
        if len(x) > RATE // 2 and rms(x, len(x) - RATE // 2, len(x)) > 1000:
            return True
    return False


def measure(player, work, kind, runs, busy):
    """The rows of the table for pc98play and fluidsynth on a server of `kind`."""
    os.makedirs(work)
    long_song = os.path.join(work, "chord.mid")
    with open(long_song, "wb") as f:
        f.write(chord_song(20))
    seek_song = os.path.join(work, "seek.mid")
    with open(seek_song, "wb") as f:
        f.write(chord_song(4, 12))  # held 4 s, silence from there to 12 s
    server, env = sound_server.start(work, kind)
    ours = dict(env, PC98PLAY_MIDI="synth", PC98PLAY_DISPLAY="none", PC98PLAY_SOUNDFONT=SOUNDFONT)
    silence = subprocess.Popen(["pacat", "--raw", "--format=s16le", "--rate=44100", "--channels=2",
                                "/dev/zero"], env=env)

    def latency(argv, penv, song, key, rounds):
        found = []
        for _ in range(rounds):
            rec = Recorder(env)
            rec.pump(0.3)
            # A terminal for the keys, so that Right is decoded as a terminal sends it.
            master, slave = pty.openpty()
            proc = subprocess.Popen(argv + [song], env=penv, stdin=slave,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=work)
            os.close(slave)
            if wait_loud(rec):
                rec.pump(0.5)
                sent = time.monotonic()
                os.write(master, key)
                rec.pump(1.0)
                found.append(fall_time(rec, sent))
            proc.kill()
            proc.wait()
            os.close(master)
            rec.stop()
        return [f for f in found if f is not None]

    def dropouts(argv, penv, song, busy):
        loops = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(busy)]
        try:
            rec = Recorder(env)
            rec.pump(0.3)
            proc = subprocess.Popen(argv + [song], env=penv, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=work)
            if not wait_loud(rec):
                proc.kill()
                proc.wait()
                rec.stop()
                return None
            start = len(rec.left())
            rec.pump(15.0)
            proc.kill()
            proc.wait()
            rec.stop()
            x = rec.left()
            return gaps(x, start, len(x))
        finally:
            for loop in loops:
                loop.kill()
                loop.wait()

    def spread(values):
        if not values:
            return "-"
        return "%.0f (%.0f-%.0f)" % (1000 * statistics.median(values), 1000 * min(values), 1000 * max(values))

    rows = []
    try:
        pause = latency([player], ours, long_song, b" ", runs)
        seek = latency([player], ours, seek_song, b"\x1b[C", runs)
        rows.append("| pc98play synth | %s | %s | %s | %s | %s |" % (
            kind, spread(pause), spread(seek), dropouts([player], ours, long_song, 0),
            dropouts([player], ours, long_song, busy)))
        if shutil.which("fluidsynth"):
            fs = ["fluidsynth", "-a", "pulseaudio", "-q", "-g", "0.3", SOUNDFONT]
            # The shell reads commands from standard input: stop the player, or seek 5 s on.
            fpause = latency(fs, env, long_song, b"player_stop\n", runs)
            fseek = latency(fs, env, seek_song, b"player_seek 4800\n", runs)
            rows.append("| fluidsynth -a pulseaudio | %s | %s | %s | %s | %s |" % (
                kind, spread(fpause), spread(fseek), dropouts(fs + ["-ni"], env, long_song, 0),
                dropouts(fs + ["-ni"], env, long_song, busy)))
    finally:
        silence.terminate()
        silence.wait()
        server.terminate()
        server.wait()
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--player", default=os.path.join(ROOT, "build", "pc98play"))
    ap.add_argument("--busy", type=int, default=14)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--server", action="append", choices=sound_server.KINDS,
                    help="the sound server (again for more; default both)")
    args = ap.parse_args()
    player = os.path.abspath(args.player)
    rows = ["| Player | Server | Pause: 20 dB down (ms) | Seek: 20 dB down (ms) | Gaps idle"
            " | Gaps beside %d busy loops |" % args.busy, "|---|---|---|---|---|---|"]
    with tempfile.TemporaryDirectory() as work:
        for kind in args.server or sound_server.KINDS:
            try:
                rows += measure(player, os.path.join(work, kind), kind, args.runs, args.busy)
            except RuntimeError as e:
                rows.append("| - | %s | %s | | | |" % (kind, e))
    print("\n".join(rows))
    print("\nMedian (min-max) of %d runs; times include parec's 5 ms latency." % args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
