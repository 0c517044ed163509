#!/usr/bin/python3
"""GS messages beside other synthesizers: small songs that each do one GS
thing (master volume, key shift and tune, part level and pan, NRPN TVF
cutoff, attack and drum settings, resets undoing them), rendered by
pc98play (`-o wav:`, virtual time), by `fluidsynth -ni -F` with its default
device id and with `-o synth.device-id=16` (GS messages name device 10h),
and by `timidity -Ow` with its default configuration. Each is measured
against the same song without the message, the same way for every renderer:
level in dB (RMS over the note's first half second), pitch in semitones (the
spectrum's strongest partial), spectral centroid ratio, right-to-left pan in
dB, attack in dB (the note's first 20 ms). A GS module's expected effect
stands in a column of its own.

Run from the repository: /usr/bin/python3 bench/gs_cases.py [--update-readme]
(needs build/pc98play, sox, fluidsynth and timidity). See bench/README.md.
"""

import argparse
import cmath
import math
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, HERE)
import smf  # noqa: E402
import readme_section  # noqa: E402

BEGIN = "<!-- gs-cases:begin -->"
END = "<!-- gs-cases:end -->"
# Debian's timidity configuration and fluidsynth's default both use FluidR3.
SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
RATE = 44100
FFT_SIZE = 1 << 15


def gs(address, data, checksum_error=0):
    """A GS DT1 message to device 10h with its checksum, without the F0."""
    body = [(address >> 16) & 0x7F, (address >> 8) & 0x7F, address & 0x7F] + list(data)
    check = ((128 - sum(body) % 128) % 128 + checksum_error) & 0x7F
    return ("sysex", bytes([0x41, 0x10, 0x42, 0x12] + body + [check, 0xF7]))


GS_RESET = gs(0x40007F, [0x00])
GM_RESET = ("sysex", bytes([0x7E, 0x7F, 0x09, 0x01, 0xF7]))
GM_VOLUME_20 = ("sysex", bytes([0x7F, 0x7F, 0x04, 0x01, 0x00, 0x20, 0xF7]))


def cc(channel, number, value):
    return ("cc", (channel, number, value))


def rpn(channel, lsb, msb_value, lsb_value=None):
    out = [cc(channel, 101, 0), cc(channel, 100, lsb), cc(channel, 6, msb_value)]
    if lsb_value is not None:
        out.append(cc(channel, 38, lsb_value))
    return out


def nrpn(channel, msb, lsb, value):
    return [cc(channel, 99, msb), cc(channel, 98, lsb), cc(channel, 6, value)]


# (channel, program, key): the square lead's A4, the rhythm part's cowbell,
# the trombone's and the church organ's A4.
VOICES = {"lead": (0, 80, 69), "bell": (9, 0, 56), "horn": (0, 57, 69), "organ": (0, 19, 69)}

MASTER_TUNE_UP = gs(0x400000, [0x00, 0x07, 0x0E, 0x08])  # +100 cents
KEY_SHIFT_UP = gs(0x400005, [0x40 + 12])

# (name, setup messages, voice, what is measured, a GS module's effect)
CASES = [
    ("GS master volume 20h", [gs(0x400004, [0x20])], "lead", "level", -12.0),
    ("GM master volume 20h", [GM_VOLUME_20], "lead", "level", -12.0),
    ("GS master volume, wrong checksum", [gs(0x400004, [0x20], 1)], "lead", "level", 0.0),
    ("GS master volume, then GS reset", [gs(0x400004, [0x20]), GS_RESET], "lead", "level", 0.0),
    ("GM master volume, then GM reset", [GM_VOLUME_20, GM_RESET], "lead", "level", 0.0),
    ("GS master key shift +12", [KEY_SHIFT_UP], "horn", "pitch", 12.0),
    ("GS master key shift leaves the drums", [KEY_SHIFT_UP], "bell", "pitch", 0.0),
    ("GS master tune +100 cents", [MASTER_TUNE_UP], "horn", "pitch", 1.0),
    ("GS master tune, then GM reset", [MASTER_TUNE_UP, GM_RESET], "horn", "pitch", 0.0),
    ("GS part 1 key shift -5", [gs(0x401116, [0x40 - 5])], "horn", "pitch", -5.0),
    ("GS part 2 key shift leaves part 1", [gs(0x401216, [0x40 - 5])], "horn", "pitch", 0.0),
    ("GS part 1 level 50 of 100", [gs(0x401119, [50])], "lead", "level", -12.0),
    ("GS master tune +100 cents, then RPN fine tune 0",
     [MASTER_TUNE_UP] + rpn(0, 1, 0x40, 0), "horn", "pitch", 1.0),
    ("RPN fine tune +50 cents, then GS master tune 0",
     rpn(0, 1, 0x60, 0) + [gs(0x400000, [0x00, 0x04, 0x00, 0x00])], "horn", "pitch", 0.5),
    ("GS master key shift +12, then RPN coarse tune +2",
     [KEY_SHIFT_UP] + rpn(0, 2, 0x40 + 2), "horn", "pitch", 14.0),
    ("GS part 1 pan hard left", [gs(0x40111C, [0x01])], "horn", "pan", -30.0),
    ("GS NRPN TVF cutoff 10h", nrpn(0, 0x01, 0x20, 0x10), "organ", "centroid", 0.6),
    ("GS NRPN TVF cutoff 10h, then GS reset",
     nrpn(0, 0x01, 0x20, 0x10) + [GS_RESET], "organ", "centroid", 1.0),
    ("GS NRPN attack +50", nrpn(0, 0x01, 0x63, 0x72), "lead", "attack", -10.0),
    ("GS NRPN drum level of the cowbell 0", nrpn(9, 0x1A, 56, 0), "bell", "level", -120.0),
    ("GS NRPN drum level of another note 0", nrpn(9, 0x1A, 38, 0), "bell", "level", 0.0),
    ("GS NRPN drum pitch of the cowbell +12", nrpn(9, 0x18, 56, 0x40 + 12), "bell", "pitch", 12.0),
    ("GS NRPN drum pitch, then GS reset",
     nrpn(9, 0x18, 56, 0x40 + 12) + [GS_RESET], "bell", "pitch", 0.0),
    ("GS NRPN drum pan of the cowbell hard left", nrpn(9, 0x1C, 56, 0x01), "bell", "pan", -30.0),
]

UNITS = {"level": "dB", "pitch": "st", "centroid": "x", "pan": "dB", "attack": "dB"}


def one_note(setup, voice):
    """GS reset, `setup`, then 0.1 s later one note of a second (120 BPM,
    division 480) and a second more."""
    channel, program, key = VOICES[voice]
    track = smf.Track()
    for kind, payload in [GS_RESET] + setup:
        if kind == "sysex":
            track.sysex(0, payload)
        else:
            track.cc(0, *payload)
    track.program(96, channel, program)
    track.note(96, channel, key, 100, 960, real_off=True)
    return smf.song_bytes([track], 480, fmt=0, end_tick=96 + 960 + 960)


def renderers(player):
    """(column, argv builder from song and wav path)."""
    out = [("pc98play", lambda song, wav: [player, song])]
    if shutil.which("fluidsynth"):
        base = ["fluidsynth", "-ni", "-q", "-r", str(RATE)]
        out.append(("fluidsynth", lambda song, wav: base + ["-F", wav, SOUNDFONT, song]))
        out.append(("fluidsynth id 16", lambda song, wav: base + [
            "-o", "synth.device-id=16", "-F", wav, SOUNDFONT, song]))
    if shutil.which("timidity"):
        out.append(("timidity", lambda song, wav: [
            "timidity", "-idq", "-Ow", "-s", str(RATE), "-o", wav, song]))
    return out


def decode(path):
    """Both channels of a WAV as sox decodes them, as floats."""
    raw = subprocess.run(["sox", path, "-t", "raw", "-e", "signed", "-b", "16", "-L",
                          "-r", str(RATE), "-c", "2", "-"], check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    count = len(raw) // 4
    samples = memoryview(raw[:count * 4]).cast("h")
    return ([samples[2 * i] / 32768.0 for i in range(count)],
            [samples[2 * i + 1] / 32768.0 for i in range(count)])


def rms(x, start, end):
    a, b = int(start * RATE), min(int(end * RATE), len(x))
    if b <= a:
        return 0.0
    return math.sqrt(sum(v * v for v in x[a:b]) / (b - a))


def fft(a):
    """In-place iterative radix-2 transform of a list of complex numbers."""
    n = len(a)
    j = 0
    for i in range(1, n):
        bit = n >> 1
        while j & bit:
            j ^= bit
            bit >>= 1
        j ^= bit
        if i < j:
            a[i], a[j] = a[j], a[i]
    length = 2
    while length <= n:
        half = length // 2
        twiddles = [cmath.exp(-2j * math.pi * k / length) for k in range(half)]
        for i in range(0, n, length):
            for k in range(half):
                u, v = a[i + k], a[i + k + half] * twiddles[k]
                a[i + k] = u + v
                a[i + k + half] = u - v
        length <<= 1
    return a


def spectrum(x, start):
    """Power over 2^15 samples from `start` seconds, Hann-windowed."""
    first = int(start * RATE)
    a = []
    for i in range(FFT_SIZE):
        w = 0.5 - 0.5 * math.cos(2 * math.pi * i / FFT_SIZE)
        a.append(complex(x[first + i] * w if first + i < len(x) else 0.0))
    fft(a)
    return [abs(v) ** 2 for v in a[:FFT_SIZE // 2]]


def bin_hz(i):
    return i * RATE / FFT_SIZE


def peak_hz(power):
    """The strongest partial above 40 Hz, refined between its neighbours."""
    best = max(range(2, len(power) - 1), key=lambda i: power[i] if bin_hz(i) > 40 else -1)
    l, c, r = (math.log(power[best + d] + 1e-30) for d in (-1, 0, 1))
    denominator = l - 2 * c + r
    shift = (l - r) / (2 * denominator) if denominator else 0.0
    return bin_hz(best + shift)


def centroid_hz(power):
    amplitudes = [math.sqrt(p) for p in power]
    total = sum(amplitudes[1:])
    return sum(bin_hz(i) * a for i, a in enumerate(amplitudes) if i) / total if total else 0.0


def onset(left, right):
    """Seconds to the first sample above a thousandth of the render's peak."""
    peak = max(max(map(abs, left)), max(map(abs, right)), 1e-9)
    for i, (a, b) in enumerate(zip(left, right)):
        if max(abs(a), abs(b)) > peak / 1000:
            return i / RATE
    return 0.0


def measure(left, right, note_at):
    """Level, channels, attack, pitch and centroid of a note starting at
    `note_at` seconds (the windows of the player's own GS tests)."""
    lrms, rrms = rms(left, note_at + 0.02, note_at + 0.5), rms(right, note_at + 0.02, note_at + 0.5)
    power = spectrum(left, note_at)
    return {"level": math.sqrt((lrms ** 2 + rrms ** 2) / 2), "left": lrms, "right": rrms,
            "attack": rms(left, note_at, note_at + 0.02), "pitch": peak_hz(power),
            "centroid": centroid_hz(power)}


def decibels(a, b):
    return 20 * math.log10(max(a, 1e-12) / max(b, 1e-12))


def effect(what, m, base):
    if what == "level":
        return decibels(m["level"], base["level"])
    if what == "pitch":
        return 12 * math.log2(m["pitch"] / base["pitch"])
    if what == "centroid":
        return m["centroid"] / base["centroid"]
    if what == "pan":
        return decibels(m["right"], m["left"])
    return decibels(m["attack"], base["attack"])


def render_job(job):
    """Renders one song with one renderer; returns the decoded channels."""
    argv, song, wav, env = job
    result = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    if result.returncode != 0 or not os.path.exists(wav):
        raise RuntimeError("%s failed: %s" % (argv[0], result.stderr.decode(errors="replace")))
    return decode(wav)


def run(player, jobs):
    work = tempfile.mkdtemp(prefix="gs-cases-")
    try:
        songs = {}
        for voice in VOICES:
            songs[("plain", voice)] = one_note([], voice)
        for index, (_name, setup, voice, _what, _expect) in enumerate(CASES):
            songs[("case", index)] = one_note(setup, voice)
        paths = {}
        for key, data in songs.items():
            path = os.path.join(work, "%s-%s.mid" % key)
            with open(path, "wb") as f:
                f.write(data)
            paths[key] = path
        columns = renderers(player)
        tasks, keys = [], []
        for column, argv_for in columns:
            for key, song in paths.items():
                wav = os.path.join(work, "%s-%s-%s.wav" % (column.replace(" ", "_"), *key))
                env = dict(os.environ)
                if column == "pc98play":
                    env.update({"PC98PLAY_MIDI": "wav:" + wav, "PC98PLAY_DISPLAY": "none",
                                "PC98PLAY_CLOCK": "virtual", "PC98PLAY_SOUNDFONT": SOUNDFONT})
                tasks.append((argv_for(song, wav), song, wav, env))
                keys.append((column, key))
        # The plain songs first: each renderer's note starts where its plain
        # note does (its own lead-in), whatever a case does to the attack.
        with multiprocessing.Pool(jobs) as pool:
            plain = [i for i, (_c, key) in enumerate(keys) if key[0] == "plain"]
            starts = {}
            for i, found in zip(plain, pool.map(find_onset, [tasks[i] for i in plain])):
                starts[(keys[i][0], keys[i][1][1])] = found
            measured = pool.map(analyse, [t + (starts[(column, voice_of(key))],)
                                          for t, (column, key) in zip(tasks, keys)])
        results = dict(zip(keys, measured))
    finally:
        shutil.rmtree(work)
    table = []
    for index, (name, _setup, voice, what, expect) in enumerate(CASES):
        row = [name, "%g %s" % (expect, UNITS[what])]
        for column, _argv in columns:
            base = results[(column, ("plain", voice))]
            row.append(effect(what, results[(column, ("case", index))], base))
        table.append(row)
    return [c for c, _ in columns], table


def voice_of(key):
    return key[1] if key[0] == "plain" else CASES[key[1]][2]


def find_onset(task):
    return onset(*render_job(task))


def analyse(task):
    """Renders and measures the note from `start` seconds."""
    left, right = render_job(task[:4])
    return measure(left, right, task[4])


def format_table(columns, table):
    lines = ["| Case | GS module | " + " | ".join(columns) + " |",
             "|---|---:|" + "---:|" * len(columns)]
    for row in table:
        lines.append("| %s | %s | " % (row[0], row[1]) +
                     " | ".join("%.2f" % v for v in row[2:]) + " |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--player", default=os.path.join(ROOT, "build", "pc98play"))
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--update-readme", action="store_true")
    args = parser.parse_args()
    for tool in ("sox",):
        if not shutil.which(tool):
            sys.exit("gs_cases: %s is not installed" % tool)
    if not os.path.exists(SOUNDFONT):
        sys.exit("gs_cases: %s is not installed" % SOUNDFONT)
    columns, table = run(args.player, args.jobs)
    text = format_table(columns, table)
    sys.stdout.write(text)
    if args.update_readme:
        readme_section.write_section(BEGIN, END, text)


if __name__ == "__main__":
    main()
