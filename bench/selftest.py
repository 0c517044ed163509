#!/usr/bin/python3
"""Checks of the benchmarks' own logic (no timing is measured here): the
expected byte stream against mido's independent parse, the capture analysis
on synthetic captures, the shape of the dense song, the size of the big song
against the player's track blocks, the peak-memory and first-byte
measurements on stand-in programs.

Run: /usr/bin/python3 bench/selftest.py
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import mido

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, HERE)
import smf  # noqa: E402
import smfmodel  # noqa: E402
import make_dense_song  # noqa: E402
import timing  # noqa: E402
import make_big_song  # noqa: E402
import throughput  # noqa: E402
import startup  # noqa: E402
import render  # noqa: E402
import live_sound  # noqa: E402

DENSE = make_dense_song.make()


def mido_stream(data):
    """The output stream built from mido's parse: merged tracks, exact tempos,
    running status on output; [(seconds, bytes as sent)]."""
    with tempfile.NamedTemporaryFile(suffix=".mid") as f:
        f.write(data)
        f.flush()
        midi = mido.MidiFile(f.name)
    tempo = 500000
    seconds = 0.0
    last = 0xF7
    out = []
    for msg in mido.merge_tracks(midi.tracks):
        seconds += msg.time * tempo / (1e6 * midi.ticks_per_beat)
        if msg.type == "set_tempo":
            tempo = msg.tempo
            continue
        if msg.is_meta:
            continue
        raw = bytes(msg.bytes())
        if raw[0] == 0xF0:
            sent = raw
        else:
            sent = raw[1:] if raw[0] == last else raw
        last = raw[0]
        out.append((seconds, sent))
    return out


def synthetic_capture(data, extra_us, start_us=1234):
    """A capture as a perfect player would write it, each event sent
    extra_us(i) microseconds late; also returns the lateness it should show."""
    _division, events = smfmodel.expected_stream(data)
    lines = [(start_us + k, b) for k, b in enumerate(smfmodel.RESET_BYTES)]
    clock = lines[-1][0]
    late = []
    for i, (ideal, sent) in enumerate(events):
        t = max(clock, start_us + round(ideal * 1e6) + extra_us(i))
        late.append(t - start_us - ideal * 1e6)
        for b in sent:
            lines.append((t, b))
            t += 1
        clock = t
    for b in smfmodel.RESET_BYTES:
        lines.append((clock, b))
        clock += 3
    return lines, late


class ExpectedStream(unittest.TestCase):
    def check_against_mido(self, data):
        _division, ours = smfmodel.expected_stream(data)
        theirs = mido_stream(data)
        self.assertEqual([s for _t, s in ours], [s for _t, s in theirs])
        for (a, _), (b, _) in zip(ours, theirs):
            self.assertAlmostEqual(a, b, delta=1e-9)

    def test_dense_song_matches_mido(self):
        self.check_against_mido(DENSE)

    def test_examples_match_mido(self):
        for name in ("sunrise.mid", "march.mid", "rain.mid"):
            with self.subTest(name=name):
                with open(os.path.join(ROOT, "examples", name), "rb") as f:
                    self.check_against_mido(f.read())

    def test_running_status_and_order(self):
        t0 = smf.Track()
        t0.tempo(0, 600000)                     # 100 BPM from tick 0
        t0.note_on(0, 0, 60, 64)
        t0.note_on(96, 0, 60, 0)                # same status: left out
        t0.sysex(96, b"\x7E\x7F\x09\x01\xF7")
        t0.note_on(96, 0, 62, 64)               # after sysex: status sent again
        t1 = smf.Track()
        t1.note_on(0, 1, 40, 50)                # tick 0, after all of track 0's tick-0 events
        t1.note_on(96, 1, 40, 0)
        data = smf.song_bytes([t0, t1], 96)
        _div, events = smfmodel.expected_stream(data)
        self.assertEqual([s.hex(" ") for _t, s in events],
                         ["90 3c 40", "91 28 32", "90 3c 00", "f0 7e 7f 09 01 f7", "90 3e 40", "91 28 00"])
        self.assertAlmostEqual(events[2][0], 96 * 60 / (96 * 100))

    def test_exact_bpm(self):
        # 700,000 us is 85.71 BPM (85 as a whole number); the player keeps
        # the exact tempo, so at division 120 the 170 ticks take 0.9917 s,
        # not the second that 85 BPM would give.
        t = smf.Track()
        t.tempo(0, 700000)
        t.note_on(170, 0, 60, 64)
        _div, events = smfmodel.expected_stream(smf.song_bytes([t], 120))
        self.assertAlmostEqual(events[0][0], 170 * 0.7 / 120)

    def test_tempo_bounds(self):
        for bpm, us, offset, played in ((120, 500000, 0, 120.0), (89, 666667, 0, 60e6 / 666667),
                                        (1200, 50000, 0, 600), (3, 16777215, -3, 1),
                                        (600, 99917, 0, 600), (120, 500000, 500, 600)):
            with self.subTest(us=us, offset=offset):
                self.assertAlmostEqual(smfmodel.tempo_in_effect(bpm, us, offset), played)


class CaptureAnalysis(unittest.TestCase):
    def test_lateness_per_event(self):
        lines, late = synthetic_capture(DENSE, lambda i: 40 + (i % 7) + (5000 if i == 321 else 0))
        got, _spread = timing.analyze_capture(lines, DENSE)
        self.assertEqual(len(got), len(late))
        for a, b in zip(got, late):
            self.assertAlmostEqual(a, b, delta=1e-6)
        s = timing.summarize(got)
        self.assertGreaterEqual(s["max_us"], 5000)
        self.assertLess(s["median_us"], 200)

    def test_changed_byte_is_refused(self):
        lines, _ = synthetic_capture(DENSE, lambda i: 10)
        t, b = lines[500]
        lines[500] = (t, b ^ 0x01)
        with self.assertRaises(timing.CaptureMismatch):
            timing.analyze_capture(lines, DENSE)

    def test_missing_byte_and_missing_reset_are_refused(self):
        lines, _ = synthetic_capture(DENSE, lambda i: 10)
        with self.assertRaises(timing.CaptureMismatch):
            timing.analyze_capture(lines[:300] + lines[301:], DENSE)
        with self.assertRaises(timing.CaptureMismatch):
            timing.analyze_capture(lines[:-17], DENSE)

    def test_status_sent_where_running_status_applies_is_refused(self):
        _div, events = smfmodel.expected_stream(DENSE)
        idx = next(i for i, (_t, s) in enumerate(events) if s[0] < 0x80)
        lines, _ = synthetic_capture(DENSE, lambda i: 10)
        pos = len(smfmodel.RESET_BYTES) + sum(len(s) for _t, s in events[:idx])
        prev_status = next(s[0] for _t, s in reversed(events[:idx]) if s[0] >= 0x80)
        lines.insert(pos, (lines[pos][0], prev_status))
        with self.assertRaises(timing.CaptureMismatch):
            timing.analyze_capture(lines, DENSE)

    def test_parse_capture(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write("0 f0\n15 7e\n")
            good = f.name
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write("0 F0\n")
            bad = f.name
        try:
            self.assertEqual(timing.parse_capture(good), [(0, 0xF0), (15, 0x7E)])
            with self.assertRaises(timing.CaptureMismatch):
                timing.parse_capture(bad)
        finally:
            os.unlink(good)
            os.unlink(bad)

    def test_percentile(self):
        v = list(range(1, 101))
        self.assertEqual(timing.percentile(v, 50), 50)
        self.assertEqual(timing.percentile(v, 99), 99)
        self.assertEqual(timing.percentile([7], 99), 7)


FAKE_PLAYER = """#!/usr/bin/python3
# Stands in for pc98play: writes the capture a perfect player would, 50 us late.
import os, sys
sys.path.insert(0, %r)
sys.path.insert(0, %r)
import selftest
assert os.environ["PC98PLAY_DISPLAY"] == "none" and os.environ["PC98PLAY_CLOCK"] == "real"
kind, path = os.environ["PC98PLAY_MIDI"].split(":", 1)
assert kind == "capture"
lines, _late = selftest.synthetic_capture(open(sys.argv[1], "rb").read(), lambda i: 50)
with open(path, "w") as f:
    f.writelines("%%d %%02x\\n" %% line for line in lines)
sys.exit(int(os.environ.get("FAKE_STATUS", "0")))
"""


class PlayerRun(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.song = os.path.join(self.dir, "song.mid")
        with open(self.song, "wb") as f:
            f.write(DENSE)
        self.player = os.path.join(self.dir, "fake-player")
        with open(self.player, "w") as f:
            f.write(FAKE_PLAYER % (os.path.join(ROOT, "tools"), HERE))
        os.chmod(self.player, 0o755)
        self.work = os.path.join(self.dir, "work")
        os.mkdir(self.work)

    def tearDown(self):
        import shutil
        shutil.rmtree(self.dir)

    def test_figures_from_a_run(self):
        r = timing.bench_player(self.player, self.song, self.work)
        self.assertEqual(r["events"], len(smfmodel.expected_stream(DENSE)[1]))
        self.assertGreaterEqual(r["min_us"], 49)
        self.assertLess(r["median_us"], 200)
        self.assertGreater(r["wall_s"], 0)
        self.assertGreaterEqual(r["cpu_percent"], 0)

    def test_failing_player_is_reported(self):
        os.environ["FAKE_STATUS"] = "3"
        try:
            with self.assertRaises(RuntimeError):
                timing.bench_player(self.player, self.song, self.work)
        finally:
            del os.environ["FAKE_STATUS"]


class DenseSong(unittest.TestCase):
    def test_shape(self):
        with tempfile.NamedTemporaryFile(suffix=".mid") as f:
            f.write(DENSE)
            f.flush()
            midi = mido.MidiFile(f.name)
        self.assertEqual(midi.type, 1)
        self.assertEqual(midi.ticks_per_beat, 480)
        self.assertGreaterEqual(len(midi.tracks), 6)
        self.assertTrue(55 <= midi.length <= 65, midi.length)
        notes = sum(1 for m in midi if m.type == "note_on" and m.velocity)
        self.assertGreaterEqual(notes, 2000)
        tempos = [m.tempo for m in midi if m.type == "set_tempo"]
        self.assertGreaterEqual(len(set(tempos)), 4)
        for us in tempos:
            self.assertEqual(60_000_000 % us, 0, us)

    def test_plays_without_error_in_the_model(self):
        self.assertEqual(smfmodel.outcome(DENSE), "")

    def test_deterministic(self):
        self.assertEqual(make_dense_song.make(), DENSE)


class BigSong(unittest.TestCase):
    def test_blocks_needed_rounds_each_track_up(self):
        block = make_big_song.BLOCK
        for lengths, blocks in (([1], 1), ([block], 1), ([block + 1], 2), ([2 * block], 2),
                                ([block, 1, block + 1], 4), ([], 0)):
            with self.subTest(lengths=lengths):
                data = b"MThd" + struct.pack(">IHHH", 6, 1, len(lengths), 480)
                data += b"".join(b"MTrk" + struct.pack(">I", n) + bytes(n) for n in lengths)
                self.assertEqual(throughput.blocks_needed(data), blocks)

    def test_fills_the_blocks_exactly(self):
        data, events = make_big_song.make_with_count()
        self.assertEqual(throughput.blocks_needed(data), make_big_song.BLOCKS)
        self.assertEqual(len(data), 14 + make_big_song.TRACKS * 8
                         + make_big_song.BLOCKS * make_big_song.BLOCK)
        self.assertEqual(throughput.blocks_needed(make_big_song.make(extra=1)), make_big_song.BLOCKS + 1)
        self.assertGreater(events, 700_000)

    @unittest.skipUnless(shutil.which("midicsv"), "midicsv missing")
    def test_events_counted_as_midicsv_reads_them(self):
        data, events = make_big_song.make_with_count()
        with tempfile.NamedTemporaryFile(suffix=".mid") as f:
            f.write(data)
            f.flush()
            rows = subprocess.run(["midicsv", f.name], check=True, capture_output=True,
                                  text=True).stdout.splitlines()
        kinds = [row.split(", ")[2] for row in rows]
        self.assertEqual(sum(k.endswith("_c") for k in kinds), events)
        self.assertEqual(kinds.count("End_track"), make_big_song.TRACKS)


class Measurements(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.rusage_run = throughput.build_rusage_run(cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def run_small(self, argv):
        return throughput.run_small(self.rusage_run, argv, self.dir, dict(os.environ), timeout=30)

    def test_peak_rss_is_the_childs_own(self):
        ballast = bytearray(160 << 20)   # this process is large when the child starts
        ballast[::4096] = b"x" * len(ballast[::4096])
        small = self.run_small(["true"])
        self.assertLess(small["max_rss_kib"], 32 << 10)
        big = self.run_small(["/usr/bin/python3", "-c",
                              "b = bytearray(96 << 20); b[::4096] = b'x' * len(b[::4096])"])
        self.assertGreater(big["max_rss_kib"], 96 << 10)
        self.assertLess(big["max_rss_kib"], 150 << 10)
        del ballast

    def test_status_time_and_output(self):
        r = self.run_small(["sh", "-c", "echo hello; echo oops >&2; sleep 0.2; exit 3"])
        self.assertEqual((r["status"], r["stdout"], r["stderr"]), (3, "hello\n", "oops\n"))
        self.assertGreaterEqual(r["wall_s"], 0.2)
        self.assertLess(r["cpu_s"], 0.2)
        self.assertEqual(self.run_small(["sh", "-c", "kill -9 $$"])["status"], 128 + 9)
        with self.assertRaises(RuntimeError):
            throughput.measure(self.rusage_run, ["false"], self.dir, dict(os.environ), 1, "false")

    def test_first_byte_delay(self):
        fifo = os.path.join(self.dir, "first.fifo")
        os.mkfifo(fifo)
        try:
            started = time.perf_counter()
            slow = ["sh", "-c", "sleep 0.3; printf x > \"$0\"; sleep 20", fifo]
            fast = ["sh", "-c", "printf x > \"$0\"; sleep 20", fifo]
            maps = []
            delays = startup.first_byte_delays([(slow, dict(os.environ)), (fast, dict(os.environ))],
                                               self.dir, fifo, 2, maps)
            self.assertEqual([len(d) for d in delays], [2, 2])
            for d in delays[0]:
                self.assertTrue(0.3 <= d < 2.0, d)
            for d in delays[1]:
                self.assertLess(d, 0.3)
            self.assertLess(time.perf_counter() - started, 10)   # killed once the byte came
            self.assertEqual(len(maps), 1)                       # the first command's first run
            self.assertIn("libc.so.6", startup.shared_objects(maps[0]))
            fd = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
            try:
                with self.assertRaises(RuntimeError):
                    startup.first_byte_delay(["sleep", "20"], self.dir, dict(os.environ), fd,
                                             timeout=0.3)
            finally:
                os.close(fd)
        finally:
            os.unlink(fifo)

class SoundAnalysis(unittest.TestCase):
    def test_generated_songs_are_what_they_say(self):
        worst = mido.MidiFile(file=__import__("io").BytesIO(render.worst_case()))
        ons = [m for m in worst.tracks[0] if m.type == "note_on" and m.velocity > 0]
        self.assertEqual({m.velocity for m in ons}, {127})
        self.assertEqual({m.channel for m in ons}, set(range(16)))
        volumes = [m for m in worst.tracks[0] if m.type == "control_change" and m.control in (7, 11)]
        self.assertEqual({m.value for m in volumes}, {127})
        self.assertEqual(len(volumes), 32)
        self.assertNotEqual(render.short_song(1), render.short_song(2))
        short = mido.MidiFile(file=__import__("io").BytesIO(render.short_song(7)))
        self.assertTrue(4.0 < short.length < 7.0, short.length)

    def test_onsets_and_their_offsets(self):
        # Clicks at known frames, 0.25 s apart, heard 1000 frames later with
        # one note 64 frames late and a stray click before the first.
        rate = live_sound.RATE
        due = [rate // 2 + i * rate // 4 for i in range(8)]
        heard = [100] + [d + 1000 + (64 if i == 3 else 0) for i, d in enumerate(due)]
        signal = [0] * (due[-1] + 3000)
        for at in heard:
            for i in range(at, at + 200):
                signal[i] = 1000
        found = live_sound.onsets(signal)
        self.assertEqual(found, heard)
        offsets = live_sound.match(found, due)
        self.assertEqual(offsets, [1000, 1000, 1000, 1064, 1000, 1000, 1000, 1000])


if __name__ == "__main__":
    unittest.main()
