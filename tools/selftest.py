#!/usr/bin/python3
"""Checks of the generated data: the committed example songs and malformed
corpus are what the generators make now, and the examples have the features
they are there to show.

Run: /usr/bin/python3 tools/selftest.py
"""

import filecmp
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import mido

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import smf  # noqa: E402
import smfmodel  # noqa: E402

EXAMPLES = os.path.join(ROOT, "examples")
CORPUS = os.path.join(ROOT, "tests", "data", "malformed")
SONGS = ("sunrise.mid", "march.mid", "rain.mid")


def regenerate(script, out_dir):
    subprocess.run(["/usr/bin/python3", os.path.join(HERE, script), out_dir], check=True,
                   stdout=subprocess.DEVNULL)


def running_status_uses(data):
    """Number of channel events in the file written without their status byte."""
    pos, count = 14, 0
    while pos + 8 <= len(data):
        size = struct.unpack(">I", data[pos + 4:pos + 8])[0]
        track, pos, i = data[pos + 8:pos + 8 + size], pos + 8 + size, 0
        while i < len(track):
            while track[i] & 0x80:
                i += 1
            i += 1                                   # delta time
            b = track[i]
            if b == 0xFF:
                i += 2
                n = 0
                while True:
                    n, i = (n << 7) | (track[i] & 0x7F), i + 1
                    if not track[i - 1] & 0x80:
                        break
                i += n
                status = None
            elif b in (0xF0, 0xF7):
                i += 1
                n = 0
                while True:
                    n, i = (n << 7) | (track[i] & 0x7F), i + 1
                    if not track[i - 1] & 0x80:
                        break
                i += n
                status = None
            else:
                if b < 0x80:
                    count += 1
                else:
                    status, i = b, i + 1
                i += 1 if status >> 4 in (0xC, 0xD) else 2
    return count


class Examples(unittest.TestCase):
    def test_committed_files_are_current(self):
        with tempfile.TemporaryDirectory() as d:
            regenerate("make_examples.py", d)
            for name in SONGS:
                self.assertTrue(filecmp.cmp(os.path.join(d, name), os.path.join(EXAMPLES, name), shallow=False),
                                "%s is stale: rerun tools/make_examples.py" % name)

    def test_each_song(self):
        for name in SONGS:
            with self.subTest(name=name):
                path = os.path.join(EXAMPLES, name)
                midi = mido.MidiFile(path)
                self.assertEqual(midi.type, 1)
                self.assertIn(midi.ticks_per_beat, (96, 192, 480))
                self.assertTrue(20 <= midi.length <= 40, midi.length)
                channels = {m.channel for m in midi if m.type == "note_on"}
                self.assertGreaterEqual(len(channels), 4)
                self.assertIn(9, channels)
                with open(path, "rb") as f:
                    data = f.read()
                self.assertGreater(running_status_uses(data), 50)
                self.assertEqual(smfmodel.outcome(data), "")
                for tempo in (m.tempo for m in midi if m.type == "set_tempo"):
                    self.assertEqual(60_000_000 % tempo, 0)

    def test_features_across_the_songs(self):
        seen = set()
        for name in SONGS:
            midi = mido.MidiFile(os.path.join(EXAMPLES, name))
            programs = set()
            for track in midi.tracks:
                tick = 0
                for m in track:
                    tick += m.time
                    if m.type == "set_tempo" and tick > 0:
                        seen.add("tempo change mid-song")
                    elif m.type == "program_change":
                        programs.add(m.program)
                        if tick > 0:
                            seen.add("program change mid-song")
                    elif m.type == "control_change" and m.control in (7, 11):
                        seen.add("controller %d" % m.control)
                    elif m.type == "pitchwheel" and m.pitch != 0:
                        seen.add("pitch bend")
            self.assertGreaterEqual(len(programs), 4, name)
        self.assertEqual(seen, {"tempo change mid-song", "program change mid-song", "controller 7",
                                "controller 11", "pitch bend"})


class Corpus(unittest.TestCase):
    def expected(self):
        with open(os.path.join(CORPUS, "expected.tsv")) as f:
            rows = [line.rstrip("\n").split("\t") for line in f]
        self.assertTrue(all(len(r) == 2 for r in rows))
        return dict(rows)

    def test_committed_files_are_current(self):
        with tempfile.TemporaryDirectory() as d:
            regenerate("make_malformed.py", d)
            made = sorted(os.listdir(d))
            self.assertEqual(made, sorted(os.listdir(CORPUS)))
            for name in made:
                self.assertTrue(filecmp.cmp(os.path.join(d, name), os.path.join(CORPUS, name), shallow=False),
                                "%s is stale: rerun tools/make_malformed.py" % name)

    def test_one_line_per_file(self):
        files = sorted(n for n in os.listdir(CORPUS) if n.endswith(".mid"))
        self.assertEqual(sorted(self.expected()), files)

    def test_messages_agree_with_the_model(self):
        for name, message in self.expected().items():
            with self.subTest(name=name):
                with open(os.path.join(CORPUS, name), "rb") as f:
                    self.assertEqual(smfmodel.outcome(f.read()), message)

    def test_required_cases_present(self):
        messages = set(self.expected().values())
        for m in ("ERROR: NAME: Not a standard MIDI file", "ERROR: NAME: Unexpected EOF",
                  "ERROR: NAME: Can't play format 2", "ERROR: NAME: Can't handle SMPTE time code",
                  "ERROR: NAME: Can't handle division 0", "ERROR: NAME: Too many tracks",
                  "ERROR: Unexpected data end at position 5 track 0",
                  "ERROR: Illegal event at position 2 track 0", ""):
            self.assertIn(m, messages)
        self.assertTrue(any(m.endswith(("track 1", "track 2")) for m in messages))


class Model(unittest.TestCase):
    """Small hand-worked cases for the model the corpus is checked against."""

    def outcome(self, *tracks, division=96):
        return smfmodel.outcome(smf.header(1, len(tracks), division)
                                + b"".join(smf.chunk(b"MTrk", t) for t in tracks))

    def test_track_positions(self):
        self.assertEqual(self.outcome(b"\x00\x90\x3C\x40"), "ERROR: Unexpected data end at position 5 track 0")
        self.assertEqual(self.outcome(b"\x00\xF4"), "ERROR: Illegal event at position 2 track 0")
        self.assertEqual(self.outcome(b"\x00\xFF\x2F\x00", b"\x00\x3C\x40"),
                         "ERROR: Illegal event at position 1 track 1")

    def test_end_of_track_stops_reading(self):
        self.assertEqual(self.outcome(b"\x00\xFF\x2F\x00\xF4\xF4"), "")

    def test_later_track_error_waits_for_its_time(self):
        # Track 1 breaks at tick 0, track 0 only later: track 1's error is the one shown.
        self.assertEqual(self.outcome(b"\x60\xF4", b"\x00\xF5"), "ERROR: Illegal event at position 2 track 1")

    def test_no_block_limit(self):
        big = b"\x00\xFF\x01" + smf.vlq(smfmodel.BLOCK_BYTES - 9) + b"x" * (smfmodel.BLOCK_BYTES - 9) \
            + b"\x00\xFF\x2F\x00"
        self.assertEqual(len(big), smfmodel.BLOCK_BYTES + 1)
        eot = b"\x00\xFF\x2F\x00"
        self.assertEqual(self.outcome(*([eot] * 31 + [big])), "")            # 33 blocks
        self.assertEqual(self.outcome(*([big] * 21)), "")                     # 42 blocks
        self.assertEqual(self.outcome(*([big] * 21 + [eot])), "")              # 43 blocks
        self.assertEqual(self.outcome(*([eot] * 40)), "")                     # 40 tracks


if __name__ == "__main__":
    unittest.main()
