#!/usr/bin/env bash
# The suite on a desktop: a PulseAudio answering on the user's default socket
# ($XDG_RUNTIME_DIR/pulse/native), PULSE_SERVER naming it and DISPLAY an X
# server that answers. The tests that assume no sound server pass all the same.
# Skipped (77) without pulseaudio, pactl or Xvfb.
# Usage: desktop_test.sh LIBRARY_TESTS PROGRAM_TESTS (pc98tests, pc98tests-program)
set -euo pipefail
library_tests="$1" program_tests="$2"
for tool in pulseaudio pactl Xvfb; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed: skipped"; exit 77; }
done
work="$(mktemp -d)"
pids=()
finish() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  pulseaudio --kill 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
mkdir -m 700 "$work/run" "$work/home"
export XDG_RUNTIME_DIR="$work/run" HOME="$work/home"
# Daemonized, pulseaudio returns once the server is ready (or has failed).
pulseaudio -n -D --use-pid-file=yes --exit-idle-time=-1 --disable-shm=yes -L module-null-sink \
  -L module-native-protocol-unix >"$work/pulse.log" 2>&1 &&
  pactl info >/dev/null 2>&1 || { cat "$work/pulse.log" >&2; echo "FAIL: no sound server" >&2; exit 1; }
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"

# An X server on the first free number of the tests' range.
range="${PC98_TEST_DISPLAYS:-140-219}"
for number in $(seq "${range%-*}" "${range#*-}"); do
  [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ] && continue
  # Xvfb writes its number to the FIFO once it answers, or closes it failing.
  rm -f "$work/displayfd"
  mkfifo "$work/displayfd"
  Xvfb ":$number" -displayfd 3 -nolisten tcp 3>"$work/displayfd" >/dev/null 2>&1 &
  pids+=($!)
  ready=""
  read -r -t 30 ready <"$work/displayfd" || true
  if [ -n "$ready" ]; then
    export DISPLAY=":$number"
    break
  fi
done
[ -n "${DISPLAY:-}" ] || { echo "FAIL: no X server started" >&2; exit 1; }

"$library_tests" --gtest_brief=1 --gtest_filter='NullOutput.*'
"$program_tests" --gtest_brief=1 \
  --gtest_filter='SoundOutputErrors.*:Outputs.ADisplayThatDoesNotAnswerGivesNoWindow'
echo "the tests passed beside the desktop's sound server and display $DISPLAY"
