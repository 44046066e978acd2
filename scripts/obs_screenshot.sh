#!/usr/bin/env bash
# Takes the picture of OBS Studio with the Gloam Visualiser in docs/: Xvfb
# with Mesa's software renderer, Debian's OBS with a home of its own, the
# build's plug-in installed there for that user, and the scene collection
# of docs/obs/ loaded.
# Usage: scripts/obs_screenshot.sh BUILD_DIR OUT.png [SECONDS]
set -euo pipefail
build=$(realpath "${1:?build dir}")
out=${2:?output png}
seconds=${3:-25}
src=$(realpath "$(dirname "$0")/..")
home=$(mktemp -d /tmp/gloam-obs-shot-XXXXXX)
cleanup() {
  [ -n "${obs:-}" ] && kill "$obs" 2>/dev/null && wait "$obs" 2>/dev/null || true
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
config=$home/.config/obs-studio
plugin=$config/plugins/gloam-obs
mkdir -p "$plugin/bin/64bit" "$plugin/data" "$config/basic/profiles/Gloam" "$config/basic/scenes"
cp "$build/lib/obs-plugins/gloam-obs.so" "$build/lib/gloam.so" "$plugin/bin/64bit/"
cp -r "$build/data/obs-plugins/gloam-obs/." "$plugin/data/"
cp -r "$src/library" "$plugin/data/library"
cp "$src/docs/obs/gloam-scenes.json" "$config/basic/scenes/Gloam.json"
cat >"$config/global.ini" <<INI
[General]
FirstRun=true
EnableAutoUpdates=false
[Basic]
Profile=Gloam
ProfileDir=Gloam
SceneCollection=Gloam
SceneCollectionFile=Gloam
INI
cat >"$config/basic/profiles/Gloam/basic.ini" <<INI
[General]
Name=Gloam
[Video]
BaseCX=1280
BaseCY=720
OutputCX=1280
OutputCY=720
FPSType=0
FPSCommon=30
INI
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
read -r -t 60 display <&"$fd"
export DISPLAY=:$display HOME=$home XDG_CONFIG_HOME=$home/.config LIBGL_ALWAYS_SOFTWARE=1
obs --disable-updater --disable-shutdown-check --collection Gloam --profile Gloam \
  >"$home/obs.log" 2>&1 &
obs=$!
sleep "$seconds"
# The main window opens at the screen's top left corner without a window manager.
import -window root -crop 1078x730+0+0 +repage -strip "$out"
grep -E 'gloam' "$home/obs.log" || true
