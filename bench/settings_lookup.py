#!/usr/bin/python3
"""Settings lookup benchmark: 200 short songs played in virtual time with no
output and no display, from a folder that also holds 32,767 other files and,
as the reference in the same run, from a folder that holds only the songs.
Every song looks its settings files up by a name that differs in case
(none exists), so each lookup would read its folder whole if folders were
not read once.

Run from the repository: /usr/bin/python3 bench/settings_lookup.py
[--player build/pc98play] [--update-readme]. See bench/README.md.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import readme_section  # noqa: E402

BEGIN = "<!-- settings-lookup:begin -->"
END = "<!-- settings-lookup:end -->"
SONGS = 200
OTHERS = 32767
ROUNDS = 5


def tiny_song():
    track = bytes([0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00])
    return (b"MThd" + (6).to_bytes(4, "big") + (0).to_bytes(2, "big") + (1).to_bytes(2, "big")
            + (96).to_bytes(2, "big") + b"MTrk" + len(track).to_bytes(4, "big") + track)


def make_folder(path, others):
    os.makedirs(path)
    song = tiny_song()
    for i in range(SONGS):
        with open(os.path.join(path, f"song{i:03}.mid"), "wb") as f:
            f.write(song)
    for i in range(others):
        open(os.path.join(path, f"other{i:05}.txt"), "wb").close()


def run(player, folder):
    names = [f"song{i:03}.mid" for i in range(SONGS)]
    env = {k: v for k, v in os.environ.items() if not k.startswith("PC98PLAY_")}
    env.update(PC98PLAY_MIDI="null", PC98PLAY_DISPLAY="none", PC98PLAY_CLOCK="virtual")
    start = time.perf_counter()
    subprocess.run([player, *names], cwd=folder,
                   env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--player", default=os.path.join(os.environ.get("PC98_BUILD", "build"), "pc98play"))
    parser.add_argument("--update-readme", action="store_true")
    args = parser.parse_args()
    player = os.path.abspath(args.player)
    with tempfile.TemporaryDirectory() as tmp:
        big = os.path.join(tmp, "big")
        small = os.path.join(tmp, "small")
        make_folder(big, OTHERS)
        make_folder(small, 0)
        times = {"big": [], "small": []}
        for _ in range(ROUNDS):  # interleaved, so that load falls on both alike
            times["big"].append(run(player, big))
            times["small"].append(run(player, small))
    rows = [
        "| Folder | Songs | Runs | Median (s) | Best (s) |",
        "|---|---|---|---|---|",
        f"| {SONGS} songs and {OTHERS} other files | {SONGS} | {ROUNDS} | "
        f"{statistics.median(times['big']):.3f} | {min(times['big']):.3f} |",
        f"| {SONGS} songs alone (reference) | {SONGS} | {ROUNDS} | "
        f"{statistics.median(times['small']):.3f} | {min(times['small']):.3f} |",
        "",
        f"Machine: {os.cpu_count()} cores, {time.strftime('%Y-%m-%d')}.",
    ]
    text = "\n".join(rows)
    print(text)
    if args.update_readme:
        readme_section.write_section(BEGIN, END, text, intro=(
            "## Settings lookup in a large folder\n\n"
            "`bench/settings_lookup.py` plays 200 short songs in virtual time (output `null`,\n"
            "display `none`, virtual clock) from a folder that also holds 32,767 other files, and as the\n"
            "reference the same songs from a folder of their own. Every song looks for its\n"
            "settings files by a name that differs in case; each folder's names are read once.\n\n"))


if __name__ == "__main__":
    main()
