#!/usr/bin/python3
"""Video encoding: wall and CPU time of the player's video encoder writing N
seconds of 60 fps kaleidoscope-like screens (bench/video_bench.cpp) scaled
by 2 (1280x800) with their sound into .mp4, .mkv and .webm, on every core
and on one thread, against real time; beside ffmpeg's own command line
encoding the same raw frames and sound with the same codecs and settings,
on every core and on one thread, in the same run; and the files' sizes. On
every core an .mkv must encode at least 5 times faster than real time and
an .mp4 at least 15 times.

Then whole songs rendered by the player itself (video:FILE on the virtual
clock: the synthesizer, the screen and the encoder together) into .mp4 and
.mkv on every core and pinned to one core, against the song's length and
against the wav: render of the same song in the same run; and the files'
sizes.

Run from the repository: /usr/bin/python3 bench/video.py [--seconds N] [--song FILE] [--update-readme]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import readme_section  # noqa: E402

BEGIN = "<!-- video:begin -->"
END = "<!-- video:end -->"
SONG_BEGIN = "<!-- video-song:begin -->"
SONG_END = "<!-- video-song:end -->"
SONG_INTRO = """## Rendering a song to video

`bench/video.py` also renders a whole song with the player,
`PC98PLAY_MIDI=video:FILE PC98PLAY_CLOCK=virtual PC98PLAY_DISPLAY=none`
(scale 2, 1280x800), on every core (the player's logic on one thread, the
codecs' threads beside it) and under `taskset -c 0`: the synthesizer, the
kaleidoscope, the renderer and the encoder on one core. The reference is the
same song's `wav:` render in the same run; the speed is the song's length
(the wav's) over the wall time.

"""
INTRO = """## Encoding video

`bench/video.py` times the video encoder on screens drawn the way the
kaleidoscope draws, beside ffmpeg's command line on the same frames.

"""

RAW_INPUT = ["-f", "rawvideo", "-pix_fmt", "bgr0", "-s", "640x400", "-r", "60", "-i", "pipe:0"]
YUV = ["-vf", "scale=1280:800:flags=neighbor:out_color_matrix=bt709:out_range=tv,format=yuv420p",
       "-color_range", "tv", "-colorspace", "bt709", "-color_primaries", "bt709",
       "-color_trc", "iec61966-2-1", "-g", "300"]
# The encoder's settings, as ffmpeg's options.
REFERENCE = {
    ".mp4": YUV + ["-c:v", "libx264", "-preset", "ultrafast", "-crf", "18",
                   "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"],
    ".mkv": ["-vf", "scale=1280:800:flags=neighbor", "-c:v", "ffv1", "-level", "3", "-slices", "24",
             "-slicecrc", "1", "-g", "1", "-c:a", "flac", "-sample_fmt", "s16"],
    ".webm": YUV + ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-crf", "30",
                    "-b:v", "0", "-row-mt", "1", "-c:a", "libopus", "-b:a", "128k"],
}
# The encoder's threads on every core where it sets them: x264 on as many as
# the cores, at most 8 (the others take the codec's own choice).
MOST_THREADS = {".mp4": 8}
CODECS = {".mp4": "H.264 + AAC", ".mkv": "FFV1 RGB + FLAC", ".webm": "VP9 + Opus"}


def cpu_of(usage):
    return usage.ru_utime + usage.ru_stime


def cores():
    return len(os.sched_getaffinity(0))


def encoder_run(bench, path, seconds, threads):
    """(wall s, CPU s) of the player's encoder writing `path` on `threads`
    threads (0: every core)."""
    start = time.monotonic()
    process = subprocess.Popen([bench, "encode", path, str(seconds), "2", str(threads)],
                               stdin=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError("pc98play-video-bench encode %s failed" % path)
    return wall, cpu_of(usage)


def reference_run(bench, path, seconds, sound, work, threads):
    """(wall s, CPU s of ffmpeg alone) of ffmpeg encoding the raw frames that
    the benchmark program writes into a pipe, and the sound from `sound`, on
    one thread (`threads` 1) or as the player's encoder does on every core
    (0)."""
    extension = os.path.splitext(path)[1]
    if threads == 1:
        before, after = ["-threads", "1", "-filter_threads", "1"], ["-threads", "1"]
    elif extension in MOST_THREADS:
        before, after = [], ["-threads:v", str(min(cores(), MOST_THREADS[extension]))]
    else:
        before, after = [], []
    command = (["ffmpeg", "-v", "error", "-y"] + before + RAW_INPUT +
               ["-f", "f32le", "-ar", "44100", "-ac", "2", "-i", sound] + REFERENCE[extension] +
               after + [path])
    start = time.monotonic()
    frames = subprocess.Popen([bench, "raw", str(seconds), os.path.join(work, "unused.f32")],
                              stdout=subprocess.PIPE)
    ffmpeg = subprocess.Popen(command, stdin=frames.stdout)
    frames.stdout.close()
    _, ffmpeg_status, usage = os.wait4(ffmpeg.pid, 0)
    wall = time.monotonic() - start
    os.wait4(frames.pid, 0)
    if os.waitstatus_to_exitcode(ffmpeg_status) != 0:
        raise RuntimeError("ffmpeg %s failed" % path)
    return wall, cpu_of(usage)


def song_render(player, song, output, work, one_core=True):
    """(wall s, CPU s) of the player rendering `song` into `output` on one
    core, or on every core."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PC98PLAY_")}
    env.update({"PC98PLAY_MIDI": output, "PC98PLAY_CLOCK": "virtual", "PC98PLAY_DISPLAY": "none"})
    start = time.monotonic()
    pinned = ["taskset", "-c", "0"] if one_core else []
    process = subprocess.Popen(pinned + [player, song], env=env, cwd=work,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("pc98play %s failed" % output)
    return wall, cpu_of(usage)


def song_rows(player, song):
    rows = ["| Output | Wall | Speed (x the song) | CPU | Against wav: | Size | Bit rate |",
            "|---|---|---|---|---|---|---|"]
    with tempfile.TemporaryDirectory() as work:
        wav = os.path.join(work, "song.wav")
        wav_wall, wav_cpu = song_render(player, song, "wav:" + wav, work)
        length = (os.path.getsize(wav) - 44) / 4 / 44100
        rows.append("| wav: (reference) | %.2f s | %.1f | %.2f s | 1.0 | %.1f MB | %.2f Mbit/s |" % (
            wav_wall, length / wav_wall, wav_cpu, os.path.getsize(wav) / 1e6,
            os.path.getsize(wav) * 8 / length / 1e6))
        for extension in (".mp4", ".mkv"):
            for one_core in (False, True):
                path = os.path.join(work, "song" + extension)
                wall, cpu = song_render(player, song, "video:" + path, work, one_core)
                size = os.path.getsize(path)
                rows.append("| video:%s (%s), %s | %.2f s | %.1f | %.2f s | %.1fx as long | %.1f MB | %.2f Mbit/s |" % (
                    extension, CODECS[extension], "one core" if one_core else "every core", wall,
                    length / wall, cpu, wall / wav_wall, size / 1e6, size * 8 / length / 1e6))
    rows.append("")
    rows.append("%s, %.1f s, scale 2 (1280x800); the wav: render on one core; %d cores." % (
        os.path.basename(song), length, cores()))
    return "\n".join(rows)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=os.path.join(os.environ.get("PC98_BUILD", os.path.join(ROOT, "build")),
                                                    "pc98play-video-bench"))
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--player", default=os.path.join(os.environ.get("PC98_BUILD", os.path.join(ROOT, "build")),
                                                     "pc98play"))
    ap.add_argument("--song", default=os.path.join(ROOT, "examples", "march.mid"))
    ap.add_argument("--songs-only", action="store_true", help="only the whole-song renders")
    ap.add_argument("--update-readme", action="store_true")
    args = ap.parse_args()
    bench = os.path.abspath(args.bench)
    if not os.access(bench, os.X_OK) or shutil.which("ffmpeg") is None:
        print("needs %s (a build with FFmpeg's libraries) and ffmpeg" % bench, file=sys.stderr)
        return 1
    song_text = song_rows(os.path.abspath(args.player), os.path.abspath(args.song))
    print(song_text)
    if args.update_readme:
        readme_section.write_section(SONG_BEGIN, SONG_END, song_text, SONG_INTRO)
    if args.songs_only:
        return 0
    seconds = args.seconds
    rows = ["| File | Encoder | Threads | Wall | Speed (x real time) | CPU | Speed on CPU | Size | Bit rate |",
            "|---|---|---|---|---|---|---|---|---|"]
    speeds = {}
    with tempfile.TemporaryDirectory() as work:
        sound = os.path.join(work, "sound.f32")
        subprocess.run([bench, "raw", str(seconds), sound], stdout=subprocess.DEVNULL, check=True)
        for extension in (".mp4", ".mkv", ".webm"):
            for threads in (0, 1):
                ours = os.path.join(work, "ours" + extension)
                theirs = os.path.join(work, "theirs" + extension)
                for label, path, (wall, cpu) in (
                        ("pc98play", ours, encoder_run(bench, ours, seconds, threads)),
                        ("ffmpeg command line (reference)", theirs,
                         reference_run(bench, theirs, seconds, sound, work, threads))):
                    size = os.path.getsize(path)
                    rows.append("| %s (%s) | %s | %s | %.2f s | %.1f | %.2f s | %.1f | %.1f MB | %.2f Mbit/s |" % (
                        extension, CODECS[extension], label, "every core" if threads == 0 else "one",
                        wall, seconds / wall, cpu, seconds / cpu, size / 1e6, size * 8 / seconds / 1e6))
                    if label == "pc98play":
                        speeds[(extension, threads)] = seconds / wall
    rows.append("")
    rows.append("%d s of 60 fps frames at 1280x800 (scale 2) with 44.1 kHz stereo sound, %d cores. "
                "pc98play's figures include drawing the frames; ffmpeg's CPU is its own process, "
                "fed raw frames through a pipe." % (seconds, cores()))
    targets = []
    for extension, least in ((".mkv", 5), (".mp4", 15)):
        speed = speeds[(extension, 0)]
        targets.append("%s at %.1f times real time on every core (at least %d%s; %.1f on one thread)" % (
            extension, speed, least, "" if speed >= least else ": below it on this run",
            speeds[(extension, 1)]))
    rows.append("; ".join(targets) + ".")
    text = "\n".join(rows)
    print(text)
    if args.update_readme:
        readme_section.write_section(BEGIN, END, text, INTRO)
    return 0


if __name__ == "__main__":
    sys.exit(main())
