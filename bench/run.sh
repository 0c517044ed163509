#!/bin/sh
# Runs the benchmarks and writes their figures into bench/README.md.
# Needs build/pc98play (see the top-level README to build it); without it only
# the reference figures are measured.
set -e
cd "$(dirname "$0")/.."
/usr/bin/python3 bench/timing.py --update-readme "$@"
exec /usr/bin/python3 bench/synth.py --update-readme
