#!/usr/bin/env bash
# Installs the build into a fresh staging folder (DESTDIR, as a package is
# built) and checks that what lands there is a working player: its files in
# their places, a valid desktop entry, no path into the build tree, and the
# same bytes and sound as the built program, seen at the prefix it was built
# for (the only place its modules are loaded from).
# Usage: install_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -euo pipefail
cmake_command="$1" build="$2" source="$3"
unset "${!PC98PLAY_@}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
configured="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")"
prefix="$work/stage$configured"
DESTDIR="$work/stage" "$cmake_command" --install "$build" >"$work/install.log"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for file in bin/pc98play share/applications/pc98play.desktop \
  share/icons/hicolor/scalable/apps/pc98play.svg share/doc/pc98play/README.md \
  share/doc/pc98play/examples/README.md share/doc/pc98play/examples/march.mid; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
[ -f "$prefix/share/man/man1/pc98play.1" ] || [ -f "$prefix/share/man/man1/pc98play.1.gz" ] ||
  fail "share/man/man1/pc98play.1 is not installed"
[ -x "$prefix/bin/pc98play" ] || fail "bin/pc98play is not executable"
# Only the player is a program of the installation: no benchmark or test binary.
extra="$(cd "$prefix/bin" && ls | grep -vx pc98play || true)"
[ -z "$extra" ] || fail "bin/ holds more than the player: $extra"

desktop="$prefix/share/applications/pc98play.desktop"
if [ -f "$desktop" ]; then
  report="$(desktop-file-validate "$desktop" 2>&1)" || fail "desktop-file-validate: $report"
  [ -z "$report" ] || fail "desktop-file-validate: $report"
  grep -qxE 'Exec=pc98play --display=window %F' "$desktop" || fail "the desktop entry does not run pc98play in its window"
  grep -qx 'Icon=pc98play' "$desktop" || fail "the desktop entry's icon is not pc98play"
  grep -qx 'MimeType=audio/midi;audio/x-midi;' "$desktop" || fail "the desktop entry's types"
fi

# Nothing installed may point back into the build tree (RPATH or RUNPATH).
while IFS= read -r -d '' object; do
  if readelf -h "$object" >/dev/null 2>&1 && readelf -d "$object" | grep -E 'R(UN)?PATH' |
    grep -qF "$build"; then
    fail "${object#"$prefix"/} has a library path into the build tree"
  fi
done < <(find "$prefix" -type f \( -perm -u+x -o -name '*.so' \) -print0)

# The installed player, started from another directory, answers as the built one.
elsewhere="$work/elsewhere"
mkdir "$elsewhere"
song="$prefix/share/doc/pc98play/examples/march.mid"
banner="$(cd "$elsewhere" && "$prefix/bin/pc98play")" || fail "the installed player without a file"
[ "${banner%%$'\n'*}" = "PC-9801 MIDI player v0.91" ] || fail "the installed player's banner: $banner"

play() {  # play PROGRAM OUTPUT: one song on the virtual clock, from $elsewhere
  (cd "$elsewhere" && PC98PLAY_MIDI="$2" PC98PLAY_DISPLAY=none PC98PLAY_CLOCK=virtual \
    "$1" "$song" </dev/null >/dev/null 2>"$work/stderr") ||
    fail "$1 with $2: status $? ($(cat "$work/stderr"))"
}
play "$prefix/bin/pc98play" "capture:$work/installed.txt"
play "$build/pc98play" "capture:$work/built.txt"
[ -s "$work/built.txt" ] || fail "the built player captured nothing"
cmp -s "$work/installed.txt" "$work/built.txt" ||
  fail "the installed player sent other bytes or times than the built one"

# The embedded synthesizer, where the installation keeps it, renders the song:
# the staged files are seen at the configured prefix in a mount namespace.
at_prefix() {
  unshare --user --map-root-user --mount sh -c 'mount --bind "$0" "$1" && shift && exec "$@"' \
    "$prefix" "$configured" "$@"
}
# Only a folder that holds nothing the run needs is covered (not /usr).
needs="$({ ldd "$prefix/bin/pc98play"; find "$prefix" -name 'pc98play*.so' -exec ldd {} +; } 2>/dev/null |
  sed -n 's|.*=> \(/[^ ]*\).*|\1|p'; command -v sh env unshare mount)"
needs="$(printf '%s\n' "$needs" | xargs -r readlink -f)"
if ! [ -d "$configured" ] || [ "$configured" = / ] ||
  printf '%s\n' "$needs" | grep -q "^$configured/" ||
  ! unshare --user --map-root-user --mount true 2>/dev/null; then
  echo "the installed synthesizer is not tried: $configured holds what the run needs," \
    "or no mount namespaces here"
elif [ -f /usr/share/sounds/sf2/TimGM6mb.sf2 ]; then
  (cd "$elsewhere" && PC98PLAY_SOUNDFONT=/usr/share/sounds/sf2/TimGM6mb.sf2 \
    PC98PLAY_MIDI="wav:$work/installed.wav" PC98PLAY_DISPLAY=none PC98PLAY_CLOCK=virtual \
    at_prefix "$configured/bin/pc98play" "$song" </dev/null >/dev/null 2>"$work/stderr") ||
    fail "the installed player rendering a WAV file: $(cat "$work/stderr")"
  size="$(stat -c %s "$work/installed.wav" 2>/dev/null || echo 0)"
  # march.mid lasts 34 s: at least 30 s of 44.1 kHz 16-bit stereo.
  [ "$size" -gt $((30 * 44100 * 4)) ] || fail "the installed player's WAV file has $size bytes"
else
  fail "no /usr/share/sounds/sf2/TimGM6mb.sf2 (scripts/setup installs it)"
fi

[ "$failures" -eq 0 ] || exit 1
echo "installed into $prefix and played from $elsewhere: all good"
