// Sound analysis: the frame's waveforms reduced to the nine measures scripts
// read as variables, and the references to the frame's raw sound.
#pragma once

#include <cstdint>

#include "script/script.h"

namespace gloam {

struct SoundValues {
  double value[kSoundVariableCount];  // LeftPeak, RightPeak, MidPeak, LeftBass ... MidTreble
};

// Fills the sound values and points the sound arrays at the frame.
void analyseSound(const int8_t* leftWave, const int8_t* rightWave, const uint8_t* leftSpectrum,
                  const uint8_t* rightSpectrum);
// Peak measure of one 512-sample waveform, 0 to 1.
double peakLevel(const int8_t* samples);
const SoundValues& soundValues();
// Binds the nine sound variables into the script's layer bindings.
void bindSoundVariables(Script* script);
// Copies the frame's nine values into the script's bound variables.
void refreshSoundVariables(Script* script);
void resetSound();

}  // namespace gloam
