// Tests of the sound analysis: the peak measure of a waveform and the nine
// values and variables scripts see.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "engine/sound.h"
#include "script/builtins.h"

namespace gloam {
namespace {

// Feeds made-up waves of 512 samples through the sound analysis and compares the results with
// numbers worked out by hand. Analysis results live in shared state, which soundValues and
// soundArrays expose and resetSound clears. For scripts the order is bind, analyse, refresh: the
// refresh carries the latest values into the bound variables.
struct PeakCase {
  const char* what;
  int8_t even, odd;  // samples alternate even, odd, even ...
  double peak;
};

void fillAlternating(int8_t* wave, int8_t even, int8_t odd) {
  for (int i = 0; i < 512; i++) wave[i] = (i % 2) ? odd : even;
}

TEST(SoundTest, PeakLevelOfAlternatingWaves) {
  // The peak is the sum of the 511 steps between neighbours, divided by 256 and 127 and capped at
  // 1. Steps of 32 give 16352, or about 0.50; steps of 64 give 32704, just over 1.
  const PeakCase cases[] = {
      {"equal samples", 5, 5, 0.0},
      {"0 and 32", 0, 32, 16352.0 / 256 / 127},
      {"127 and -128, signed", 127, -128, 1.0},
      {"0 and 64, capped", 0, 64, 1.0},
      {"-1 and 1", -1, 1, 511.0 * 2 / 256 / 127},
  };
  int8_t wave[512];
  for (const PeakCase& c : cases) {
    fillAlternating(wave, c.even, c.odd);
    EXPECT_DOUBLE_EQ(peakLevel(wave), c.peak) << c.what;
  }
}

TEST(SoundTest, AnalysisFillsValuesAndArrays) {
  resetSound();
  int8_t left[512], right[512];
  uint8_t leftSpectrum[256], rightSpectrum[256];
  fillAlternating(left, 0, 32);
  fillAlternating(right, 0, 0);
  memset(leftSpectrum, 200, sizeof leftSpectrum);
  memset(rightSpectrum, 1, sizeof rightSpectrum);
  analyseSound(left, right, leftSpectrum, rightSpectrum);
  const double* v = soundValues().value;
  double leftPeak = 16352.0 / 256 / 127;
  EXPECT_DOUBLE_EQ(v[0], leftPeak);
  EXPECT_DOUBLE_EQ(v[1], 0.0);
  EXPECT_DOUBLE_EQ(v[2], leftPeak / 2);
  for (int i = 3; i < kSoundVariableCount; i++) EXPECT_EQ(v[i], 0.0) << i;
  // The arrays point at the caller's buffers and are no copies, so the buffers must outlive their
  // use.
  EXPECT_EQ(soundArrays().leftWave, left);
  EXPECT_EQ(soundArrays().rightWave, right);
  EXPECT_EQ(soundArrays().leftSpectrum[0], static_cast<int8_t>(200));  // spectrum bytes read signed
  EXPECT_EQ(soundArrays().rightSpectrum, reinterpret_cast<const int8_t*>(rightSpectrum));
  resetSound();
  EXPECT_EQ(soundValues().value[0], 0.0);
  EXPECT_NE(soundArrays().leftWave, left);
}

TEST(SoundTest, BoundVariablesReceiveTheFrameValuesByName) {
  resetSound();
  Script* script = newScript();
  ASSERT_NE(script, nullptr);
  // Looked up before binding, so the bind has to find this same variable despite the different
  // case.
  double* midPeak = findVariable(script, "midpeak");  // names compare without case
  *midPeak = 42;
  SoundBinding sound;
  bindSoundVariables(script, &sound);
  EXPECT_EQ(sound.slot[2], midPeak);
  int8_t left[512], right[512];
  uint8_t spectrum[256] = {};
  fillAlternating(left, 127, -128);
  fillAlternating(right, 0, 0);
  analyseSound(left, right, spectrum, spectrum);
  refreshSoundVariables(&sound);
  EXPECT_EQ(getVariable(script, "LeftPeak"), 1.0);
  EXPECT_EQ(getVariable(script, "RightPeak"), 0.0);
  // The mean of the left peak 1.0 and the right peak 0.0, replacing the 42.
  EXPECT_EQ(*midPeak, 0.5);
  EXPECT_EQ(getVariable(script, "MidTreble"), 0.0);
  releaseScript(script);
  resetSound();
}

}  // namespace
}  // namespace gloam
