#!/usr/bin/env bash
# A folder of PNG frames from the demo at 1280x720 and 60 fps, on four cores
# (taskset): written on the render's own thread (--threads 1, how every
# frame was written before the frame writers) and on the automatic count.
# Prints each rate against real time and the gain. Usage: frames_bench.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
rate() {  # the "N.Nx real time" of a render with the given extra options
  rm -rf "$d/frames"
  taskset -c 0-3 "$build/bin/gloam" render --demo --seconds 5 --settings "$d/gloam.ini" \
    -o "$d/frames/" "$@" 2>&1 | tr '\r' '\n' | sed -n 's/.*: \([0-9.]*\)x real time$/\1/p'
}
one=$(rate --threads 1)
auto=$(rate)
echo "PNG frames, 1280x720 at 60 fps on 4 cores: one thread ${one}x real time, automatic ${auto}x real time, $(awk -v a="$auto" -v b="$one" 'BEGIN { printf "%.2f", a / b }')x faster"
