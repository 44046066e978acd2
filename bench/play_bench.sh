#!/usr/bin/env bash
# `gloam play --demo` under an Xvfb of its own (OpenGL on Mesa's llvmpipe, as
# on a machine without a GPU) at 1280x720 and 1920x1080, the window at the
# picture's size, the automatic thread count: for each size and each present
# path (the texture SDL's renderer scales, as before, and the automatic
# choice) the processor time over SECONDS of steady play, in cores, the
# player's and the X server's, and the frame rate the player held.
# Usage: play_bench.sh [BUILD_DIR [SECONDS]]
set -euo pipefail
build=${1:-build}
seconds=${2:-20}
warm=4  # seconds of start-up (the library, the first maps) left out of both
d=$(mktemp -d)
xpid=
ppid_=
cleanup() {
  [ -n "$ppid_" ] && kill "$ppid_" 2>/dev/null || true
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null || true
  rm -rf "$d"
}
trap cleanup EXIT
# Nothing reaches the user's session: no bus, a block and settings of our own.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$d/no-bus"
export GLOAM_CONTROL_BLOCK="/gloam-play-bench-$$"
export SDL_AUDIODRIVER=dummy
export GLOAM_PLAYER_STATS=$warm  # the frames counted from then on
unset WAYLAND_DISPLAY
export XDG_RUNTIME_DIR="$d"

# Xvfb picks a free display number itself and says which.
Xvfb -displayfd 3 -screen 0 2560x1440x24 -nolisten tcp 3>"$d/display" 2>"$d/xvfb.log" &
xpid=$!
for _ in $(seq 100); do [ -s "$d/display" ] && break; sleep 0.1; done
[ -s "$d/display" ] || { echo "Xvfb did not start" >&2; cat "$d/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(cat "$d/display")"
tick=$(getconf CLK_TCK)

ticks() {  # user + system time of a process and all its threads, in clock ticks
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

play() {  # size path: prints "cores player xserver fps description"
  GLOAM_PRESENT=$2 "$build/bin/gloam" play --demo --size "$1" --settings "$d/gloam.ini" \
    >/dev/null 2>"$d/err" &
  ppid_=$!
  sleep "$warm"
  local p0 x0 t0 p1 x1 t1
  p0=$(ticks "$ppid_"); x0=$(ticks "$xpid"); t0=$(date +%s.%N)
  sleep "$seconds"
  p1=$(ticks "$ppid_"); x1=$(ticks "$xpid"); t1=$(date +%s.%N)
  kill -TERM "$ppid_"
  wait "$ppid_" || true
  ppid_=
  local line
  line=$(grep -m1 ' frames in ' "$d/err" || echo "no frame line")
  awk -v p=$((p1 - p0)) -v x=$((x1 - x0)) -v a="$t0" -v b="$t1" -v hz="$tick" -v line="$line" \
    'BEGIN { s = b - a; pc = p / hz / s; xc = x / hz / s;
             n = split(line, w, " "); fps = "?"; via = line;
             for (i = 1; i <= n; i++) if (w[i] == "fps,") fps = w[i - 1];
             sub(/.*through /, "", via);
             printf "%.2f cores (player %.2f, X server %.2f), %s fps held, through %s\n",
                    pc + xc, pc, xc, fps, via }'
}

echo "gloam play --demo under Xvfb, ${seconds} s of steady play, automatic threads, load $(cut -d' ' -f1-3 /proc/loadavg):"
for size in 1280x720 1920x1080; do
  echo "  $size texture (as before): $(play "$size" texture)"
  echo "  $size automatic:           $(play "$size" auto)"
done
