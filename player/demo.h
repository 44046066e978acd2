// The demo piece: about thirty seconds of music synthesised in code (drums,
// bass and chords), so the player has something to show without a file, and
// the sequence of the library's scripts it is shown with.
#pragma once

#include <cstdint>

#include "player/audio_source.h"

namespace gloam {

constexpr int kDemoSampleRate = 44100;
constexpr double kDemoSeconds = 30.0;

// Fills track with the demo piece, titled "Gloam demo": 0, or -1 when out
// of memory. The same call always gives the same samples.
[[nodiscard]] int synthesiseDemo(AudioTrack* track);

// One look of the demo: the scripts of the four kinds, as paths in the
// library, posted together at ms into the piece.
struct DemoLook {
  int32_t atMs;
  const char* move;
  const char* color;
  const char* wave;
  const char* particle;
};

// The demo's looks in order, a few seconds each, and their count.
const DemoLook* demoLooks(int* count);
// Posts the look that begins at or before ms into the piece, once, when its
// time comes: call it every frame with the piece's time. Time that runs back
// (the piece looping) starts the sequence again.
void advanceDemoLooks(int64_t ms);
// Forgets which looks were posted (a new run, tests).
void resetDemoLooks();

}  // namespace gloam
