// Sound analysis: the frame's waveforms reduced to the nine measures scripts
// read as variables, and the references to the frame's raw sound.
#pragma once

#include <cstdint>

#include "engine/music.h"
#include "script/script.h"

namespace gloam {

constexpr int kSoundVariableCount = 9;

struct SoundValues {
  double value[kSoundVariableCount];  // LeftPeak, RightPeak, MidPeak, LeftBass ... MidTreble
};

// Fills the sound values and points the sound arrays at the frame.
void analyseSound(const int8_t* leftWave, const int8_t* rightWave, const uint8_t* leftSpectrum,
                  const uint8_t* rightSpectrum);
// Peak measure of one 512-sample waveform, 0 to 1.
double peakLevel(const int8_t* samples);
const SoundValues& soundValues();
// The script's nine sound variables, as a layer keeps them bound, and the
// music variables of a script that set $useMusic in its init.
struct SoundBinding {
  double* slot[kSoundVariableCount];  // LeftPeak ... MidTreble, in order
  double* music[MusicValueCount];     // LeftBass ... Tempo, in MusicValue order
  bool useMusic;
};

// Binds the script's nine sound variables, and its music variables when
// its init set $useMusic (a layer calls this after the init).
void bindSoundVariables(Script* script, SoundBinding* sound);
// Copies the frame's nine values into the bound variables; a $useMusic
// script then gets the music values, its bass and treble among them.
void refreshSoundVariables(const SoundBinding* sound);
// The music values alone, before each further block of a frame: a no-op
// for a script without $useMusic.
void refreshMusicVariables(const SoundBinding* sound);
void resetSound();

}  // namespace gloam
