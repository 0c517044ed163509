#!/usr/bin/python3
"""Writes the corpus of broken and borderline song files used by the tests:
tests/data/malformed/*.mid, expected.tsv (file, TAB, the message the player
shows, with NAME standing for the upper-cased path; empty when the file plays
to its end) and README.md (what each file holds).

Run: /usr/bin/python3 tools/make_malformed.py [OUTPUT_DIR]
Every expected message written by hand here is also checked against the
Python model in tools/smfmodel.py; a disagreement stops the script.
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import smf  # noqa: E402
import smfmodel  # noqa: E402

DIV = 96
TEMPO_120 = b"\x00\xFF\x51\x03\x07\xA1\x20"   # delta 0, tempo 500,000 us
EOT = b"\x00\xFF\x2F\x00"                     # delta 0, end of track

# A well-formed one-track body: one short middle C on channel 1.
NOTE_TRACK = b"\x00\x90\x3C\x40\x30\x3C\x00" + EOT


def mtrk(data):
    return smf.chunk(b"MTrk", data)


def song(*track_datas, fmt=1, division=DIV, ntracks=None):
    n = len(track_datas) if ntracks is None else ntracks
    return smf.header(fmt, n, division) + b"".join(mtrk(t) for t in track_datas)


def note_track(channel, tick=0, note=60):
    """A valid track sounding one note on channel at tick."""
    return (smf.vlq(tick) + bytes([0x90 | channel, note, 0x50]) + b"\x18" + bytes([note, 0]) + EOT)


def filler_track(length):
    """A valid track of exactly length bytes: one long text event, then end of track."""
    text_len = length - 1 - 2 - 4
    while text_len + len(smf.vlq(text_len)) > length - 1 - 2 - 4:
        text_len -= 1
    pattern = b"pc98play storage filler. "
    text = (pattern * (text_len // len(pattern) + 1))[:text_len]
    data = b"\x00\xFF\x01" + smf.vlq(text_len) + text + EOT
    assert len(data) == length, (len(data), length)
    return data


TINY = EOT  # a track that plays nothing, in 4 bytes


CASES = []


def case(name, description, expected):
    def register(make):
        CASES.append((name, description, expected, make))
        return make
    return register


# ---- file level: signature and header -----------------------------------

@case("empty.mid", "a file of 0 bytes", "ERROR: NAME: Not a standard MIDI file")
def _():
    return b""


@case("three_bytes.mid", "only the 3 bytes \"MTh\"", "ERROR: NAME: Not a standard MIDI file")
def _():
    return b"MTh"


@case("lowercase_mthd.mid", "signature \"mthd\": the check is case-sensitive",
      "ERROR: NAME: Not a standard MIDI file")
def _():
    return b"mthd" + song(NOTE_TRACK)[4:]


@case("riff_wrapped.mid", "an SMF inside a RIFF RMID wrapper: plays the song of its data chunk",
      "")
def _():
    body = song(NOTE_TRACK)
    data = b"RMID" + b"data" + struct.pack("<I", len(body)) + body
    return b"RIFF" + struct.pack("<I", len(data)) + data


@case("header_id_only.mid", "\"MThd\" and nothing after it", "ERROR: NAME: Unexpected EOF")
def _():
    return b"MThd"


@case("header_truncated.mid", "\"MThd\" and 5 of the header's 10 bytes: the file ends inside the format word",
      "ERROR: NAME: Unexpected EOF")
def _():
    return b"MThd\x00\x00\x00\x06\x00"


@case("header_cut_after_format.mid", "\"MThd\", length and format 1, then the file ends (before the track count)",
      "ERROR: NAME: Unexpected EOF")
def _():
    return b"MThd\x00\x00\x00\x06\x00\x01"


@case("header_cut_in_division.mid", "the file ends after the first byte of the division",
      "ERROR: NAME: Unexpected EOF")
def _():
    return b"MThd\x00\x00\x00\x06\x00\x01\x00\x01\x00"


@case("format2.mid", "format 2 with two valid tracks", "ERROR: NAME: Can't play format 2")
def _():
    return song(NOTE_TRACK, NOTE_TRACK, fmt=2)


@case("format2_header_cut.mid", "format 2 and the file ends right after the format word: the format is refused first",
      "ERROR: NAME: Can't play format 2")
def _():
    return b"MThd\x00\x00\x00\x06\x00\x02"


@case("format_ffff.mid", "format word FFFFh, shown as a signed number", "ERROR: NAME: Can't play format -1")
def _():
    return song(NOTE_TRACK, fmt=0xFFFF)


@case("smpte_division.mid", "division E728h (SMPTE -25 frames, 40 ticks per frame)",
      "ERROR: NAME: Can't handle SMPTE time code")
def _():
    return song(NOTE_TRACK, division=0xE728)


@case("division_zero.mid", "division 0, otherwise a valid song", "ERROR: NAME: Can't handle division 0")
def _():
    return song(TEMPO_120 + NOTE_TRACK, division=0)


@case("header_length_8.mid",
      "header length field 8 with 2 extra header bytes: those bytes start the next chunk identifier, which is "
      "not \"MTrk\", so nothing loads and nothing plays (the MTrk that follows holds an illegal event that must "
      "never be read)", "")
def _():
    return (b"MThd\x00\x00\x00\x08" + struct.pack(">HHH", 1, 1, DIV) + b"\x00\x00"
            + mtrk(b"\x00\xF4" + EOT))


# ---- chunk framing -------------------------------------------------------

@case("stray_one_byte.mid", "a valid song followed by 1 stray byte", "ERROR: NAME: Unexpected EOF")
def _():
    return song(NOTE_TRACK) + b"\x00"


@case("stray_two_bytes.mid", "a valid song followed by 2 stray bytes", "ERROR: NAME: Unexpected EOF")
def _():
    return song(NOTE_TRACK) + b"\x0D\x0A"


@case("chunk_id_truncated.mid", "a valid track, then \"MTr\": the file ends inside a chunk identifier",
      "ERROR: NAME: Unexpected EOF")
def _():
    return song(NOTE_TRACK) + b"MTr"


@case("chunk_length_truncated.mid", "a valid track, then \"MTrk\" and 2 of the 4 length bytes",
      "ERROR: NAME: Unexpected EOF")
def _():
    return song(NOTE_TRACK) + b"MTrk\x00\x00"


@case("chunk_data_truncated.mid", "second MTrk says 20 bytes but only 10 follow", "ERROR: NAME: Unexpected EOF")
def _():
    return song(NOTE_TRACK) + b"MTrk\x00\x00\x00\x14" + (note_track(1) + b"\x00" * 10)[:10]


@case("chunk_length_huge.mid",
      "second MTrk says FFFFFFFFh bytes but 8 follow: the file runs out in the first stored block, so this is "
      "EOF and not a memory failure", "ERROR: NAME: Unexpected EOF")
def _():
    return song(NOTE_TRACK) + b"MTrk\xFF\xFF\xFF\xFF" + note_track(1)[:8]


@case("stray_four_bytes.mid", "a valid song followed by 4 bytes that are not \"MTrk\": they end the loading, "
      "the song plays", "")
def _():
    return song(NOTE_TRACK) + b"\x00\x00\x00\x00"


@case("foreign_chunk_stops_loading.mid",
      "MTrk, an \"XFIH\" chunk, then an MTrk with an illegal event: loading stops at the foreign chunk, so the "
      "bad track is never loaded and the song plays", "")
def _():
    return (song(NOTE_TRACK, ntracks=2) + smf.chunk(b"XFIH", b"\x00\x01\x02\x03")
            + mtrk(b"\x00\xF4" + EOT))


@case("empty_track_chunk.mid", "an MTrk of length 0 between two valid tracks: it does not play but is counted, "
      "so the illegal event of the third MTrk is reported as track 2",
      "ERROR: Illegal event at position 6 track 2")
def _():
    return song(note_track(0), b"", b"\x00\x91\x40\x40\x10\xF9" + EOT)


@case("tracks_32.mid", "exactly 32 MTrk chunks, each sounding one note: all load and play", "")
def _():
    return song(*[note_track(i % 16, tick=i, note=48 + i) for i in range(32)])


@case("tracks_33.mid", "33 MTrk chunks of 4 bytes (end of track only): as many tracks as the format counts "
      "load, the song plays", "")
def _():
    return song(*([TINY] * 33))


@case("tracks_65536.mid", "65,536 MTrk chunks of length 0: one more than the header can count",
      "ERROR: NAME: Too many tracks")
def _():
    return song(*([b""] * 65536), ntracks=65535)


@case("blocks_42.mid",
      "22 tracks of one block and 10 tracks of 65,409 bytes (two blocks each): exactly 42 blocks, the song "
      "plays (it holds no channel event)", "")
def _():
    return song(*([TINY] * 22 + [filler_track(smfmodel.BLOCK_BYTES + 1)] * 10))


@case("blocks_43.mid",
      "21 tracks of one block and 11 tracks of 65,409 bytes (two blocks each): 43 blocks, as many as memory "
      "holds load, the song plays", "")
def _():
    return song(*([TINY] * 21 + [filler_track(smfmodel.BLOCK_BYTES + 1)] * 11))


# ---- track data ----------------------------------------------------------

@case("no_end_of_track.mid", "the only track is 00 90 3C 40: the next delta time finds no data",
      "ERROR: Unexpected data end at position 5 track 0")
def _():
    return song(b"\x00\x90\x3C\x40")


@case("note_cut_short_track1.mid", "second MTrk is 00 90 3C: the velocity byte is missing",
      "ERROR: Unexpected data end at position 4 track 1")
def _():
    return song(TEMPO_120 + EOT, b"\x00\x90\x3C")


@case("delta_cut_short.mid", "a note, then a delta time whose byte 83h promises another byte",
      "ERROR: Unexpected data end at position 6 track 0")
def _():
    return song(b"\x00\x90\x3C\x40\x83")


@case("meta_cut_short.mid", "a text event of length 5 with only 2 bytes of text",
      "ERROR: Unexpected data end at position 7 track 0")
def _():
    return song(b"\x00\xFF\x01\x05AB")


@case("sysex_cut_short_track2.mid", "third MTrk: a system exclusive of length 5 with only 2 data bytes",
      "ERROR: Unexpected data end at position 6 track 2")
def _():
    return song(TEMPO_120 + EOT, note_track(0), b"\x00\xF0\x05\x7E\x7F")


@case("illegal_f4.mid", "the only track is 00 F4", "ERROR: Illegal event at position 2 track 0")
def _():
    return song(b"\x00\xF4")


@case("illegal_f1_track1.mid",
      "second MTrk: a program change, then status F1h (MIDI time code) after a delta of 96",
      "ERROR: Illegal event at position 5 track 1")
def _():
    return song(note_track(0), b"\x00\xC1\x05\x60\xF1\x00" + EOT)


@case("illegal_fe_after_notes.mid", "notes with running status, then active sensing FEh as an event",
      "ERROR: Illegal event at position 12 track 0")
def _():
    return song(b"\x00\x90\x3C\x40\x10\x3C\x00\x00\x40\x40\x10\xFE" + EOT)


@case("running_status_none_track2.mid",
      "third MTrk begins 00 3C 40: a data byte where a status is expected and no status yet; the byte is "
      "stepped back over, so the position is 1", "ERROR: Illegal event at position 1 track 2")
def _():
    return song(TEMPO_120 + EOT, note_track(0), b"\x00\x3C\x40" + EOT)


@case("running_status_after_meta.mid",
      "a meta event, then a data byte where a status is expected: meta events give no running status",
      "ERROR: Illegal event at position 5 track 0")
def _():
    return song(b"\x00\xFF\x03\x00\x00\x3C\x40" + EOT)


@case("tempo_length_2.mid",
      "tempo event whose length byte says 2: exactly three tempo bytes are taken anyway, and the song plays",
      "")
def _():
    return song(b"\x00\xFF\x51\x02\x07\xA1\x20" + b"\x00\x90\x3C\x40\x30\x3C\x00" + EOT)


@case("sysex_running_status.mid",
      "a system exclusive, then the data byte 02h where a status is expected: it starts another system "
      "exclusive of length 2, the song plays (bytes sent: F0 43 12 F7 F0 41 F7)", "")
def _():
    return song(b"\x00\xF0\x03\x43\x12\xF7\x00\x02\x41\xF7" + EOT)


@case("tempo_zero.mid",
      "tempo 100 BPM at tick 0, a tempo event of 0 microseconds at tick 96, notes at ticks 0 and 192 "
      "(division 96): the zero tempo is ignored, the tempo stays 100 BPM and the second note starts 1.2 s "
      "after the first", "")
def _():
    return song(b"\x00\xFF\x51\x03\x09\x27\xC0"          # 600,000 us: 100 BPM
                b"\x00\x90\x3C\x40\x30\x3C\x00"          # note at 0, off at 48
                b"\x30\xFF\x51\x03\x00\x00\x00"          # tempo 0 at 96
                b"\x60\x90\x40\x40\x30\x40\x00" + EOT)   # note at 192, off at 240


README_HEAD = """# Malformed and borderline song files

Generated by `tools/make_malformed.py`; do not edit by hand, rerun the script.

`expected.tsv` has one line per file: the file name, a TAB, and the message the
player shows for it, with `NAME` in place of the upper-cased path that the
player prints. An empty message means the file is accepted and plays to its end
without any message (for `tempo_zero.mid`: the tempo event of 0 microseconds
leaves the tempo as it was).

Track error positions count the bytes of the track fetched and not stepped back
over (1-based); for a missing byte it is the track length plus 1. Track numbers
count the MTrk chunks of the file from 0, empty ones included.

| File | Bytes | Case | Expected message |
|---|---|---|---|
"""


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "tests", "data", "malformed")
    os.makedirs(out_dir, exist_ok=True)
    names = set()
    rows = []
    tsv = []
    failures = 0
    for name, description, expected, make in CASES:
        assert name not in names and name == name.lower(), name
        names.add(name)
        data = make()
        model = smfmodel.outcome(data)
        if model != expected:
            print("MISMATCH %s: expected %r, model says %r" % (name, expected, model), file=sys.stderr)
            failures += 1
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
        tsv.append("%s\t%s\n" % (name, expected))
        rows.append("| %s | %d | %s | %s |\n" % (name, len(data), description,
                                                  "`%s`" % expected if expected else "(none: plays)"))
    with open(os.path.join(out_dir, "expected.tsv"), "w") as f:
        f.writelines(tsv)
    with open(os.path.join(out_dir, "README.md"), "w") as f:
        f.write(README_HEAD)
        f.writelines(rows)
    print("%d files in %s" % (len(CASES), out_dir))
    if failures:
        sys.exit(1)


if __name__ == "__main__":
    main()
