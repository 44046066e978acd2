// The frame's sound as the module wants it: 512 stereo samples become signed
// 8-bit waveforms and two 256-band spectra from a Hann-windowed real FFT.
// The player and the GStreamer element both hand their sound through here.
#pragma once

#include <cstdint>

#include "gloam/module.h"

namespace gloam {

constexpr int kWindowFrames = 512;   // samples a channel in one SoundFrame
constexpr int kSpectrumBands = 256;  // bands a channel; band k is FFT bin k

// Fills the sound frame's waveforms and spectra from one window: 0, or -1
// when the transform cannot be set up.
[[nodiscard]] int analyseWindow(const float* window, SoundFrame* sound);
// The spectrum byte for a band's amplitude a: its FFT magnitude relative to
// a full-scale sine centred in the band (such a sine gives a = 1). The byte
// is 255 * sqrt(a), rounded and capped at 255: -6 dB reads about 180, -20 dB
// about 81, -40 dB about 26, silence 0.
uint8_t spectrumByte(double amplitude);
// Releases the transform (tests).
void resetAnalysis();

}  // namespace gloam
