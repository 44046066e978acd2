#!/bin/bash
# The gloam element in the real GStreamer, driven by gst-inspect-1.0 and
# gst-launch-1.0: the plug-in is found, a tagged song through decodebin
# gives one frame a frame period, the same bytes for the same seed, a
# picture, and the song title; playbin plays with it as its visualiser;
# bad input ends in GStreamer's usual errors, never a crash.
build="$1"
work=$(mktemp -d)
# The build's plug-in, a registry of this run's own, a control block of its
# own, and settings in the temporary folder.
export GST_PLUGIN_PATH="$build/lib/gstreamer-1.0"
export GST_REGISTRY="$work/registry.bin"
export GLOAM_CONTROL_BLOCK=/gloamTest-gst-$$
export HOME="$work" XDG_CONFIG_HOME="$work/config"
cleanup() {
  rm -rf "$work"
  rm -f "/dev/shm$GLOAM_CONTROL_BLOCK"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# A run that hangs is ended after a minute, and its status says so.
launch() { timeout 60 gst-launch-1.0 -q "$@" >"$work/launch.log" 2>&1; }

# The plug-in and its element as gst-inspect-1.0 shows them.
info=$(gst-inspect-1.0 gloam 2>&1)
grep -q "Klass *Visualization" <<<"$info" || fail "gst-inspect-1.0 gloam: no Visualization klass: $info"
grep -q "Long-name *Gloam" <<<"$info" || fail "gst-inspect-1.0 gloam: no long name Gloam"
grep -q "libgstgloam.so" <<<"$info" || fail "gst-inspect-1.0 gloam: not the build's plug-in"

# A 3 s song, once with a title and artist and once without: the same sound.
tone="audiotestsrc wave=sine freq=330 samplesperbuffer=4410 num-buffers=30"
tone="$tone ! audio/x-raw,rate=44100,channels=2"
launch $tone ! taginject 'tags="title=\"Gloam test song\",artist=\"Test Artist\""' \
  ! flacenc ! filesink location="$work/tagged.flac" || fail "cannot make the tagged file"
launch $tone ! flacenc ! filesink location="$work/untagged.flac" || fail "cannot make the untagged file"

frame_bytes=$((160 * 120 * 4))
# render FILE SEED OUT: the song through decodebin and gloam into raw frames.
render() {
  launch filesrc location="$1" ! decodebin ! gloam seed="$2" settings="$work/gloam.ini" \
    ! video/x-raw,width=160,height=120,framerate=30/1 ! filesink location="$3" ||
    fail "rendering $1 with seed $2: $(cat "$work/launch.log")"
}
render "$work/tagged.flac" 7 "$work/a.raw"
render "$work/tagged.flac" 7 "$work/b.raw"
render "$work/tagged.flac" 8 "$work/seed8.raw"
render "$work/untagged.flac" 7 "$work/untagged.raw"
size=$(stat -c %s "$work/a.raw")
[ $((size % frame_bytes)) -eq 0 ] || fail "the output is not whole frames: $size bytes"
frames=$((size / frame_bytes))
[ "$frames" -ge 89 ] && [ "$frames" -le 91 ] || fail "3 s at 30 fps gave $frames frames"
cmp -s "$work/a.raw" "$work/b.raw" || fail "the same song and seed gave different frames"
cmp -s "$work/a.raw" "$work/seed8.raw" && fail "seeds 7 and 8 gave the same frames"
lit=$(tail -c "$((30 * frame_bytes))" "$work/a.raw" | tr -d '\000' | wc -c)
[ "$lit" -gt 10000 ] || fail "the last second is blank: $lit lit bytes"
cmp -s "$work/a.raw" "$work/untagged.raw" && fail "the tagged title changed no frame"
# Without a seed the element draws one from the song: the same song gives
# the same frames, and they are not those of the old fixed seed 1.
unseeded() {
  launch filesrc location="$1" ! decodebin ! gloam settings="$work/gloam.ini" \
    ! video/x-raw,width=160,height=120,framerate=30/1 ! filesink location="$2" ||
    fail "rendering $1 without a seed: $(cat "$work/launch.log")"
}
unseeded "$work/tagged.flac" "$work/drawn1.raw"
unseeded "$work/tagged.flac" "$work/drawn2.raw"
render "$work/tagged.flac" 1 "$work/seed1.raw"
cmp -s "$work/drawn1.raw" "$work/drawn2.raw" || fail "the same song without a seed gave different frames"
cmp -s "$work/drawn1.raw" "$work/seed1.raw" && fail "without a seed the frames are seed 1's"
[ "$(stat -c %s "$work/drawn1.raw")" -eq "$size" ] || fail "waiting for the seed lost frames"
[ -s "$work/gloam.ini" ] || fail "the settings file was not written"

# playbin with gloam as its visualiser, to the end of the song: every frame
# period reaches the video sink.
gst-launch-1.0 -v playbin uri="file://$work/tagged.flac" flags=audio+vis vis-plugin=gloam \
  "audio-sink=fakesink sync=false" "video-sink=fakesink sync=false silent=false" \
  >"$work/playbin.log" 2>&1 || fail "playbin vis-plugin=gloam: $(tail -5 "$work/playbin.log")"
grep -q "Got EOS" "$work/playbin.log" || fail "playbin did not reach the end of the song"
shown=$(grep -c "last-message = chain" "$work/playbin.log")
[ "$shown" -ge 89 ] && [ "$shown" -le 91 ] || fail "playbin showed $shown frames of 3 s at 30 fps"

# Bad input: the usual GStreamer error and a failed run, never a crash or
# a hang.
mkfifo "$work/module.fifo"
while IFS=';' read -r what pattern pipeline; do
  [ -n "$what" ] || continue
  eval "launch $pipeline"
  status=$?
  [ "$status" -ne 124 ] || fail "$what: gst-launch-1.0 hung"
  # 255 is gst-launch-1.0's own status for a pipeline that would not start.
  [ "$status" -ne 0 ] && { [ "$status" -lt 128 ] || [ "$status" -eq 255 ]; } || fail "$what: gst-launch-1.0 exited $status: $(cat "$work/launch.log")"
  grep -Eq -- "$pattern" "$work/launch.log" || fail "$what: no '$pattern' in $(cat "$work/launch.log")"
done <<'EOF'
three channels;could not link.*gloam|not-negotiated;audiotestsrc num-buffers=5 ! capsfilter caps=audio/x-raw,channels=3 ! gloam settings=$work/gloam.ini ! fakesink
RGB frames;could not link gloam|not-negotiated;audiotestsrc num-buffers=5 ! gloam settings=$work/gloam.ini ! capsfilter caps=video/x-raw,format=RGB ! fakesink
a module that is not there;cannot load the module /nonexistent/gloam.so;audiotestsrc num-buffers=5 ! gloam module=/nonexistent/gloam.so settings=$work/gloam.ini ! fakesink
a pipe as the module;cannot load the module .*/module.fifo: it is a pipe, not a module file;audiotestsrc num-buffers=5 ! gloam module=$work/module.fifo settings=$work/gloam.ini ! fakesink
two in one process;another gloam element is rendering in this process;audiotestsrc num-buffers=5 ! tee name=t ! queue ! gloam settings=$work/gloam.ini ! fakesink t. ! queue ! gloam settings=$work/gloam.ini ! fakesink
EOF

# A missing library: the built-in scripts, a warning, and frames all the same.
launch audiotestsrc num-buffers=20 ! gloam library="$work/nothing" settings="$work/gloam.ini" \
  ! video/x-raw,width=160,height=120 ! filesink location="$work/builtin.raw" ||
  fail "a missing library stopped the element: $(cat "$work/launch.log")"
[ -s "$work/builtin.raw" ] || fail "a missing library gave no frames"

# A stream without sound: no frame, and the end of the stream.
launch audiotestsrc num-buffers=0 ! gloam settings="$work/gloam.ini" \
  ! video/x-raw,width=160,height=120 ! filesink location="$work/empty.raw" ||
  fail "an empty stream did not end cleanly: $(cat "$work/launch.log")"
[ -e "$work/empty.raw" ] && [ ! -s "$work/empty.raw" ] || fail "an empty stream gave frames"

[ "$failures" -eq 0 ] || exit 1
echo "all gst-launch checks passed ($frames frames, $shown through playbin)"
