#!/usr/bin/env bash
# Configures and builds the player without some of its optional libraries
# (ALSA, FluidSynth, SDL2) and checks that the rows they serve say so: a named
# output or display that the build lacks ends the player with one line that
# lists what the build has, and what it has still plays.
# Usage: partial_build_test.sh CMAKE SOURCE_DIR LIBRARY...   (alsa fluidsynth sdl2 sdbus)
set -euo pipefail
cmake_command="$1" source="$2"
shift 2
unset "${!PC98PLAY_@}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
options=(-DPC98_TESTS=OFF -DPC98_WERROR=ON)
for library in "$@"; do
  case "$library" in
    alsa) options+=(-DPC98_WITH_ALSA=OFF) ;;
    fluidsynth) options+=(-DPC98_WITH_FLUIDSYNTH=OFF) ;;
    sdl2) options+=(-DPC98_WITH_SDL2=OFF) ;;
    sdbus) options+=(-DPC98_WITH_SDBUS=OFF) ;;
    *) echo "unknown library $library" >&2; exit 2 ;;
  esac
done
"$cmake_command" -S "$source" -B "$work/build" "${options[@]}" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }
"$cmake_command" --build "$work/build" --target pc98play -j2 >"$work/build.log" 2>&1 ||
  { tail -30 "$work/build.log" >&2; exit 1; }
player="$work/build/pc98play"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Each row the build lacks: status 1 and one line naming what it has.
missing=() lacking=()
for library in "$@"; do
  case "$library" in
    alsa)
      missing+=(PC98PLAY_MIDI=alsa PC98PLAY_MIDI=alsa:14:0 PC98PLAY_MIDI=rawmidi:hw:1,0
        PC98PLAY_MIDI=synth PC98PLAY_MIDI=wav:x.wav)
      lacking+=(alsa rawmidi synth wav) ;;
    fluidsynth) missing+=(PC98PLAY_MIDI=synth PC98PLAY_MIDI=wav:x.wav) lacking+=(synth wav) ;;
    sdl2) missing+=(PC98PLAY_DISPLAY=window) lacking+=(window) ;;
  esac
done
for setting in "${missing[@]}"; do
  status=0
  env "$setting" "$player" "$source/examples/march.mid" >"$work/out" 2>"$work/err" </dev/null ||
    status=$?
  [ "$status" -eq 1 ] || fail "$setting: status $status, not 1"
  [ "$(wc -l <"$work/err")" -eq 1 ] || fail "$setting: not one line: $(cat "$work/err")"
  grep -q ': not in this build (\(outputs: .*capture:FILE\|displays: .*none\)' "$work/err" ||
    fail "$setting: $(cat "$work/err")"
  # The list holds none of what the build lacks.
  listed="$(sed -n 's/.*(\(outputs\|displays\): \(.*\))$/\2/p' "$work/err")"
  for name in "${lacking[@]}"; do
    case ", $listed," in *" $name"[,:\ ]*) fail "$setting lists $name: $listed" ;; esac
  done
done

# Without libsystemd the program does not even link it: no bus is looked for.
case " $* " in
  *" sdbus "*)
    ! readelf -d "$player" | grep -q 'NEEDED.*libsystemd' || fail "linked against libsystemd" ;;
esac

# What it has plays: the whole song, its bytes captured on the virtual clock.
PC98PLAY_MIDI="capture:$work/c.txt" PC98PLAY_DISPLAY=none PC98PLAY_CLOCK=virtual \
  "$player" "$source/examples/march.mid" </dev/null >/dev/null 2>"$work/err" ||
  fail "the capture run failed: $(cat "$work/err")"
[ "$(wc -l <"$work/c.txt" 2>/dev/null || echo 0)" -gt 1000 ] || fail "the capture holds too little"

[ "$failures" -eq 0 ] || exit 1
echo "built without $*: ok"
