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
cases=(
  "missing file|play $work/none.flac|No such file"
  "not audio|play $work/notes.wav|not an audio file"
  "bad size|play --demo --size 12x12|bad --size"
  "bad size text|render --demo -o $work/x.png --size big|bad --size"
  "unwritable sheet|render --demo --seconds 1 -o /nonexistent/dir/x.png|cannot write"
  "unwritable video|render --demo --seconds 1 -o /nonexistent/dir/x.mp4|cannot write"
  "missing library|play --demo --library $work/nolibrary|script library"
  "unknown option|play --bogus|unknown option"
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

# A video carries both the picture and the sound.
if command -v ffmpeg >/dev/null; then
  "$gloam" render --demo --seconds 1 --size 160x90 -o "$work/v.mkv" 2>"$work/err" ||
    fail "render to mkv: $(cat "$work/err")"
  streams=$(ffprobe -v error -show_entries stream=codec_type -of csv=p=0 "$work/v.mkv" | sort | tr '\n' ' ')
  [ "$streams" = "audio video " ] || fail "mkv streams: $streams"
fi

[ "$failures" -eq 0 ] || exit 1
echo "player command line: all passed"
