// Built-ins for geometry, sound and 3-D: polar and cartesian conversion into
// two places, the frame's raw waveforms and spectra, and the one process-wide
// rotation that 3DSETUP sets and 3DROTATE applies.
#include "script/builtins.h"

#include <cmath>

#include "script/eval.h"

namespace gloam {

constexpr int kWaveEntries = 512;      // samples of one waveform channel
constexpr int kSpectrumEntries = 256;  // bands of one spectrum channel

// Read until the sound analysis hands over the first frame.
static const int8_t kSilentFrame[kWaveEntries] = {};

static const SoundArrays kSilentArrays = {kSilentFrame, kSilentFrame, kSilentFrame, kSilentFrame};

static struct {
  SoundArrays sound;  // the frame being drawn, or the silent frame
  double rotation[9];  // R11, R12, R13, R21 ... R33; zeros until the first 3DSETUP
} geometry = {kSilentArrays, {}};

void setSoundArrays(const SoundArrays& arrays) { geometry.sound = arrays; }

const SoundArrays& soundArrays() { return geometry.sound; }

void resetSoundArrays() { geometry.sound = kSilentArrays; }

void resetRotationMatrix() {
  for (double& r : geometry.rotation) r = 0.0;
}

// Both places first; when either is missing nothing further is evaluated.
// The places are addressed only after the values, which may grow an array.
double builtinPolar(Script* script, CallNode* call) {
  Place radius, angle;
  if (argLvalue(script, call, 0, &radius) != 0) return 0.0;
  if (argLvalue(script, call, 1, &angle) != 0) return 0.0;
  double x = argValue(script, call, 2);
  double y = argValue(script, call, 3);
  double r = std::sqrt(x * x + y * y);
  *placeAddress(radius) = r;
  *placeAddress(angle) = std::atan2(y, x);
  return r;
}

double builtinCart(Script* script, CallNode* call) {
  Place px, py;
  if (argLvalue(script, call, 0, &px) != 0) return 0.0;
  if (argLvalue(script, call, 1, &py) != 0) return 0.0;
  double r = argValue(script, call, 2);
  double angle = argValue(script, call, 3);
  double x = r * std::cos(angle);
  *placeAddress(px) = x;
  *placeAddress(py) = r * std::sin(angle);
  return x;
}

// The entry at a position 0 to 1 across an array of entries, as a signed
// byte over 256. The scaled position is clamped before it is converted, so a
// huge position reaches the last entry instead of wrapping around 32 bits;
// NaN reads entry 0.
static double entryAt(const int8_t* entries, int count, double position) {
  double p = position * (count - 1);
  int32_t i = 0;
  if (p >= count - 1)
    i = count - 1;
  else if (p > 0.0)
    i = toInteger(p);
  return entries[i] / 256.0;
}

static double soundEntry(Script* script, CallNode* call, const int8_t* entries, int count) {
  return entryAt(entries, count, argValue(script, call, 0));
}

double soundValue(SoundReader reader, double position) {
  const SoundArrays& a = geometry.sound;
  switch (reader) {
    case ReadLeftSpectrum: return entryAt(a.leftSpectrum, kSpectrumEntries, position);
    case ReadRightSpectrum: return entryAt(a.rightSpectrum, kSpectrumEntries, position);
    case ReadLeftWave: return entryAt(a.leftWave, kWaveEntries, position);
    case ReadRightWave: return entryAt(a.rightWave, kWaveEntries, position);
  }
  return 0.0;
}

double builtinLeftSpectrum(Script* script, CallNode* call) {
  return soundEntry(script, call, geometry.sound.leftSpectrum, kSpectrumEntries);
}

double builtinRightSpectrum(Script* script, CallNode* call) {
  return soundEntry(script, call, geometry.sound.rightSpectrum, kSpectrumEntries);
}

double builtinLeftWave(Script* script, CallNode* call) {
  return soundEntry(script, call, geometry.sound.leftWave, kWaveEntries);
}

double builtinRightWave(Script* script, CallNode* call) {
  return soundEntry(script, call, geometry.sound.rightWave, kWaveEntries);
}

// Rz(az) * Rx(ax) * Ry(ay): turn about y first, then x, then z.
double builtin3dSetup(Script* script, CallNode* call) {
  double ax = argValue(script, call, 0);
  double ay = argValue(script, call, 1);
  double az = argValue(script, call, 2);
  double cx = std::cos(ax), sx = std::sin(ax);
  double cy = std::cos(ay), sy = std::sin(ay);
  double cz = std::cos(az), sz = std::sin(az);
  double* m = geometry.rotation;
  m[0] = cy * cz - sx * sy * sz;
  m[1] = -cx * sz;
  m[2] = cz * sy + sx * cy * sz;
  m[3] = sx * sy * cz + cy * sz;
  m[4] = cx * cz;
  m[5] = sy * sz - sx * cy * cz;
  m[6] = -cx * sy;
  m[7] = sx;
  m[8] = cx * cy;
  return 0.0;
}

// The point is read whole before anything is stored, so a point may be
// rotated in place.
double builtin3dRotate(Script* script, CallNode* call) {
  Place p[3];
  for (int i = 0; i < 3; i++)
    if (argLvalue(script, call, i, &p[i]) != 0) return 0.0;
  double x = argValue(script, call, 3);
  double y = argValue(script, call, 4);
  double z = argValue(script, call, 5);
  const double* m = geometry.rotation;
  *placeAddress(p[0]) = m[0] * x + m[1] * y + m[2] * z;
  *placeAddress(p[1]) = m[3] * x + m[4] * y + m[5] * z;
  *placeAddress(p[2]) = m[6] * x + m[7] * y + m[8] * z;
  return 0.0;
}

}  // namespace gloam
