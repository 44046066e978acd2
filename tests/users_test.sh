#!/bin/bash
# One user's player and gloam-ctl while another user on the machine attacks
# them: names planted where the control block used to live without a
# runtime folder, and a flock held on the settings file. Runs as root, in a
# mount namespace of its own with a private /dev/shm, the two users made by
# setpriv; skipped for anyone else.
build="$1"
if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root for a second user and a private /dev/shm"
  exit 0
fi
if [ -z "${GLOAM_USERS_TEST_INSIDE:-}" ]; then
  exec env GLOAM_USERS_TEST_INSIDE=1 unshare --mount --propagation private bash "$0" "$@"
fi
mount -t tmpfs -o mode=1777 tmpfs /dev/shm || { echo "FAIL: no private /dev/shm"; exit 1; }
unset GLOAM_CONTROL_BLOCK XDG_RUNTIME_DIR XDG_CACHE_HOME DISPLAY WAYLAND_DISPLAY
owner=4302 attacker=4303
home=/dev/shm/home
mkdir -m 0700 "$home" && chown "$owner:$owner" "$home"
work=/dev/shm/work  # the owner's, readable by all, as a settings folder often is
mkdir -m 0755 "$work" && chown "$owner:$owner" "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# A command as one user or the other; started with & it is a child of this
# shell itself, so its pid is the process to kill.
asOwner=(setpriv --reuid="$owner" --regid="$owner" --clear-groups env HOME="$home")
asAttacker=(setpriv --reuid="$attacker" --regid="$attacker" --clear-groups env HOME="$home")
"${asOwner[@]}" test -x "$build/bin/gloam-ctl" || { echo "FAIL: the build is not reachable by another user"; exit 1; }
player=""
holder=""
cleanup() {
  if [ -n "$player" ]; then kill "$player" 2>/dev/null; wait "$player" 2>/dev/null; fi
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null; fi
}
trap cleanup EXIT
"${asOwner[@]}" sh -c "echo '(declare color (set \$r 1))' > $work/good.scs"

# Without a runtime folder another user pre-creates the shared memory the
# block used to be: an empty file open to all, a FIFO, a link. The owner's
# gloam-ctl still reaches the owner's player.
block=/dev/shm/gloamMemory-$owner
for plant in file fifo link; do
  rm -f "$block"
  case $plant in
    file) "${asAttacker[@]}" sh -c "umask 0; : > $block" ;;
    fifo) "${asAttacker[@]}" mkfifo -m 0666 "$block" ;;
    link) "${asAttacker[@]}" ln -s /dev/shm/elsewhere "$block" ;;
  esac
  "${asOwner[@]}" "$build/bin/gloam" play --demo --frames 1000000 --settings "$work/play.ini" \
    >"$work/play.out" 2>&1 &
  player=$!
  running=""
  for _ in $(seq 100); do
    if out=$("${asOwner[@]}" "$build/bin/gloam-ctl" next color "$work/good.scs" 2>&1); then running=yes; break; fi
    sleep 0.1
  done
  [ -n "$running" ] || fail "$plant planted: gloam-ctl never reached the player: $out"
  grep -q "^Next Color Script Set: $work/good.scs$" <<<"$out" || fail "$plant planted: gloam-ctl said '$out'"
  kill "$player"; wait "$player" 2>/dev/null
  player=""
  grep -q "control block" "$work/play.out" && fail "$plant planted: the player complained: $(cat "$work/play.out")"
done

# Another user who can read the settings file holds flock on it for ever:
# the owner's render still saves its settings at exit and ends.
"${asOwner[@]}" sh -c "printf '[gloam]\n' > $work/gloam.ini"
chmod 0644 "$work/gloam.ini"
# The holder is one process from setpriv to sleep, so killing it lets go.
"${asAttacker[@]}" sh -c 'exec 9<"$1" && flock -x 9 && exec sleep 600' sh "$work/gloam.ini" >/dev/null 2>&1 &
holder=$!
for _ in $(seq 50); do
  flock -n -x "$work/gloam.ini" true || break
  sleep 0.1
done
flock -n -x "$work/gloam.ini" true && fail "the other user never held the lock"
if ! timeout 60 "${asOwner[@]}" "$build/bin/gloam" render --demo --frames 3 -o "$work/sheet.png" --settings "$work/gloam.ini" \
    >"$work/render.out" 2>&1; then
  fail "render with the settings file locked by another user did not end well: $(cat "$work/render.out")"
fi
grep -q '^Movemap Hold Time (1/10ths of seconds)=150$' "$work/gloam.ini" ||
  fail "the render did not save its settings: $(cat "$work/gloam.ini")"

[ "$failures" = 0 ] && echo "all checks between users passed"
exit $((failures > 0))
