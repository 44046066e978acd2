#!/bin/bash
# gloam-ctl against the built module: test replies and exit statuses, posts,
# command-line errors, and the watch loop over a file being saved.
build="$1"
src="$2"
ctl="$build/bin/gloam-ctl"
work=$(mktemp -d)
# A control block of this run's own, so posts never reach a visualiser playing here.
export GLOAM_CONTROL_BLOCK=/gloamTest-ctl-$$
watcher=""
player=""
cleanup() {
  if [ -n "$watcher" ]; then kill "$watcher" 2>/dev/null; wait "$watcher" 2>/dev/null; fi
  if [ -n "$player" ]; then kill "$player" 2>/dev/null; wait "$player" 2>/dev/null; fi
  rm -rf "$work"
  rm -f "/dev/shm$GLOAM_CONTROL_BLOCK"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect STATUS PATTERN -- ARGS...: runs gloam-ctl, checks its status and that
# its output (both streams) matches the pattern.
expect() {
  local status="$1" pattern="$2"
  shift 3
  local out
  out=$(timeout 60 "$ctl" "$@" 2>&1)
  local got=$?
  [ "$got" = "$status" ] || fail "gloam-ctl $* exited $got, wanted $status: $out"
  grep -q -- "$pattern" <<<"$out" || fail "gloam-ctl $* printed '$out', wanted '$pattern'"
}

cd "$work" || exit 1
echo '(declare color (set $r 1))' > good.scs
echo '(declare color (nosuchfunction 1))' > bad.scs
echo '(declare init (set $numParticles 2)) (declare particle (set $x 0))' > good.sps
printf '(declare colour\n (set $r $valeu))\n' > lintme.scs
cp good.scs good.txt  # no kind's extension: taken for any kind

mkdir sub
mkfifo pipe.scs
# Without a visualiser holding the block a post would go nowhere: it is refused.
expect 1 "no Gloam is running; nothing posted" -- next color good.scs
expect 1 "no Gloam is running; nothing sent" -- lock all
[ ! -e "/dev/shm$GLOAM_CONTROL_BLOCK" ] || fail "asking left a block behind"
# A visualiser for the posts: the player, headless, on the demo sound.
XDG_CONFIG_HOME="$work/config" "$build/bin/gloam" play --demo --frames 1000000 >/dev/null 2>&1 &
player=$!
for _ in $(seq 300); do [ -e "/dev/shm$GLOAM_CONTROL_BLOCK" ] && break; sleep 0.1; done
[ -e "/dev/shm$GLOAM_CONTROL_BLOCK" ] || fail "the player never opened its control block"
long=$work/$(printf 'd%.0s' $(seq 120))/$(printf 'e%.0s' $(seq 120))
mkdir -p "$long" && cp good.sps "$long/good.sms"
# status|pattern|arguments (split on spaces)
cases=(
  "0|good.scs: File Passed|test good.scs"
  "1|missing.scs: Invalid File (could not open)|test good.scs missing.scs"
  "1|^bad.scs: Error: 1: |test bad.scs"
  "1|^/dev/zero: Error: 0: Not a regular file|test /dev/zero"
  "1|^pipe.scs: Error: 0: Not a regular file|test pipe.scs"
  "1|^sub: Invalid File (could not open)|test sub"
  "1|not a regular file; nothing posted|next move /dev/zero"
  "0|^Next Color Script Set: $work/good.scs$|next color good.scs"
  "0|^Next Color Script Set: $work/good.scs$|next colour ./sub/../good.scs"
  "0|^Next Particle Script Set: $work/good.sps$|next particle $work/good.sps"
  "0|^Next Move Script Set: $work/good.txt$|next move good.txt"
  "1|missing.sms: No such file or directory; nothing posted|next move missing.sms"
  "1|^gloam-ctl: ice.scs is a colour script, not a move script; nothing posted$|next move $src/library/Color/ice.scs"
  "1|good.scs is a colour script, not a waveform script; nothing posted|watch waveform good.scs"
  "1|good.sps is a particle script, not a colour script; nothing tested|test colour good.scs good.sps"
  "0|good.scs: File Passed|test colour good.scs"
  "2|^gloam-ctl: unknown kind 'sparkle' (move, color, colour, waveform, particle)$|next sparkle good.scs"
  "2|unknown kind 'hue'|watch hue good.scs"
  "0|^$|lint good.scs good.sps"
  "1|^lintme.scs:1: warning: block 'colour' is never run by the colour layer: did you mean 'color'?$|lint good.scs lintme.scs"
  "1|^lintme.scs:2: warning: \$valeu: did you mean \$value?|lint lintme.scs"
  "1|^bad.scs:1: error: Invalid function 'nosuchfunction'$|lint bad.scs"
  "1|^missing.scs: error: Cannot read the file$|lint missing.scs"
  "1|FAILED, nothing posted:|next color bad.scs"
  "1|Error: 1: |next color bad.scs"
  "1|not a regular file; nothing posted|next move sub"
  "1|longer than 254 characters; nothing posted|next move $long/good.sms"
  "0|^usage: gloam-ctl|--help"
  "0|^usage: gloam-ctl|test --help"
  "0|^usage: gloam-ctl|next move -h"
  "0|^gloam-ctl [0-9]|--version"
  "0|^gloam-ctl [0-9]|watch color x.scs --version"
  "2|unknown kind 'hue'|next hue good.scs"
  "2|usage|test"
  "2|unknown command|frobnicate"
  "0|^Layer Locked: colour$|lock colour"
  "0|^Layer Locked: particle$|lock all"
  "0|^Layer Unlocked: move$|unlock"
  "0|^Layer Unlocked: waveform$|unlock wave"
  "0|^Previous Script Set: move$|previous move"
  "2|^gloam-ctl: unknown kind 'hue' (move, color, colour, waveform, particle, all)$|lock hue"
  "2|usage|previous"
  "2|usage|previous all"
  "2|usage|unlock color move"
  "2|cannot load the module /nonexistent/gloam.so|--module /nonexistent/gloam.so test good.scs"
  "0|File Passed|--module $build/lib/gloam.so test good.scs"
  "2|cannot load the module pipe.scs: it is a pipe, not a module file|--module pipe.scs test good.scs"
  "2|cannot load the module /dev/null: it is a device|--module /dev/null test good.scs"
)
for row in "${cases[@]}"; do
  IFS='|' read -r status pattern args <<<"$row"
  # shellcheck disable=SC2086  # the arguments are split on purpose
  expect "$status" "$pattern" -- $args
done
[ -z "$("$ctl" next color bad.scs 2>/dev/null | grep 'Script Set')" ] || fail "a failing file was posted"

# The watch loop: a file that passes is posted at the start; a failing save
# prints the diagnostics, a passing one posts.
cp good.scs live.scs
"$ctl" watch colour live.scs > watch.out 2>&1 &
watcher=$!
waitFor() {
  for _ in $(seq 100); do grep -q -- "$1" watch.out && return 0; sleep 0.1; done
  fail "watch never printed '$1': $(cat watch.out)"
  return 1
}
waitFor "Watching $work/live.scs"
waitFor "Passed, posted: Next Color Script Set: $work/live.scs"
echo '(declare color (nosuchfunction 1))' > live.scs
waitFor "Error: 1: "
[ "$(grep -c Passed watch.out)" = 1 ] || fail "a failing save was posted: $(cat watch.out)"
echo '(declare color (set $g 1))' > other.scs  # another file: ignored
cp good.scs live.scs.tmp && mv live.scs.tmp live.scs  # saved by rename
for _ in $(seq 100); do [ "$(grep -c Passed watch.out)" = 2 ] && break; sleep 0.1; done
[ "$(grep -c Passed watch.out)" = 2 ] || fail "wanted a post at start and one after the save: $(cat watch.out)"

# Once the visualiser has gone, posts are refused again.
kill "$player" && wait "$player" 2>/dev/null
player=""
expect 1 "no Gloam is running; nothing posted" -- next color good.scs
expect 1 "no Gloam is running; nothing sent" -- previous color

[ "$failures" = 0 ] && echo "all gloam-ctl checks passed"
exit $((failures > 0))
