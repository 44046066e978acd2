// Music analysis: once a frame, beside the sound measures, the frame's spectra
// become band levels with automatic gain, a loudness, onsets, and a causal
// beat tracker's beat, phase and tempo. Scripts that set $useMusic read them.
#pragma once

#include <cstdint>

namespace gloam {

// The values a $useMusic script reads, in the order of kMusicNames.
enum MusicValue : int {
  MusicLeftBass = 0,
  MusicRightBass,
  MusicMidBass,
  MusicLeftTreble,
  MusicRightTreble,
  MusicMidTreble,
  MusicBass,
  MusicMiddle,
  MusicTreble,
  MusicLoudness,
  MusicOnset,
  MusicBeat,
  MusicBeatPhase,
  MusicTempo,
  MusicValueCount,
};

// Band edges in spectrum bands (band k is the FFT bin k of a 512-sample
// window: at 44.1 kHz it is centred on k x 86.1 Hz).
constexpr int kBassFirst = 0, kBassLast = 3;        // up to about 300 Hz
constexpr int kMiddleFirst = 4, kMiddleLast = 27;   // about 300 Hz to 2.4 kHz
constexpr int kTrebleFirst = 28, kTrebleLast = 255;  // about 2.4 kHz and up

constexpr double kMinTempo = 60;   // beats a minute the tracker may choose
constexpr double kMaxTempo = 200;
constexpr double kPulseHalfLife = 0.1;  // s: Onset and Beat halve every 100 ms

struct MusicValues {
  double value[MusicValueCount];
};

// One frame of analysis from the two 256-band spectra, at tick now (ms).
// The time between frames comes from the ticks, so 30 and 60 frames a
// second give the same levels and beats.
void analyseMusic(const uint8_t* leftSpectrum, const uint8_t* rightSpectrum, int32_t now);
const MusicValues& musicValues();
// The script-facing name of a value.
const char* musicName(int value);

// True on a frame in which a tracked beat falls.
bool musicBeatNow();
// The tracked beat period in ms, 0 until the tracker has locked.
int32_t musicBeatPeriodMs();

// Whether a layer's hold that ended at tick end may give way at now. With
// "Change Looks on the Beat (True-False)" on and the tracker locked, the
// change waits for the next tracked beat, at most one beat period or 1 s;
// otherwise it may at once.
bool holdMayEnd(int32_t end, int32_t now);

// Back to the state at load (tests).
void resetMusic();

}  // namespace gloam
