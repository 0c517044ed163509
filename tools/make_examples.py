#!/usr/bin/python3
"""Writes the example songs examples/sunrise.mid, examples/march.mid and
examples/rain.mid: short original pieces for trying the player out.

Run from anywhere: /usr/bin/python3 tools/make_examples.py [OUTPUT_DIR]
The output is deterministic, so the committed files can be regenerated.
"""

import math
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import smf  # noqa: E402

Q = 480          # ticks per quarter note
BAR = 4 * Q      # every song is in 4/4
DRUMS = 9        # MIDI channel 10


def bpm_tempo(bpm):
    """Microseconds per quarter for a tempo that the player keeps exactly."""
    assert 60_000_000 % bpm == 0, bpm
    return 60_000_000 // bpm


def play(track, ch, start, text, vel, gate=0.92, accents=None):
    """Lays a melody from smf.phrase text at start; returns the tick after it."""
    t = start
    for i, (note, beats) in enumerate(smf.phrase(text)):
        length = int(round(beats * Q))
        if note is not None:
            v = vel
            if accents:
                v = max(1, min(127, vel + accents[i % len(accents)]))
            track.note(t, ch, note, v, max(1, int(length * gate)))
        t += length
    return t


def near(pitch_class, low):
    """The lowest MIDI note of the given pitch class at or above low."""
    return low + (pitch_class - low) % 12


def chord_tones(root, quality):
    """Semitone offsets of a chord above its root."""
    return {
        "maj": [0, 4, 7], "min": [0, 3, 7], "7": [0, 4, 7, 10],
        "m7": [0, 3, 7, 10], "maj7": [0, 4, 7, 11], "sus": [0, 5, 7],
    }[quality]


def parse_chords(text):
    """'C:maj:4 A:min:4' -> [(root pitch class, quality, beats), ...]."""
    out = []
    for item in text.split():
        root, quality, beats = item.split(":")
        pitch_class = smf.note_number(root + "0") % 12
        out.append((pitch_class, quality, float(beats)))
    return out


def mix(track, ch, program, volume, pan, expression=127, reverb=None):
    """Channel set-up at tick 0: program, volume (CC7), pan, expression (CC11)."""
    track.program(0, ch, program)
    track.cc(0, ch, 7, volume)
    track.cc(0, ch, 10, pan)
    track.cc(0, ch, 11, expression)
    if reverb is not None:
        track.cc(0, ch, 91, reverb)


# --------------------------------------------------------------------------
# Sunrise: a calm C major piece; flute melody, later clarinet, over piano
# arpeggios, a string pad that swells in, cello and brushed percussion.
# --------------------------------------------------------------------------
def sunrise():
    cond = smf.Track("Sunrise")
    cond.time_signature(0, 4, 2)
    cond.key_signature(0, 0)
    cond.tempo(0, bpm_tempo(75))
    cond.tempo(6 * BAR, bpm_tempo(80))      # the second phrase moves on a little

    chords = parse_chords(
        "C:maj:4 A:min:4 F:maj:4 G:maj:4 C:maj:4 D:m7:2 G:7:2 "
        "F:maj:4 G:maj:4 A:min:2 F:maj:2 G:sus:2 G:7:2 C:maj:4")

    # Piano: rising and falling arpeggios, sustain pedal held through each chord.
    piano = smf.Track("Piano")
    mix(piano, 0, 0, 96, 50, reverb=60)
    t = 0
    for root, quality, beats in chords:
        tones = chord_tones(root, quality)
        base = 48 + root if root <= 4 else 36 + root
        third = tones[1]
        pattern = [0, 7, 12, 12 + third, 19, 12 + third, 12, 7]
        end = t + int(beats * Q)
        piano.cc(t, 0, 64, 127)
        if t == 10 * BAR:
            # Closing bar: one slowly rolled chord instead of the arpeggio.
            for i, off in enumerate(pattern[:5]):
                piano.note(t + i * 60, 0, base + off, 60, 4 * Q - i * 60 - 10)
            piano.cc(end, 0, 64, 0)
        else:
            for i in range(int(beats * 2)):
                vel = 62 + (6 if i == 0 else 0) - (i % 2) * 6
                piano.note(t + i * Q // 2, 0, base + pattern[i % 8], vel, Q // 2)
            piano.cc(end - 10, 0, 64, 0)
        t = end

    # Flute for the first phrase, clarinet (program change) for the second.
    lead = smf.Track("Flute / Clarinet")
    mix(lead, 1, 73, 104, 70, reverb=70)
    t = 0
    t = play(lead, 1, t, "G4:1 C5:1 E5:1.5 D5:0.5  C5:1 A4:1 E5:2  "
                         "F5:1 E5:0.5 D5:0.5 C5:1 A4:1  B4:1.5 C5:0.5 D5:2  "
                         "E5:1 G5:1 C6:1.5 B5:0.5  A5:1 F5:1 G5:1 D5:1", 88,
             accents=[6, 0, 3, 0])
    lead.program(6 * BAR, 1, 71)
    t = play(lead, 1, t, "A4:1 C5:1 F5:1.5 E5:0.5  D5:1 B4:1 G4:2  "
                         "C5:1 E5:1 A5:1 F5:1  G5:1.5 F5:0.5 E5:1 D5:1", 84,
             accents=[6, 0, 3, 0])
    # Last note held with a gentle vibrato made of pitch bends.
    final = 10 * BAR
    lead.note(final, 1, smf.note_number("C5"), 80, 4 * Q - 20)
    for k in range(1, 28):
        lead.bend(final + Q + k * 40, 1, int(160 * math.sin(2 * math.pi * k / 8)))
    lead.bend(final + 4 * Q, 1, 0)

    # Strings: sustained chords; expression swells in over the first two bars.
    strings = smf.Track("Strings")
    mix(strings, 2, 48, 80, 84, expression=30, reverb=80)
    for k in range(16):
        strings.cc(k * Q // 2, 2, 11, 30 + k * 6)
    t = 0
    for root, quality, beats in chords:
        length = int(beats * Q)
        for off in chord_tones(root, quality)[:3]:
            strings.note(t, 2, near(root + off, 64), 60, length - 8)
        t += length
    for k in range(8):
        strings.cc(10 * BAR + Q + k * Q // 2, 2, 11, 126 - k * 10)

    # Cello: chord roots.
    cello = smf.Track("Cello")
    mix(cello, 3, 42, 90, 40, reverb=60)
    t = 0
    for root, quality, beats in chords:
        length = int(beats * Q)
        cello.note(t, 3, near(root, 43), 76, length - 12)
        t += length

    # Percussion from bar 3: ride, side stick and soft kick.
    drums = smf.Track("Percussion")
    drums.cc(0, DRUMS, 7, 78)
    drums.cc(0, DRUMS, 91, 50)
    for bar in range(2, 10):
        b = bar * BAR
        for beat in range(4):
            drums.note(b + beat * Q, DRUMS, 51, 44 + (8 if beat == 0 else 0), Q // 4)
        drums.note(b + Q, DRUMS, 37, 50, Q // 4)
        drums.note(b + 3 * Q, DRUMS, 37, 54, Q // 4)
        drums.note(b, DRUMS, 36, 60, Q // 4)
        drums.note(b + 2 * Q + Q // 2, DRUMS, 36, 46, Q // 4)
    drums.note(10 * BAR, DRUMS, 52, 62, Q)      # Chinese cymbal to close softly
    drums.note(10 * BAR, DRUMS, 36, 60, Q // 4)

    tracks = [cond, piano, lead, strings, cello, drums]
    return smf.song_bytes(tracks, Q, end_tick=11 * BAR + Q)


# --------------------------------------------------------------------------
# March: a brisk F major march with a drum-roll pickup; trumpet tune, horn
# (later trombone) harmony, tuba oom-pah, piccolo and glockenspiel, and a
# trombone slide into the final chord.
# --------------------------------------------------------------------------
def march():
    cond = smf.Track("March")
    cond.time_signature(0, 4, 2)
    cond.key_signature(0, -1)
    cond.tempo(0, bpm_tempo(120))
    cond.tempo(9 * BAR, bpm_tempo(128))     # second strain pushes ahead

    intro = BAR  # bar 0 is the snare pickup
    chords = parse_chords(
        "F:maj:4 C:maj:4 F:maj:4 Bb:maj:2 C:maj:2 F:maj:4 D:min:4 G:min:2 C:maj:2 F:maj:4 "
        "Bb:maj:4 F:maj:4 C:maj:4 F:maj:4 Bb:maj:4 F:maj:4 G:min:2 C:7:2 F:maj:4")

    trumpet = smf.Track("Trumpet")
    mix(trumpet, 0, 56, 108, 64, reverb=40)
    strain1 = ("C5:0.75 C5:0.25 F5:1 A5:1 F5:1  G5:0.75 F5:0.25 E5:1 C5:2  "
               "A4:0.75 Bb4:0.25 C5:1 F5:1 A5:1  D5:1 F5:1 E5:1 G5:1  "
               "A5:1.5 G5:0.5 F5:1 C5:1  D5:0.75 E5:0.25 F5:1 A5:2  "
               "G5:1 Bb5:1 A5:0.5 G5:0.5 E5:1  F5:2 r:1 C5:0.5 C5:0.5")
    strain2 = ("D5:1 F5:1 Bb5:1.5 A5:0.5  A5:1 G5:0.5 F5:0.5 C5:2  "
               "E5:0.75 F5:0.25 G5:1 C6:1 Bb5:1  A5:2 F5:1 C5:1  "
               "Bb4:0.75 C5:0.25 D5:1 F5:1 Bb5:1  A5:1.5 G5:0.5 F5:1 A5:1  "
               "G5:1 Bb5:1 E5:1 G5:1  F5:3 r:1")
    t = play(trumpet, 0, intro, strain1, 96, gate=0.8, accents=[10, 0, 4, 0])
    play(trumpet, 0, t, strain2, 100, gate=0.8, accents=[10, 0, 4, 0])
    trumpet.note(17 * BAR, 0, smf.note_number("F5"), 112, 2 * Q)

    # Glockenspiel doubles the last four bars of the tune an octave up.
    glock = smf.Track("Glockenspiel")
    mix(glock, 4, 9, 70, 90, reverb=60)
    tune2 = smf.phrase(strain2)
    t = 9 * BAR
    for note, beats in tune2:
        if note is not None and t >= 13 * BAR:
            glock.note(t, 4, note + 12, 80, int(beats * Q * 0.7))
        t += int(beats * Q)

    # Horn harmony (third and fifth as half notes); trombone from bar 9.
    horns = smf.Track("Horn / Trombone")
    mix(horns, 1, 60, 92, 44, reverb=50)
    horns.program(9 * BAR, 1, 57)
    t = intro
    for bar_i, (root, quality, beats) in enumerate(chords):
        tones = chord_tones(root, quality)
        octave = 48 if t >= 9 * BAR else 60
        for half in range(int(beats // 2)):
            start = t + half * 2 * Q
            if start == 16 * BAR + 2 * Q:
                continue            # the slide below takes this half bar
            for off in tones[1:3]:
                horns.note(start, 1, octave + (root + off) % 12, 78, 2 * Q - 40)
        t += int(beats * Q)
    # Slide up into the last chord: bend from two semitones below to centre.
    slide = 16 * BAR + 2 * Q
    horns.bend(slide - 10, 1, -8192)
    horns.note(slide, 1, smf.note_number("A3"), 90, 2 * Q)
    for k in range(1, 17):
        horns.bend(slide + k * Q // 8, 1, -8192 + k * 512)
    horns.note(17 * BAR, 1, smf.note_number("A3"), 100, 2 * Q)
    horns.note(17 * BAR, 1, smf.note_number("C4"), 100, 2 * Q)

    # Tuba: root on 1 and fifth on 3, with a walk at the end of each strain.
    tuba = smf.Track("Tuba")
    mix(tuba, 2, 58, 100, 60, reverb=30)
    t = intro
    for root, quality, beats in chords:
        low = near(root, 31)
        for half in range(int(beats // 2)):
            pitch = low if half == 0 else low + 7 if low + 7 < 48 else low - 5
            tuba.note(t + half * 2 * Q, 2, pitch, 96, Q - 60)
        t += int(beats * Q)
    tuba.note(17 * BAR, 2, smf.note_number("F1"), 110, 2 * Q)

    # Piccolo: running eighths through the chord tones in the second strain.
    piccolo = smf.Track("Piccolo")
    mix(piccolo, 3, 72, 76, 100, reverb=50)
    t = 9 * BAR
    for root, quality, beats in chords[10:]:
        tones = chord_tones(root, quality)[:3]
        seq = [tones[0], tones[1], tones[2], 12, tones[2], tones[1]]
        for i in range(int(beats * 2)):
            if t >= 16 * BAR:
                break
            piccolo.note(t, 3, near(root, 72) + seq[i % len(seq)], 64 + (8 if i % 2 == 0 else 0),
                         Q // 2 - 30)
            t += Q // 2
    piccolo.note(17 * BAR, 3, smf.note_number("F6"), 90, 2 * Q)

    # Drums: a snare roll that grows (expression CC11) as the pickup, then
    # the march pattern, crashes at the start of each strain.
    drums = smf.Track("Drums")
    drums.cc(0, DRUMS, 7, 100)
    for k in range(16):
        drums.cc(k * Q // 4, DRUMS, 11, 50 + k * 5)
        drums.note(k * Q // 4, DRUMS, 38, 50 + k * 4, Q // 8)
    drums.cc(BAR, DRUMS, 11, 127)
    for bar in range(1, 17):
        b = bar * BAR
        if bar in (1, 9):
            drums.note(b, DRUMS, 49, 104, Q)
        drums.note(b, DRUMS, 36, 96, Q // 4)
        drums.note(b + 2 * Q, DRUMS, 36, 84, Q // 4)
        for pos, vel in ((0, 90), (Q, 70), (Q + Q * 3 // 4, 60), (2 * Q, 86), (3 * Q, 72),
                         (3 * Q + Q // 2, 64)):
            if bar < 16 or pos < 2 * Q:
                drums.note(b + pos, DRUMS, 38, vel, Q // 8)
        if bar == 16:
            for k in range(8):
                drums.note(b + 2 * Q + k * Q // 4, DRUMS, 38, 60 + k * 6, Q // 8)
    drums.note(17 * BAR, DRUMS, 49, 120, 2 * Q)
    drums.note(17 * BAR, DRUMS, 36, 120, Q // 4)
    drums.note(17 * BAR, DRUMS, 57, 100, 2 * Q)

    tracks = [cond, trumpet, horns, tuba, piccolo, glock, drums]
    return smf.song_bytes(tracks, Q, end_tick=17 * BAR + 3 * Q)


# --------------------------------------------------------------------------
# Rain: a slow-groove D minor piece; electric piano chords, fretless bass
# with slides, vibraphone tune (music box later), warm pad and falling
# celesta drops; the tempo relaxes over the last two bars.
# --------------------------------------------------------------------------
def rain():
    cond = smf.Track("Rain")
    cond.time_signature(0, 4, 2)
    cond.key_signature(0, -1, minor=True)
    cond.tempo(0, bpm_tempo(96))
    cond.tempo(10 * BAR, bpm_tempo(80))
    cond.tempo(11 * BAR, bpm_tempo(75))

    chords = parse_chords(
        "D:m7:4 Bb:maj7:4 G:m7:4 A:7:4 D:m7:4 Bb:maj7:4 C:maj:4 A:7:4 "
        "F:maj7:4 G:m7:4 A:7:4 D:min:4")

    epiano = smf.Track("Electric piano")
    mix(epiano, 0, 4, 88, 54, reverb=70)
    t = 0
    for i, (root, quality, beats) in enumerate(chords):
        voicing = [near(root + off, 56) for off in chord_tones(root, quality)]
        if i == len(chords) - 1:
            for n in voicing:
                epiano.note(t, 0, n, 64, 4 * Q - 20)
        else:
            for n in voicing:
                epiano.note(t, 0, n, 66, Q + Q // 2 - 20)
                epiano.note(t + Q + Q // 2, 0, n, 56, Q // 2 - 20)
                epiano.note(t + 2 * Q + Q // 2, 0, n, 60, Q + Q // 2 - 20)
        t += int(beats * Q)

    # Fretless bass: root, fifth and a passing note; slides up into each bar.
    bass = smf.Track("Fretless bass")
    mix(bass, 1, 35, 104, 64, reverb=30)
    t = 0
    for i, (root, quality, beats) in enumerate(chords):
        low = near(root, 34)
        if i > 0:
            bass.bend(t, 1, -4096)
            for k in range(1, 5):
                bass.bend(t + k * 24, 1, -4096 + k * 1024)
        if i == len(chords) - 1:
            bass.note(t, 1, low, 96, 4 * Q - 20)
        else:
            bass.note(t, 1, low, 98, Q + Q // 2 - 20)
            bass.note(t + Q + Q // 2, 1, low + 7, 80, Q - 20)
            bass.note(t + 2 * Q + Q // 2, 1, low + 12, 84, Q // 2 - 10)
            bass.note(t + 3 * Q, 1, low + (11 if quality in ("maj", "maj7") else 10), 78, Q - 20)
        t += int(beats * Q)

    # Vibraphone tune, then the same voice turns into a music box.
    lead = smf.Track("Vibraphone / Music box")
    mix(lead, 2, 11, 100, 76, reverb=90)
    t = play(lead, 2, 0, "A4:1.5 C5:0.5 D5:1 F5:1  E5:1.5 D5:0.5 A4:2  "
                         "Bb4:1 D5:1 F5:1 E5:0.5 D5:0.5  C#5:1.5 E5:0.5 A4:2  "
                         "F5:1 E5:0.5 F5:0.5 A5:2  G5:1 F5:1 D5:1 A4:1  "
                         "G4:1 C5:1 E5:1.5 D5:0.5  C#5:2 E5:1 G5:1", 84, gate=0.95,
             accents=[6, 0, 2, 0])
    lead.program(8 * BAR, 2, 10)
    play(lead, 2, t, "A5:1.5 G5:0.5 F5:1 E5:1  D5:1.5 F5:0.5 Bb5:2  "
                     "A5:1 G5:1 E5:1 C#5:1  D5:4", 80, gate=0.95)

    # Warm pad; its expression (CC11) breathes with each pair of bars.
    pad = smf.Track("Pad")
    mix(pad, 3, 89, 70, 30, expression=60, reverb=100)
    t = 0
    for i, (root, quality, beats) in enumerate(chords):
        length = int(beats * Q)
        for off in chord_tones(root, quality)[:3]:
            pad.note(t, 3, near(root + off, 53), 54, length - 5)
        for k in range(8):
            phase = (i % 2) * 8 + k
            pad.cc(t + k * Q // 2, 3, 11, 60 + (phase if phase < 8 else 16 - phase) * 6)
        t += length

    # Celesta drops: sparse notes of D minor pentatonic, fixed seed.
    drops = smf.Track("Drops")
    mix(drops, 4, 8, 64, 110, reverb=110)
    rng = random.Random(1998)
    scale = [62, 65, 67, 69, 72]
    for step in range(11 * 16):
        if rng.random() < 0.22:
            note = rng.choice(scale) + 12 * rng.choice((1, 2))
            drops.note(step * Q // 4, 4, note, rng.randint(34, 62), Q // 4 - 8)
    drops.program(9 * BAR, 4, 14)      # tubular bells for the last drops
    drops.note(11 * BAR, 4, 74, 50, 3 * Q)

    drums = smf.Track("Drums")
    drums.cc(0, DRUMS, 7, 84)
    drums.cc(0, DRUMS, 91, 40)
    for bar in range(11):
        b = bar * BAR
        for e in range(8):
            drums.note(b + e * Q // 2, DRUMS, 42 if e != 7 else 46,
                       40 + (10 if e % 2 == 0 else 0) + (6 if e == 0 else 0), Q // 4)
        if bar >= 2:
            drums.note(b, DRUMS, 36, 72, Q // 4)
            drums.note(b + 2 * Q + Q // 2, DRUMS, 36, 60, Q // 4)
            drums.note(b + Q, DRUMS, 37, 58, Q // 4)
            drums.note(b + 3 * Q, DRUMS, 37, 62, Q // 4)
    drums.note(11 * BAR, DRUMS, 51, 54, 2 * Q)
    drums.note(11 * BAR, DRUMS, 36, 60, Q // 4)

    tracks = [cond, epiano, bass, lead, pad, drops, drums]
    return smf.song_bytes(tracks, Q, end_tick=12 * BAR)


SONGS = {"sunrise.mid": sunrise, "march.mid": march, "rain.mid": rain}


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "examples")
    os.makedirs(out_dir, exist_ok=True)
    for name, make in SONGS.items():
        data = make()
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
        print("%s: %d bytes" % (os.path.join(out_dir, name), len(data)))


if __name__ == "__main__":
    main()
