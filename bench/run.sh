#!/bin/sh
# Runs every benchmark in order and writes its figures into bench/README.md:
# timing, throughput, start-up, synthesizer, display frames, CPU with the
# kaleidoscope, seeking, rendering, live sound on a sound server, the
# terminal's modes, the settings lookup in a large folder, the machine layer
# beside the machine's own floor, encoding video (with a build that has
# FFmpeg's libraries). Each one
# measures its references in the same run.
# Needs a build (build/ by default, PC98_BUILD=DIR for another) with
# pc98play, pc98play-busy and libpc98core.a; without the player only the
# reference figures of the first four are measured. Takes about 10 minutes.
# When one benchmark fails it says so (in its section or on stderr), the
# others still run, and the script exits with status 1.
cd "$(dirname "$0")/.." || exit 2
PC98_BUILD=$(cd "${PC98_BUILD:-build}" 2>/dev/null && pwd) || PC98_BUILD=${PC98_BUILD:-build}
export PC98_BUILD  # absolute: the benchmarks start the player from temporary folders
player="$PC98_BUILD/pc98play"
status=0
for step in "timing.py --player $player" "throughput.py --player $player" \
            "startup.py --player $player" "synth.py --player $player" "display.py" "cpu.py" \
            "seek.py" "size.py" "render.py --player $player" "live_sound.py --player $player" \
            "terminal.py" "settings_lookup.py --player $player" "machine.py" "video.py"; do
  echo "== bench/$step" >&2
  # shellcheck disable=SC2086  # each step is a script and its arguments
  /usr/bin/python3 bench/$step --update-readme || { echo "bench/$step failed" >&2; status=1; }
done
exit $status
