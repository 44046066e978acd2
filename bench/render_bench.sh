#!/usr/bin/env bash
# `gloam render --demo -o sheet.png --fps 60` at 1920x1080 and 3840x2160,
# on the automatic thread count and on one thread (--threads 1): the rate
# against real time the player prints for each, the automatic count's gain
# over one thread, and whether the two sheets are the same bytes.
# Usage: render_bench.sh [BUILD_DIR [RUNS]]; each figure is the median of RUNS.
set -euo pipefail
build=${1:-build}
runs=${2:-3}
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
export GLOAM_CONTROL_BLOCK="/gloam-render-bench-$$"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$d/no-bus"

rate() {  # size sheet extra options...: the median "N.Nx real time" of the runs
  local size=$1 sheet=$2
  shift 2
  for _ in $(seq "$runs"); do
    "$build/bin/gloam" render --demo -o "$d/$sheet" --size "$size" --fps 60 \
      --settings "$d/gloam.ini" "$@" 2>&1 | tr '\r' '\n' | sed -n 's/.*: \([0-9.]*\)x real time$/\1/p'
  done | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

echo "gloam render --demo -o sheet.png --fps 60, median of $runs, load $(cut -d' ' -f1-3 /proc/loadavg):"
for size in 1920x1080 3840x2160; do
  auto=$(rate "$size" auto.png)
  one=$(rate "$size" one.png --threads 1)
  same=$(cmp -s "$d/auto.png" "$d/one.png" && echo "the same bytes" || echo "DIFFERENT bytes")
  echo "  $size: automatic ${auto}x real time, one thread ${one}x real time," \
    "$(awk -v a="$auto" -v b="$one" 'BEGIN { printf "%.2f", a / b }')x faster; sheets $same"
done
