#!/usr/bin/python3
"""Generates General MIDI songs of the kinds real songs are, for the loudness
bench: each about 40 s, its own instruments, tempo, density, velocities and
channel volumes (a solo flute at mezzo-piano up to a rock band at full
volume), drums where the style has them. Deterministic (fixed seeds).

Run: /usr/bin/python3 bench/make_songs.py DIRECTORY
"""

import os
import random
import sys

import mido

# name, bpm, [(channel, program, volume, velocity, role)], drums velocity or 0
STYLES = [
    ("piano_ballad", 72, [(0, 0, 100, 70, "arpeggio"), (1, 0, 90, 60, "bass")], 0),
    ("rock_band", 132, [(0, 29, 110, 110, "chords"), (1, 33, 115, 110, "bass"),
                        (2, 30, 100, 105, "lead")], 115),
    ("string_orchestra", 84, [(0, 48, 110, 85, "chords"), (1, 42, 100, 80, "bass"),
                              (2, 40, 100, 90, "lead")], 0),
    ("techno", 128, [(0, 81, 100, 110, "arpeggio"), (1, 38, 120, 120, "bass"),
                     (2, 89, 80, 90, "chords")], 127),
    ("solo_flute", 90, [(0, 73, 90, 70, "lead")], 0),
    ("choir", 66, [(0, 52, 110, 90, "chords"), (1, 52, 90, 80, "bass")], 0),
    ("big_band", 160, [(0, 61, 110, 110, "chords"), (1, 32, 110, 100, "bass"),
                       (2, 56, 105, 110, "lead"), (3, 65, 100, 100, "arpeggio")], 100),
    ("jazz_trio", 112, [(0, 0, 95, 80, "chords"), (1, 32, 100, 90, "bass")], 75),
    ("game_chiptune", 150, [(0, 80, 100, 100, "lead"), (1, 81, 90, 100, "arpeggio"),
                            (2, 38, 100, 110, "bass")], 110),
    ("organ_hymn", 80, [(0, 19, 110, 100, "chords"), (1, 19, 100, 100, "bass")], 0),
    ("acoustic_pop", 100, [(0, 25, 100, 90, "arpeggio"), (1, 33, 100, 95, "bass"),
                           (2, 53, 90, 85, "lead")], 95),
    ("ambient_pad", 60, [(0, 88, 90, 70, "chords"), (1, 91, 80, 60, "arpeggio")], 0),
]

PROGRESSION = [(0, True), (8, False), (3, False), (10, False)]
SCALE = [0, 2, 3, 5, 7, 8, 10]
Q = 480


def events_for(role, root, minor, velocity, rng, bar_start):
    third = 3 if minor else 4
    chord = [root, root + third, root + 7]
    out = []
    if role == "chords":
        for beat in (0, 2):
            for p in chord:
                out.append((bar_start + beat * Q, 2 * Q - 30, 60 + p, velocity))
    elif role == "bass":
        for beat in range(4):
            out.append((bar_start + beat * Q, Q - 40, 36 + root + (7 if beat == 2 else 0), velocity))
    elif role == "arpeggio":
        for step in range(8):
            p = chord[step % 3] + (12 if step >= 3 else 0)
            out.append((bar_start + step * Q // 2, Q // 2 - 20, 60 + p, velocity - 10 + rng.randrange(20)))
    elif role == "lead":
        at = 0
        while at < 4 * Q:
            length = rng.choice([Q // 2, Q, Q, 2 * Q])
            p = root + SCALE[rng.randrange(len(SCALE))]
            out.append((bar_start + at, length - 20, 72 + p, velocity - 8 + rng.randrange(16)))
            at += length
    return out


def make(name, bpm, parts, drums, seed):
    rng = random.Random(seed)
    song = mido.MidiFile(type=0, ticks_per_beat=Q)
    track = mido.MidiTrack()
    song.tracks.append(track)
    bars = max(8, round(40 * bpm / 60 / 4))
    timed = [(0, mido.MetaMessage("set_tempo", tempo=round(60_000_000 / bpm)))]
    for channel, program, volume, _, _ in parts:
        timed.append((0, mido.Message("program_change", channel=channel, program=program)))
        timed.append((0, mido.Message("control_change", channel=channel, control=7, value=volume)))
    if drums:
        timed.append((0, mido.Message("control_change", channel=9, control=7, value=100)))
    start = Q
    for bar in range(bars):
        root, minor = PROGRESSION[bar % len(PROGRESSION)]
        bar_start = start + bar * 4 * Q
        for channel, _, _, velocity, role in parts:
            for at, length, note, vel in events_for(role, root, minor, velocity, rng, bar_start):
                vel = max(1, min(127, vel))
                timed.append((at, mido.Message("note_on", channel=channel, note=note, velocity=vel)))
                timed.append((at + length, mido.Message("note_off", channel=channel, note=note)))
        if drums:
            for eighth in range(8):
                at = bar_start + eighth * Q // 2
                hits = [42]
                if eighth % 4 == 0:
                    hits.append(36)
                if eighth % 4 == 2:
                    hits.append(38)
                for n in hits:
                    vel = max(1, min(127, drums - (20 if n == 42 else 0) + rng.randrange(10)))
                    timed.append((at, mido.Message("note_on", channel=9, note=n, velocity=vel)))
                    timed.append((at + 60, mido.Message("note_off", channel=9, note=n)))
    timed.sort(key=lambda e: (e[0], e[1].type != "note_off"))
    now = 0
    for at, message in timed:
        track.append(message.copy(time=at - now))
        now = at
    return song


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "songs"
    os.makedirs(out, exist_ok=True)
    for seed, (name, bpm, parts, drums) in enumerate(STYLES):
        make(name, bpm, parts, drums, seed).save(os.path.join(out, name + ".mid"))


if __name__ == "__main__":
    main()
