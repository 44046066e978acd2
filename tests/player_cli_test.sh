#!/usr/bin/env bash
# The gloam program from the outside: a short headless play under SDL's dummy
# drivers, one-line errors with status 2 for bad input, repeatable renders,
# and a video with its sound muxed in.
set -uo pipefail
build=$1
gloam=$build/bin/gloam
work=$(mktemp -d)
# A control block of this run's own, so no post of the desktop reaches these plays.
export GLOAM_CONTROL_BLOCK=/gloamTest-player-$$
trap 'rm -rf "$work"; rm -f "/dev/shm$GLOAM_CONTROL_BLOCK"' EXIT
export XDG_CONFIG_HOME=$work/config
export HOME=$work/home  # nothing of the user's home is read, man's and groff's files included
mkdir -p "$HOME"
unset DISPLAY WAYLAND_DISPLAY
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Sixty frames without a display; the settings file gets its missing keys.
if ! "$gloam" play --demo --frames 60 >"$work/play.out" 2>"$work/play.err"; then
  fail "play --demo --frames 60: $(cat "$work/play.err")"
fi
grep -q '^Movemap Hold Time (1/10ths of seconds)=150$' "$work/config/gloam/gloam.ini" ||
  fail "play did not save the settings to \$XDG_CONFIG_HOME/gloam/gloam.ini"

# Bad input: status 2 and exactly one line on standard error.
printf 'not sound\n' >"$work/notes.wav"
mkfifo "$work/pipe.wav"  # an open that blocked would hang here
mkdir "$work/empty"
cases=(
  "missing file|play $work/none.flac|No such file"
  "not audio|play $work/notes.wav|not an audio file"
  "a pipe|play $work/pipe.wav|is a pipe"
  "a device|render /dev/zero -o $work/z.png|is a device"
  "a folder of no sound|play $work/empty|holds no sound files"
  "bad size|play --demo --size 12x12|bad --size"
  "bad size text|render --demo -o $work/x.png --size big|bad --size"
  "unwritable sheet|render --demo --seconds 1 -o /nonexistent/dir/x.png|cannot write"
  "unwritable video|render --demo --seconds 1 -o /nonexistent/dir/x.mp4|cannot write"
  "missing library|play --demo --library $work/nolibrary|script library"
  "unknown option|play --bogus|unknown option"
  "unknown output|render --demo --seconds 1 -o $work/clip.gif|give a .mp4, .mkv, .mov, .webm or .avi"
  "bad fps|render --demo -o $work/x.png --fps 300|expected 1 to 240"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name args want <<<"$row"
  # shellcheck disable=SC2086  # the arguments are split on purpose
  "$gloam" $args >/dev/null 2>"$work/err"
  status=$?
  [ "$status" -eq 2 ] || fail "$name: status $status, not 2"
  [ "$(wc -l <"$work/err")" -eq 1 ] || fail "$name: not one line: $(cat "$work/err")"
  grep -q -- "$want" "$work/err" || fail "$name: no \"$want\" in: $(cat "$work/err")"
done

# Without ffmpeg a video is refused with the way out; a PNG directory still works.
PATH=/nonexistent "$gloam" render --demo --seconds 1 -o "$work/v.mp4" 2>"$work/err"
[ $? -eq 2 ] && grep -q 'ffmpeg is needed' "$work/err" && grep -q 'PNG' "$work/err" ||
  fail "missing ffmpeg: $(cat "$work/err")"
PATH=/nonexistent "$gloam" render --demo --seconds 0.2 --size 64x36 -o "$work/frames" 2>/dev/null ||
  fail "PNG frames without ffmpeg"
[ "$(ls "$work/frames" | wc -l)" -eq 12 ] || fail "0.2 s at 60 fps is not 12 frames"

# The same seed gives the same pictures.
for run in a b; do
  "$gloam" render --demo --seconds 2 --size 160x90 --seed 5 -o "$work/$run.png" 2>"$work/err" ||
    fail "render $run: $(cat "$work/err")"
done
cmp -s "$work/a.png" "$work/b.png" || fail "two renders with seed 5 differ"
tail -1 "$work/err" | grep -q 'rendered 120 frames.*x real time' || fail "no closing speed line"

# Every video container carries the picture and the sound in a codec that
# suits it (audio codec first), at the frame rate asked for, fractions included.
videos=(
  "v.mkv|30|aac h264 |30/1"
  "v.mov|29.97|aac h264 |2997/100"
  "v.webm|30000/1001|opus vp9 |30000/1001"
  "v.avi|25|mp3 mpeg4 |25/1"
)
for row in "${videos[@]}"; do
  IFS='|' read -r name fps codecs rate <<<"$row"
  "$gloam" render --demo --seconds 1 --size 160x90 --fps "$fps" -o "$work/$name" 2>"$work/err" ||
    fail "render to $name: $(cat "$work/err")"
  got=$(ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 "$work/$name" |
    sort -t, -k2 | cut -d, -f1 | tr '\n' ' ')
  [ "$got" = "$codecs" ] || fail "$name codecs: '$got', wanted '$codecs'"
  got=$(ffprobe -v error -select_streams v -show_entries stream=r_frame_rate -of csv=p=0 "$work/$name")
  [ "$got" = "$rate" ] || fail "$name frame rate: $got, wanted $rate"
done
[ ! -d "$work/clip.gif" ] || fail "an unknown extension made a folder"

# Files whose sound changes in mid-stream (stereo then mono, 44.1 kHz then
# 8 kHz, 16-bit then 32-bit samples), made by joining two files end to end,
# play and render to the end with the sound going on after the change.
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "sine=frequency=440:duration=1" "$@"; }
joins=(
  "layout.mp3|-ac 2 -c:a libmp3lame -f mp3|-ac 1 -c:a libmp3lame -f mp3"
  "rate.mp3|-ac 2 -ar 44100 -c:a libmp3lame -f mp3|-ac 1 -ar 8000 -c:a libmp3lame -f mp3"
  "layout.aac|-ac 2 -c:a aac -f adts|-ac 1 -c:a aac -f adts"
  "format.m2ts|-ac 2 -ar 48000 -c:a pcm_bluray -f mpegts -mpegts_m2ts_mode 1|-ac 1 -ar 96000 -sample_fmt s32 -c:a pcm_bluray -f mpegts -mpegts_m2ts_mode 1 -output_ts_offset 1"
)
for row in "${joins[@]}"; do
  IFS='|' read -r name first second <<<"$row"
  # shellcheck disable=SC2086  # the arguments are split on purpose
  ff $first "$work/a-$name" && ff $second "$work/b-$name" || fail "$name: ffmpeg"
  cat "$work/a-$name" "$work/b-$name" >"$work/$name"
  "$gloam" play "$work/$name" --frames 30 >/dev/null 2>"$work/err" ||
    fail "play $name: status $?: $(cat "$work/err")"
  "$gloam" render "$work/$name" --size 64x36 --fps 10 -o "$work/$name.mkv" 2>"$work/err" ||
    fail "render $name: status $?: $(cat "$work/err")"
  seconds=$(ffprobe -v error -select_streams a -show_entries format=duration -of csv=p=0 "$work/$name.mkv")
  awk -v s="$seconds" 'BEGIN { exit !(s > 1.8 && s < 2.3) }' || fail "$name rendered $seconds s, not 2"
  level=$(ffmpeg -nostdin -hide_banner -ss 1.3 -t 0.5 -i "$work/$name.mkv" -af volumedetect -f null - 2>&1 |
    sed -n 's/.*mean_volume: \(-*[0-9.]*\) dB/\1/p')
  awk -v l="$level" 'BEGIN { exit !(l != "" && l > -40) }' || fail "$name: silent after the change ($level dB)"
done

# --version and --help on every program, whatever else stands beside them.
for program in gloam gloam-ctl zovedazo; do
  "$build/bin/$program" --version >"$work/out" 2>&1 && grep -q "^$program [0-9]" "$work/out" ||
    fail "$program --version: $(cat "$work/out")"
  "$build/bin/$program" --help >"$work/out" 2>&1 && grep -qi "usage" "$work/out" ||
    fail "$program --help: $(cat "$work/out")"
done

# A home folder that does not exist yet gets its settings folder.
env -u XDG_CONFIG_HOME HOME="$work/newhome" "$gloam" render --demo --seconds 0.1 --size 64x36 \
  -o "$work/home.png" 2>"$work/err" || fail "render with a new HOME: $(cat "$work/err")"
[ -f "$work/newhome/.config/gloam/gloam.ini" ] || fail "no settings under the new HOME"

# The man pages and the README are installed with the programs.
cmake --install "$build" --prefix "$work/prefix" >/dev/null || fail "cmake --install"
for page in gloam gloam-ctl zovedazo; do
  [ -f "$work/prefix/share/man/man1/$page.1" ] || fail "no man page $page.1"
  man -l "$work/prefix/share/man/man1/$page.1" 2>/dev/null | grep -q "^NAME" || fail "$page.1 does not render"
done
[ -f "$work/prefix/share/doc/gloam/README.md" ] || fail "README not installed"
[ -f "$work/prefix/share/doc/gloam/docs/player.md" ] || fail "docs not installed"
# The menu entry, valid, and the icon at every size it names.
desktop="$work/prefix/share/applications/gloam.desktop"
[ -f "$desktop" ] || fail "no gloam.desktop"
desktop-file-validate "$desktop" >"$work/out" 2>&1 || fail "gloam.desktop: $(cat "$work/out")"
[ -f "$work/prefix/share/icons/hicolor/scalable/apps/gloam.svg" ] || fail "no scalable icon"
for size in 16 32 48 64 128 256; do
  icon="$work/prefix/share/icons/hicolor/${size}x${size}/apps/gloam.png"
  [ "$(file -b "$icon" 2>/dev/null | grep -o "$size x $size")" = "$size x $size" ] ||
    fail "no ${size}x${size} icon: $(file -b "$icon" 2>&1)"
done

# --threads wins over the settings file's "Render Threads (0-64)": the most
# threads the player runs while rendering, with the file and the option
# swapped, differ by the three workers.
mostThreads() {  # FILE_COUNT OPTION_COUNT: the player's largest thread count seen
  printf '[gloam]\nRender Threads (0-64)=%s\n' "$1" >"$work/threads.ini"
  "$gloam" render --demo --seconds 20 --size 320x180 --settings "$work/threads.ini" \
    --threads "$2" -o "$work/threads.png" 2>/dev/null &
  local pid=$! most=0 n
  while kill -0 "$pid" 2>/dev/null; do
    n=$(ls "/proc/$pid/task" 2>/dev/null | wc -l)
    [ "$n" -gt "$most" ] && most=$n
    sleep 0.01
  done
  wait "$pid" || fail "render with --threads $2: status $?"
  echo "$most"
}
one=$(mostThreads 4 1)
four=$(mostThreads 1 4)
[ $((four - one)) -eq 3 ] || fail "--threads 4 over a file of 1 ran $four threads, --threads 1 over 4 ran $one"

# The move maps run on every band thread: a render's frames are the same
# bytes on 1 and on 8 threads, through several move scripts and their fades.
for n in 1 8; do
  "$gloam" render --demo --seconds 30 --fps 30 --size 256x144 --seed 3 --threads "$n" \
    -o "$work/frames$n/" 2>/dev/null || fail "render --threads $n: status $?"
done
diff -rq "$work/frames1" "$work/frames8" >/dev/null || fail "renders on 1 and 8 threads differ"

[ "$failures" -eq 0 ] || exit 1
echo "player command line: all passed"
