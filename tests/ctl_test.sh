#!/bin/bash
# gloam-ctl against the built module: test replies and exit statuses, posts,
# command-line errors, and the watch loop over a file being saved.
build="$1"
ctl="$build/bin/gloam-ctl"
work=$(mktemp -d)
# A control block of this run's own, so posts never reach a visualiser playing here.
export GLOAM_CONTROL_BLOCK=/gloamTest-ctl-$$
watcher=""
cleanup() {
  if [ -n "$watcher" ]; then kill "$watcher" 2>/dev/null; wait "$watcher" 2>/dev/null; fi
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
  out=$("$ctl" "$@" 2>&1)
  local got=$?
  [ "$got" = "$status" ] || fail "gloam-ctl $* exited $got, wanted $status: $out"
  grep -q -- "$pattern" <<<"$out" || fail "gloam-ctl $* printed '$out', wanted '$pattern'"
}

cd "$work" || exit 1
echo '(declare color (set $r 1))' > good.scs
echo '(declare color (nosuchfunction 1))' > bad.scs

expect 0 "good.scs: File Passed" -- test good.scs
expect 1 "missing.scs: Invalid File (could not open)" -- test good.scs missing.scs
expect 1 "^bad.scs: Error: 1: " -- test bad.scs
expect 0 "Next Color Script Set" -- next color good.scs
expect 0 "Next Particle Script Set" -- next particle good.scs
expect 1 "longer than 254" -- next move "$(printf 'a%.0s' $(seq 255))"
expect 2 "usage" -- next colour good.scs
expect 2 "usage" -- test
expect 2 "unknown command" -- frobnicate
expect 2 "cannot load the module /nonexistent/gloam.so" -- --module /nonexistent/gloam.so test good.scs
expect 0 "File Passed" -- --module "$build/lib/gloam.so" test good.scs

# The watch loop: a failing save prints the diagnostics, a passing one posts.
"$ctl" watch color "$work/live.scs" > watch.out 2>&1 &
watcher=$!
waitFor() {
  for _ in $(seq 100); do grep -q -- "$1" watch.out && return 0; sleep 0.1; done
  fail "watch never printed '$1': $(cat watch.out)"
  return 1
}
waitFor "Watching $work/live.scs"
echo '(declare color (nosuchfunction 1))' > live.scs
waitFor "Error: 1: "
grep -q "Passed, posted" watch.out && fail "a failing save was posted: $(cat watch.out)"
echo '(declare color (set $g 1))' > other.scs  # another file: ignored
cp good.scs live.scs.tmp && mv live.scs.tmp live.scs  # saved by rename
waitFor "Passed, posted: Next Color Script Set"
[ "$(grep -c Passed watch.out)" = 1 ] || fail "wanted one post: $(cat watch.out)"

[ "$failures" = 0 ] && echo "all gloam-ctl checks passed"
exit $((failures > 0))
