// The demo piece: about thirty seconds of music synthesised in code (drums,
// bass and chords), so the player has something to show without a file.
#pragma once

#include "player/audio_source.h"

namespace gloam {

constexpr int kDemoSampleRate = 44100;
constexpr double kDemoSeconds = 30.0;

// Fills track with the demo piece, titled "Gloam demo": 0, or -1 when out
// of memory. The same call always gives the same samples.
[[nodiscard]] int synthesiseDemo(AudioTrack* track);

}  // namespace gloam
