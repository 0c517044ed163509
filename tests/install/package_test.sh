#!/usr/bin/env bash
# Builds the Debian packages as Debian does (scripts/package: dpkg-buildflags,
# the hardening set, lintian with no tag) and checks what they hold: the
# player does not depend on FFmpeg's libraries, pc98play-video does, and the
# programs were built with Debian's flags. Skipped (77) where the packaging
# tools or the build dependencies are not installed (scripts/setup --test).
# Usage: package_test.sh SOURCE_DIR
set -euo pipefail
source="$1"
for tool in dpkg-buildpackage dh lintian fakeroot; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed: skipped"; exit 77; }
done
(cd "$source" && dpkg-checkbuilddeps) || { echo "build dependencies missing: skipped"; exit 77; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$source/scripts/package" "$work/out" >"$work/package.log" 2>&1 ||
  { tail -40 "$work/package.log" >&2; exit 1; }

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
version="$(cd "$source" && dpkg-parsechangelog -S Version)"
arch="$(dpkg --print-architecture)"
player="$work/out/pc98play_${version}_$arch.deb"
video="$work/out/pc98play-video_${version}_$arch.deb"
for deb in "$player" "$video"; do [ -f "$deb" ] || fail "no $(basename "$deb")"; done
[ "$failures" -eq 0 ] || exit 1

ffmpeg='libavcodec|libavformat|libavutil|libswresample|libswscale'
depends="$(dpkg-deb -f "$player" Depends)"
! grep -Eq "$ffmpeg" <<<"$depends" || fail "pc98play depends on FFmpeg: $depends"
# Listed whole first: grep -q leaving a pipe early would break dpkg-deb off.
contents="$(dpkg-deb -c "$player")"
grep -q 'pc98play-video\.so' <<<"$contents" && fail "pc98play holds the video module"
depends="$(dpkg-deb -f "$video" Depends)"
grep -Eq "libavcodec" <<<"$depends" && grep -Eq "pc98play \(= $version\)" <<<"$depends" ||
  fail "pc98play-video's Depends: $depends"
contents="$(dpkg-deb -c "$video")"
grep -q '/pc98play/pc98play-video\.so$' <<<"$contents" || fail "no video module in pc98play-video"

# Every compile took dpkg-buildflags' CXXFLAGS, -Werror=format-security among them.
compiles="$(grep -c -- ' -c /' "$work/package.log" || true)"
flagged="$(grep -- ' -c /' "$work/package.log" | grep -c -- '-Werror=format-security' || true)"
[ "$compiles" -gt 0 ] && [ "$compiles" -eq "$flagged" ] ||
  fail "$flagged of $compiles compiles had -Werror=format-security"
# The hardening set: a position-independent program bound at once.
dpkg-deb -x "$player" "$work/root"
dynamic="$(readelf -d "$work/root/usr/bin/pc98play")"
grep -q 'FLAGS_1.*NOW.*PIE' <<<"$dynamic" ||
  fail "pc98play is not PIE with BIND_NOW"

[ "$failures" -eq 0 ] || exit 1
echo "packages built, lintian clean: $(cd "$work/out" && echo pc98play*_"$arch".deb)"
