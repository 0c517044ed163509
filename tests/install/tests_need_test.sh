#!/usr/bin/env bash
# Configures a fresh tree where what the tests need is missing (SDL2_image's
# pkg-config file hidden; GoogleTest hidden too): the player's build goes on,
# one line names what is missing, and no test is built. Asked for by
# PC98_TESTS=ON, the same is an error.
# Usage: tests_need_test.sh CMAKE SOURCE_DIR
set -euo pipefail
cmake_command="$1" source="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/pc"
IFS=: read -ra dirs <<<"$(pkg-config --variable pc_path pkg-config)"
for dir in "${dirs[@]}"; do
  [ -d "$dir" ] && find "$dir" -maxdepth 1 -name '*.pc' ! -name 'SDL2_image.pc' -exec cp -n -t "$work/pc" {} +
done
export PKG_CONFIG_LIBDIR="$work/pc" PKG_CONFIG_PATH=""

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# NAME EXPECTED_LINE CMAKE_OPTION...: configures, and checks the line about the tests.
case_of() {
  local name="$1" expected="$2"
  shift 2
  if ! "$cmake_command" -S "$source" -B "$work/$name" -DPC98_WERROR=ON "$@" >"$work/$name.log" 2>&1; then
    cat "$work/$name.log" >&2
    fail "$name: the configuration failed"
    return
  fi
  local said targets
  said="$(grep 'pc98play: tests' "$work/$name.log" || true)"
  [ "$said" = "-- pc98play: $expected" ] || fail "$name: said '$said'"
  targets="$("$cmake_command" --build "$work/$name" --target help)"
  ! grep -q 'pc98tests' <<<"$targets" || fail "$name: the tests are built"
  grep -q '\.\.\. pc98play$' <<<"$targets" || fail "$name: no player"
}
case_of no-image "tests not built, missing SDL2_image (libsdl2-image-dev) (scripts/setup --test installs them)"
case_of no-gtest "tests not built, missing GoogleTest (libgtest-dev), SDL2_image (libsdl2-image-dev) (scripts/setup --test installs them)" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
if "$cmake_command" -S "$source" -B "$work/insisted" -DPC98_TESTS=ON >"$work/insisted.log" 2>&1; then
  fail "PC98_TESTS=ON configured without SDL2_image"
fi
grep -q 'the tests need SDL2_image' "$work/insisted.log" || fail "PC98_TESTS=ON: $(cat "$work/insisted.log")"

[ "$failures" -eq 0 ] || exit 1
echo "the player configures without what the tests need, which is named"
