// The frame pipeline: one render call runs the letter box, the sound
// analysis, the colormap, the movemap with the warp or the title screen, the
// waveform and particle layers, the output and the overlays, in that order.
// The level above engine/ and overlay/, the one that calls both.
#pragma once

#include <cstdint>

#include "gloam/module.h"

namespace gloam {

// Renders one frame into the host's pixels; null sound is a silent frame.
// Always 1.
int32_t renderFrame(uint32_t* pixels, int32_t width, int32_t height, int32_t pitch,
                    const SoundFrame* sound);

// Every state of the module's units back to load: the engine's and the
// overlays', and the language's limits, switches, diagnostics and random
// sequence, the band workers and the clock (tests).
void resetEngine();

}  // namespace gloam
