// Sound analysis: once a frame, before any layer runs, the host's waveforms
// become the nine measures colour, waveform and particle scripts read, and
// the frame's raw arrays are handed to the sound built-ins.
#include "engine/sound.h"

#include "engine/layer_slot.h"
#include "platform/clock.h"
#include "script/builtins.h"
#include "script/exchange.h"

namespace gloam {

constexpr int kWaveSamples = 512;  // samples of one channel's waveform
constexpr double kPeakCap = 127;   // a level above this counts as full scale

// The variables a script sees, in the order of SoundValues.
static const Exchange kSoundNames[kSoundVariableCount] = {
    Exchange::LeftPeak,   Exchange::RightPeak,   Exchange::MidPeak,
    Exchange::LeftBass,   Exchange::RightBass,   Exchange::MidBass,
    Exchange::LeftTreble, Exchange::RightTreble, Exchange::MidTreble,
};

struct SoundState {
  SoundValues values;
};

static SoundState state;

double peakLevel(const int8_t* samples) {
  double sum = 0;
  int previous = samples[0];
  for (int i = 1; i < kWaveSamples; i++) {
    int d = previous - samples[i];
    sum += d < 0 ? -d : d;
    previous = samples[i];
  }
  double level = sum / 256;
  if (level > kPeakCap) level = kPeakCap;
  return level / kPeakCap;
}

void analyseSound(const int8_t* leftWave, const int8_t* rightWave, const uint8_t* leftSpectrum,
                  const uint8_t* rightSpectrum) {
  double* v = state.values.value;
  v[0] = peakLevel(leftWave);
  v[1] = peakLevel(rightWave);
  v[2] = (v[0] + v[1]) / 2;
  // Bass and treble are names scripts may use; they always read 0.
  v[3] = v[4] = 0;
  v[5] = (v[3] + v[4]) / 2;
  v[6] = v[7] = 0;
  v[8] = (v[6] + v[7]) / 2;
  SoundArrays arrays;
  arrays.leftWave = leftWave;
  arrays.rightWave = rightWave;
  arrays.leftSpectrum = reinterpret_cast<const int8_t*>(leftSpectrum);
  arrays.rightSpectrum = reinterpret_cast<const int8_t*>(rightSpectrum);
  setSoundArrays(arrays);
  analyseMusic(leftSpectrum, rightSpectrum, tickNow());
}

const SoundValues& soundValues() { return state.values; }

void bindSoundVariables(Script* script, SoundBinding* sound) {
  for (int i = 0; i < kSoundVariableCount; i++) sound->slot[i] = findVariable(script, exchangeName(kSoundNames[i]));
  sound->useMusic = flagOf(getVariable(script, exchangeName(Exchange::UseMusic))) != 0;
  for (int i = 0; i < MusicValueCount; i++)
    sound->music[i] = sound->useMusic ? findVariable(script, musicName(i)) : nullptr;
}

void refreshSoundVariables(const SoundBinding* sound) {
  for (int i = 0; i < kSoundVariableCount; i++)
    if (sound->slot[i]) *sound->slot[i] = state.values.value[i];
  refreshMusicVariables(sound);
}

void refreshMusicVariables(const SoundBinding* sound) {
  if (!sound->useMusic) return;
  const MusicValues& music = musicValues();
  for (int i = 0; i < MusicValueCount; i++)
    if (sound->music[i]) *sound->music[i] = music.value[i];
}

void resetSound() {
  state = SoundState{};
  resetSoundArrays();
  resetMusic();
}

}  // namespace gloam
