#!/usr/bin/python3
"""Live sound: pc98play's `synth` output on a real PulseAudio (in user mode,
started here, with a null sink whose monitor is recorded by parec), beside
`fluidsynth -a pulseaudio` playing the same song in the same run. For each
player: the offset of every note's onset in the recording against the same
note in the player's own `wav:` render of the song (TimGM6mb), with its
spread (jitter: standard deviation and range), and the time from the
process's start to its first note, less that note's time in the song.

Run from the repository: /usr/bin/python3 bench/live_sound.py [--update-readme]
"""

import argparse
import os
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
sys.path.insert(0, HERE)
import readme_section  # noqa: E402
import smf  # noqa: E402
import sound_server  # noqa: E402
import timing  # noqa: E402

BEGIN = "<!-- live:begin -->"
END = "<!-- live:end -->"
SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
RATE = 44100
NOTES = 32
INTRO = """## Live sound on a sound server

`bench/live_sound.py` starts a PulseAudio of its own with a null sink, plays
a song of short notes with `synth` and then with `fluidsynth -a pulseaudio`,
records the sink's monitor, and compares each note's onset with the same
note in a `wav:` render: the spread of the offsets is the jitter.

"""


def beats():
    """NOTES short square-lead notes, a quarter second apart, from 0.5 s."""
    track = smf.Track()
    track.program(0, 0, 80)
    for i in range(NOTES):
        track.note(480 + i * 240, 0, 69 + i % 5, 100, 58)
    return smf.song_bytes([track], 480, fmt=0)


def left(data):
    n = len(data) // 4
    values = struct.unpack("<%dh" % (2 * n), data[:4 * n])
    return values[0::2]


def onsets(x):
    out, last = [], -RATE
    for i, v in enumerate(x):
        if abs(v) > 300:
            if i - last > RATE // 10:
                out.append(i)
            last = i
    return out


def wav_samples(path):
    data = timing.read_file(path)
    return left(data[data.find(b"data") + 8:])


def match(heard, due):
    """Per-note offsets (frames) of `heard` onsets against `due`."""
    best = []
    for candidate in heard:
        shift = candidate - due[0]
        found = []
        for at in due:
            near = [h for h in heard if abs(h - at - shift) < 5000]
            if near:
                found.append(near[0] - at)
        if len(found) > len(best):
            best = found
    return best


def wait_for(done, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if done():
            return True
        time.sleep(0.01)
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--player", default=os.path.join(os.environ.get("PC98_BUILD", os.path.join(ROOT, "build")),
                                                     "pc98play"))
    ap.add_argument("--update-readme", action="store_true")
    args = ap.parse_args()
    player = os.path.abspath(args.player)
    for tool in ("pulseaudio", "parec", "pacat", "pactl"):
        if shutil.which(tool) is None:
            print("live_sound: %s is not installed" % tool, file=sys.stderr)
            return 1
    rows = ["| Player | Notes heard | Offset median (ms) | Jitter SD (ms) | Jitter range (ms) | Start to first note (ms) |",
            "|---|---|---|---|---|---|"]
    with tempfile.TemporaryDirectory() as work:
        song = os.path.join(work, "beats.mid")
        with open(song, "wb") as f:
            f.write(beats())
        server, env = sound_server.start(work)
        helpers = []
        try:
            # A silent stream keeps the null sink's clock running throughout.
            helpers.append(subprocess.Popen(["pacat", "--raw", "--format=s16le", "--rate=44100", "--channels=2",
                                             "/dev/zero"], env=env))
            players = [("pc98play synth", [player, song],
                        dict(env, PC98PLAY_MIDI="synth", PC98PLAY_DISPLAY="none", PC98PLAY_SOUNDFONT=SOUNDFONT),
                        [player, song], dict(env, PC98PLAY_MIDI="wav:" + os.path.join(work, "ref.wav"),
                                             PC98PLAY_DISPLAY="none", PC98PLAY_SOUNDFONT=SOUNDFONT))]
            if shutil.which("fluidsynth"):
                players.append(("fluidsynth -a pulseaudio (reference)",
                                ["fluidsynth", "-a", "pulseaudio", "-ni", "-q", "-g", "0.2", SOUNDFONT, song], env,
                                ["fluidsynth", "-ni", "-q", "-g", "0.2", "-F", os.path.join(work, "ref.wav"),
                                 "-r", "44100", SOUNDFONT, song], env))
            for name, live_argv, live_env, ref_argv, ref_env in players:
                subprocess.run(ref_argv, env=ref_env, cwd=work, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, check=True)
                due = onsets(wav_samples(os.path.join(work, "ref.wav")))
                recording = os.path.join(work, "rec.raw")
                with open(recording, "wb") as out:
                    recorder = subprocess.Popen(["parec", "-d", "out.monitor", "--format=s16le", "--rate=44100",
                                                 "--channels=2", "--latency-msec=10"], env=env, stdout=out)
                    wait_for(lambda: os.path.getsize(recording) >= 4 * 4410, 30)
                    recorded_before = os.path.getsize(recording) // 4
                    subprocess.run(live_argv, env=live_env, cwd=work, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
                    wait_for(lambda: len(onsets(left(timing.read_file(recording)))) >= len(due), 10)
                    recorder.terminate()
                    recorder.wait()
                heard = onsets(left(timing.read_file(recording)))
                offsets = match(heard, due)
                if len(offsets) < 2:
                    rows.append("| %s | %d of %d | - | - | - | - |" % (name, len(offsets), len(due)))
                    continue
                median = statistics.median(offsets)
                ms = [1000.0 * (o - median) / RATE for o in offsets]
                print(name, "offsets (frames):", offsets, file=sys.stderr)
                rows.append("| %s | %d of %d | %.1f | %.2f | %.2f | %.0f |" % (
                    name, len(offsets), len(due), 1000.0 * median / RATE, statistics.pstdev(ms),
                    max(ms) - min(ms), 1000.0 * (median - recorded_before) / RATE))
        finally:
            for helper in helpers:
                helper.terminate()
                helper.wait()
            server.terminate()
            server.wait()
    rows.append("")
    rows.append("Offsets are against each player's own file render; the recording's frame 0 is an arbitrary "
                "moment, so only the spread is comparable across players. Machine: %s." % timing.machine_line())
    text = "\n".join(rows)
    print(text)
    if args.update_readme:
        readme_section.write_section(BEGIN, END, text, INTRO)
    return 0


if __name__ == "__main__":
    sys.exit(main())
