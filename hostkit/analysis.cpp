// The frame's sound as the module wants it: 512 stereo samples become signed
// 8-bit waveforms and two 256-band spectra from a Hann-windowed real FFT.
#include "hostkit/analysis.h"

#include <kiss_fftr.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace gloam {

// A periodic Hann window has a coherent gain of 1/2, so a sine of amplitude
// A centred in bin k gives a magnitude of A * N / 4 there.
constexpr double kFullScaleMagnitude = kWindowFrames / 4.0;

static struct {
  kiss_fftr_cfg transform;
  float hann[kWindowFrames];
  float input[kWindowFrames];
  kiss_fft_cpx output[kWindowFrames / 2 + 1];
} analysis;

// Builds the window and the transform once: 0 or -1.
static int prepareAnalysis() {
  if (analysis.transform) return 0;
  for (int i = 0; i < kWindowFrames; i++)
    analysis.hann[i] = static_cast<float>(0.5 - 0.5 * cos(2.0 * M_PI * i / kWindowFrames));
  analysis.transform = kiss_fftr_alloc(kWindowFrames, 0, nullptr, nullptr);
  return analysis.transform ? 0 : -1;
}

static int8_t waveSample(float value) {
  long scaled = lrintf(value * 127.0f);
  if (scaled > 127) scaled = 127;
  if (scaled < -128) scaled = -128;
  return static_cast<int8_t>(scaled);
}

uint8_t spectrumByte(double amplitude) {
  if (!(amplitude > 0.0)) return 0;
  double byte = 255.0 * sqrt(amplitude);
  return byte >= 255.0 ? 255 : static_cast<uint8_t>(lrint(byte));
}

// One channel (0 left, 1 right) of the window into its waveform and spectrum.
static void analyseChannel(const float* window, int channel, int8_t* wave, uint8_t* spectrum) {
  for (int i = 0; i < kWindowFrames; i++) {
    float value = window[i * 2 + channel];
    wave[i] = waveSample(value);
    analysis.input[i] = value * analysis.hann[i];
  }
  kiss_fftr(analysis.transform, analysis.input, analysis.output);
  for (int k = 0; k < kSpectrumBands; k++) {
    double re = analysis.output[k].r, im = analysis.output[k].i;
    spectrum[k] = spectrumByte(sqrt(re * re + im * im) / kFullScaleMagnitude);
  }
}

int analyseWindow(const float* window, SoundFrame* sound) {
  if (prepareAnalysis() != 0) return -1;
  sound->reserved = 0;
  analyseChannel(window, 0, sound->leftWave, sound->leftSpectrum);
  analyseChannel(window, 1, sound->rightWave, sound->rightSpectrum);
  return 0;
}

void resetAnalysis() {
  if (analysis.transform) kiss_fftr_free(analysis.transform);
  memset(&analysis, 0, sizeof analysis);
}

}  // namespace gloam
