// The sound side of the player: the SoundFrame built from generated signals,
// the window taken from a track, and the demo piece.
#include "hostkit/analysis.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "player/audio_source.h"
#include "player/demo.h"

namespace gloam {
namespace {

// Feeds known sounds through the analysis and checks the bytes that come out. Windows are
// interleaved stereo floats, left at even indexes; analyseWindow turns one into signed waveform
// bytes and unsigned spectrum bytes per channel. The early tests generate their windows, while the
// later ones cut them from an AudioTrack with takeWindow, and the demo test chains both calls.
// Tracks are released at the end of the test that filled them.
constexpr double kRate = 44100.0;

// A window of a sine in bin k (exact period over 512 samples) per channel.
void sineWindow(double amplitude, double leftBin, double rightBin, float* window) {
  // A whole-numbered bin fits that many full periods in the window, so the energy lands on one
  // band instead of smearing across many.
  for (int i = 0; i < kWindowFrames; i++) {
    window[i * 2] = static_cast<float>(amplitude * sin(2 * M_PI * leftBin * i / kWindowFrames));
    window[i * 2 + 1] = static_cast<float>(amplitude * sin(2 * M_PI * rightBin * i / kWindowFrames));
  }
}

int peakOf(const int8_t* wave) {
  int peak = 0;
  // Widened to int before abs, so a sample of -128 counts as 128 and a full-scale test can tell it
  // from 127.
  for (int i = 0; i < kWindowFrames; i++) peak = std::max(peak, std::abs(static_cast<int>(wave[i])));
  return peak;
}

int loudestBand(const uint8_t* spectrum) {
  int best = 0;
  // The strict comparison keeps the lowest band on a tie, and an all-zero spectrum gives 0.
  for (int k = 1; k < kSpectrumBands; k++)
    if (spectrum[k] > spectrum[best]) best = k;
  return best;
}

// Spectrum bytes follow the square root of the amplitude: 0.01 gives 255 * 0.1 = 25.5, within the
// tolerance of 26. The full-scale peak of 127 also pins the waveform's scale, since a sample of
// -1.0 must not reach -128.
TEST(PlayerAnalysis, SineWaveformAndBand) {
  struct Case {
    double amplitude;
    int bin;
    int peak;      // waveform peak, of 127
    int bandByte;  // spectrum byte in the sine's band
  } cases[] = {
      {1.0, 32, 127, 255},  // full scale reads 255 in its band
      {0.5, 10, 64, 180},   // 255 * sqrt(0.5)
      {0.01, 100, 1, 26},   // -40 dB
      {1.0, 255, 127, 255}, // the top band
  };
  static SoundFrame sound;
  float window[kWindowFrames * 2];
  for (const Case& c : cases) {
    sineWindow(c.amplitude, c.bin, c.bin, window);
    ASSERT_EQ(analyseWindow(window, &sound), 0);
    EXPECT_EQ(peakOf(sound.leftWave), c.peak) << c.bin;
    EXPECT_EQ(peakOf(sound.rightWave), c.peak) << c.bin;
    EXPECT_EQ(loudestBand(sound.leftSpectrum), c.bin);
    EXPECT_NEAR(sound.leftSpectrum[c.bin], c.bandByte, 1) << c.bin;
    // The Hann window spreads a centred sine over its two neighbours only.
    int far = c.bin > 128 ? c.bin - 10 : c.bin + 10;
    // The probe sits ten bands away, stepping down for high bins so that 255 reads band 245 and
    // not past the array.
    EXPECT_EQ(sound.leftSpectrum[far], 0) << c.bin;
  }
}

TEST(PlayerAnalysis, ChannelsStaySeparate) {
  static SoundFrame sound;
  float window[kWindowFrames * 2];
  sineWindow(0.8, 20, 60, window);
  ASSERT_EQ(analyseWindow(window, &sound), 0);
  EXPECT_EQ(loudestBand(sound.leftSpectrum), 20);
  EXPECT_EQ(loudestBand(sound.rightSpectrum), 60);
  EXPECT_EQ(sound.leftSpectrum[60], 0);
  EXPECT_EQ(sound.rightSpectrum[20], 0);
}

TEST(PlayerAnalysis, SilenceGivesZeros) {
  static SoundFrame sound;
  // Filled with a non-zero pattern so that a byte the analysis leaves unwritten fails the test.
  memset(&sound, 0x5a, sizeof sound);
  float window[kWindowFrames * 2] = {};
  ASSERT_EQ(analyseWindow(window, &sound), 0);
  for (int i = 0; i < kWindowFrames; i++) {
    ASSERT_EQ(sound.leftWave[i], 0);
    ASSERT_EQ(sound.rightWave[i], 0);
  }
  for (int k = 0; k < kSpectrumBands; k++) {
    ASSERT_EQ(sound.leftSpectrum[k], 0);
    ASSERT_EQ(sound.rightSpectrum[k], 0);
  }
}

TEST(PlayerAnalysis, OverloadClipsInsteadOfWrapping) {
  static SoundFrame sound;
  float window[kWindowFrames * 2];
  // i / 2 is the frame, so both channels swing together: even frames -3, odd frames +3. Wrapping
  // would show, as 3 * 127 = 381 would become 125 in a signed byte instead of 127.
  for (int i = 0; i < kWindowFrames * 2; i++) window[i] = (i / 2) % 2 ? 3.0f : -3.0f;
  ASSERT_EQ(analyseWindow(window, &sound), 0);
  EXPECT_EQ(sound.leftWave[0], -128);
  EXPECT_EQ(sound.leftWave[1], 127);
  EXPECT_EQ(spectrumByte(4.0), 255);
  EXPECT_EQ(spectrumByte(-1.0), 0);
  EXPECT_EQ(spectrumByte(NAN), 0);
}

TEST(PlayerAnalysis, WindowIsCentredAndPaddedWithSilence) {
  AudioTrack track;
  ASSERT_EQ(allocateTrack(&track, 1000, 44100), 0);
  // Samples hold their own frame number, negated on the right, so a value read back tells which
  // frame and channel it came from.
  for (int i = 0; i < 1000; i++) {
    track.samples[i * 2] = static_cast<float>(i);
    track.samples[i * 2 + 1] = static_cast<float>(-i);
  }
  struct Case {
    int64_t position;
    int index;  // a frame of the window
    float left;
  } cases[] = {
      {500, 0, 244.0f}, {500, 256, 500.0f}, {500, 511, 755.0f},
      {0, 255, 0.0f},   {0, 257, 1.0f},      {999, 256, 999.0f}, {999, 257, 0.0f},
  };
  float window[kWindowFrames * 2];
  for (const Case& c : cases) {
    // Index 256 is the frame at position, so index i holds frame position - 256 + i: 500 spans 244
    // to 755. Position 0 at index 255 asks for frame -1, and 999 at index 257 for frame 1000; both
    // lie outside the track and read as silence.
    takeWindow(&track, c.position, window);
    EXPECT_EQ(window[c.index * 2], c.left) << c.position << " " << c.index;
    EXPECT_EQ(window[c.index * 2 + 1], -c.left) << c.position << " " << c.index;
  }
  releaseTrack(&track);
}

TEST(PlayerDemo, ThirtySecondsOfMusicAlwaysTheSame) {
  AudioTrack first, second;
  ASSERT_EQ(synthesiseDemo(&first), 0);
  ASSERT_EQ(synthesiseDemo(&second), 0);
  EXPECT_EQ(first.frames, static_cast<int64_t>(30 * kRate));
  EXPECT_STREQ(first.title, "Gloam demo");
  EXPECT_EQ(memcmp(first.samples, second.samples, first.frames * 2 * sizeof(float)), 0);
  // Loud enough to show, never past full scale, and with low and high bands busy.
  double energy = 0;
  float peak = 0;
  for (int64_t i = 0; i < first.frames * 2; i++) {
    energy += first.samples[i] * first.samples[i];
    peak = std::max(peak, std::fabs(first.samples[i]));
  }
  double rms = sqrt(energy / (first.frames * 2));
  EXPECT_GT(rms, 0.05);
  EXPECT_LE(peak, 1.0f);
  static SoundFrame sound;
  float window[kWindowFrames * 2];
  int lowBusy = 0, highBusy = 0;
  // Steps of 4410 frames are a tenth of a second, giving 100 windows for the counts below.
  for (int64_t at = 10 * 44100; at < 20 * 44100; at += 4410) {
    takeWindow(&first, at, window);
    ASSERT_EQ(analyseWindow(window, &sound), 0);
    // Bands are 44100 / 512, about 86 Hz, apart: band 2 is near 172 Hz and band 150 near 12.9 kHz.
    lowBusy += sound.leftSpectrum[2] > 60;
    highBusy += sound.rightSpectrum[150] > 10;
  }
  EXPECT_GT(lowBusy, 30);
  EXPECT_GT(highBusy, 15);
  releaseTrack(&first);
  releaseTrack(&second);
}

}  // namespace
}  // namespace gloam
