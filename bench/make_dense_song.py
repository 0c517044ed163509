#!/usr/bin/python3
"""Generates the timing benchmark's song: about 60 s, format 1, division 480,
10 tracks and some 3,000 notes (chords, 16th and 32nd runs, drums,
controllers, pitch bends, program changes, two system exclusives), with
tempo changes between exact whole beats per minute.

Run: /usr/bin/python3 bench/make_dense_song.py [OUTPUT]   (default bench/dense.mid)
The output is deterministic (fixed random seed).
"""

import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))
import smf  # noqa: E402

Q = 480
BAR = 4 * Q
DRUMS = 9

# (bars, beats per minute); every tempo divides 60,000,000 exactly.
SECTIONS = [(8, 120), (8, 150), (4, 100), (8, 125), (2, 80)]

# One chord per bar (root pitch class, minor?), cycling through the song.
PROGRESSION = [(0, True), (8, False), (3, False), (10, False),
               (5, True), (7, False), (0, True), (7, False)]
MINOR_SCALE = [0, 2, 3, 5, 7, 8, 10]


def tempo_map(cond):
    tick = 0
    for bars, bpm in SECTIONS:
        assert 60_000_000 % bpm == 0
        cond.tempo(tick, 60_000_000 // bpm)
        tick += bars * BAR
    return tick


def chord(bar):
    root, minor = PROGRESSION[bar % len(PROGRESSION)]
    return root, [0, 3 if minor else 4, 7, 10 if minor else 11]


def make():
    rng = random.Random(4096)
    cond = smf.Track("Dense benchmark")
    cond.time_signature(0, 4, 2)
    end = tempo_map(cond)
    bars = end // BAR
    # GS reverb macro at the start, GM master volume in the middle.
    cond.sysex(0, bytes([0x41, 0x10, 0x42, 0x12, 0x40, 0x01, 0x30, 0x04, 0x0B, 0xF7]))
    cond.sysex(16 * BAR, bytes([0x7F, 0x7F, 0x04, 0x01, 0x00, 0x64, 0xF7]))
    cond.text(20 * BAR, "coda")

    tracks = [cond]

    # Piano: a four-note chord on every beat, accents on 1 and the off-beats of 4.
    piano = smf.Track("Piano chords")
    piano.program(0, 0, 0)
    piano.cc(0, 0, 7, 100)
    for bar in range(bars):
        root, tones = chord(bar)
        for beat in range(4):
            t = bar * BAR + beat * Q
            for off in tones:
                piano.note(t, 0, 48 + (root + off) % 12 + (12 if off >= 7 else 0),
                           80 if beat == 0 else 64, Q - 40)
        piano.note(bar * BAR + 3 * Q + Q // 2, 0, 60 + root, 70, Q // 2 - 20)
    tracks.append(piano)

    # Runs: sixteenth notes up and down the scale.
    runs = smf.Track("Sixteenth runs")
    runs.program(0, 1, 11)
    runs.cc(0, 1, 7, 90)
    step = 0
    for bar in range(bars):
        root, _ = chord(bar)
        for i in range(16):
            degree = i if i < 8 else 16 - i
            note = 72 + root + MINOR_SCALE[degree % 7] + 12 * (degree // 7)
            runs.note(bar * BAR + i * Q // 4, 1, note, 60 + (i % 4 == 0) * 20, Q // 4 - 10)
            step += 1
    tracks.append(runs)

    # Bass: eighths with real note-off messages (no running status across them).
    bass = smf.Track("Bass")
    bass.program(0, 2, 33)
    bass.cc(0, 2, 7, 110)
    for bar in range(bars):
        root, tones = chord(bar)
        for e in range(8):
            note = 36 + root + (tones[2] if e % 4 == 3 else 0) + (12 if e == 6 else 0)
            bass.note(bar * BAR + e * Q // 2, 2, note, 96 - (e % 2) * 16, Q // 2 - 30, real_off=True)
    tracks.append(bass)

    # Pad: a chord per bar, expression moved every sixteenth, volume per section.
    pad = smf.Track("Pad and expression")
    pad.program(0, 3, 49)
    tick = 0
    for bars_in, bpm in SECTIONS:
        pad.cc(tick, 3, 7, 60 + bpm // 5)
        tick += bars_in * BAR
    for bar in range(bars):
        root, tones = chord(bar)
        for off in tones[:3]:
            pad.note(bar * BAR, 3, 60 + (root + off) % 12, 56, BAR - 20)
        for i in range(16):
            pad.cc(bar * BAR + i * Q // 4, 3, 11, 64 + abs(8 - i) * 6)
    tracks.append(pad)

    # Lead: an eighth-note line with pitch-bend scoops, modulation and pressure.
    lead = smf.Track("Lead and bends")
    lead.program(0, 4, 81)
    lead.cc(0, 4, 7, 96)
    degree = 7
    for bar in range(bars):
        root, _ = chord(bar)
        for e in range(8):
            t = bar * BAR + e * Q // 2
            degree = max(0, min(14, degree + rng.choice((-2, -1, -1, 1, 1, 2))))
            note = 67 + root % 5 + MINOR_SCALE[degree % 7] + 12 * (degree // 7) - 12
            if e == 0:
                lead.bend(t, 4, -3000)
                for k in range(1, 9):
                    lead.bend(t + k * Q // 16, 4, -3000 + k * 375)
                lead.cc(t, 4, 1, (bar * 9) % 128)
            lead.note(t, 4, note, 90 - (e % 2) * 14, Q // 2 - 15)
            if e % 4 == 2:
                lead.pressure(t + Q // 4, 4, 40 + e * 5)
    tracks.append(lead)

    # Drums: sixteenth hi-hats, kick and snare, a crash and a fill per section.
    drums = smf.Track("Drums")
    drums.cc(0, DRUMS, 7, 110)
    section_starts = set()
    tick = 0
    for bars_in, _ in SECTIONS:
        section_starts.add(tick // BAR)
        tick += bars_in * BAR
    for bar in range(bars):
        b = bar * BAR
        fill = (bar + 1) in section_starts
        for i in range(16):
            t = b + i * Q // 4
            if fill and i >= 8:
                drums.note(t, DRUMS, 38 if i % 2 == 0 else 45 + (i % 4), 70 + i * 3, Q // 8)
            else:
                drums.note(t, DRUMS, 42 if i % 8 != 6 else 46, 50 + (i % 4 == 0) * 25, Q // 8)
        drums.note(b, DRUMS, 36, 110, Q // 8)
        drums.note(b + 2 * Q + Q // 2, DRUMS, 36, 90, Q // 8)
        if not fill:
            drums.note(b + Q, DRUMS, 38, 100, Q // 8)
            drums.note(b + 3 * Q, DRUMS, 38, 104, Q // 8)
        if bar in section_starts:
            drums.note(b, DRUMS, 49, 115, Q)
    tracks.append(drums)

    # Arpeggio: thirty-second notes over the chord, in the faster sections.
    arp = smf.Track("Thirty-second arpeggio")
    arp.program(0, 5, 80)
    arp.cc(0, 5, 7, 70)
    arp.cc(0, 5, 10, 100)
    for bar in range(bars):
        if bar // 4 % 2 == 1 and bar < bars - 2:
            continue    # rests now and then, so the density varies
        root, tones = chord(bar)
        for i in range(32):
            note = 72 + root + tones[i % 4] + 12 * ((i // 4) % 2)
            arp.note(bar * BAR + i * Q // 8, 5, note, 50 + (i % 8 == 0) * 20, Q // 8 - 8)
    tracks.append(arp)

    # Plucks: a program change every bar, off-beat notes, pan moves.
    plucks = smf.Track("Plucks and program changes")
    programs = [24, 25, 46, 105, 107, 12]
    for bar in range(bars):
        b = bar * BAR
        plucks.program(b, 6, programs[bar % len(programs)])
        plucks.cc(b, 6, 10, (bar * 17) % 128)
        root, tones = chord(bar)
        for beat in range(4):
            plucks.note(b + beat * Q + Q // 2, 6, 60 + root + tones[beat % 3 + 1], 72, Q // 3)
    tracks.append(plucks)

    # Counter line: dotted rhythms a tenth above the bass, on its own channel.
    counter = smf.Track("Counter line")
    counter.program(0, 7, 71)
    counter.cc(0, 7, 7, 84)
    for bar in range(bars):
        root, tones = chord(bar)
        for pos, length, off in ((0, 3 * Q // 4, 1), (3 * Q // 4, Q // 4, 2), (Q, Q, 0),
                                 (2 * Q, 3 * Q // 4, 2), (2 * Q + 3 * Q // 4, Q // 4, 1), (3 * Q, Q, 3)):
            counter.note(bar * BAR + pos, 7, 60 + root + tones[off] - 12 * (tones[off] > 7),
                         76, length - 20)
    tracks.append(counter)

    return smf.song_bytes(tracks, Q, end_tick=end)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "dense.mid")
    data = make()
    with open(out, "wb") as f:
        f.write(data)
    print("%s: %d bytes" % (out, len(data)))


if __name__ == "__main__":
    main()
