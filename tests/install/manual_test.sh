#!/usr/bin/env bash
# Checks the manual page as Debian's lintian does (man --warnings and lexgrog),
# at the widths of a terminal, and that it documents every PC98PLAY_ variable
# that the program reads.
# Usage: manual_test.sh SOURCE_DIR
set -euo pipefail
source="$1"
page="$source/doc/pc98play.1"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for width in 80 120; do
  warnings="$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=$width \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)" || fail "man failed: $warnings"
  [ -z "$warnings" ] || fail "groff warnings at width $width:"$'\n'"$warnings"
done

whatis="$(LC_ALL=C.UTF-8 lexgrog "$page" 2>&1)" || fail "lexgrog cannot read the NAME line: $whatis"
case "$whatis" in
  *'"pc98play - '*) ;;
  *) fail "the whatis entry is not pc98play's: $whatis" ;;
esac

# Every variable in the sources is an entry of ENVIRONMENT (.B or .BI at a line's start).
while IFS= read -r variable; do
  grep -Eq "^\.BI? $variable(=| |\$)" "$page" || fail "$variable is not in the manual page"
done < <(grep -rhoE 'PC98PLAY_[A-Z][A-Z_]*[A-Z]' "$source/src" | sort -u)

[ "$failures" -eq 0 ] || exit 1
echo "manual page clean, every variable documented"
