// The demo piece: about thirty seconds of music synthesised in code (drums,
// bass and chords), so the player has something to show without a file.
// 120 beats a minute, one chord a bar (A minor, F, C, G), in sections.
#include "player/demo.h"

#include <cmath>
#include <cstdio>

#include "gloam/module.h"
#include "hostkit/module_host.h"

namespace gloam {

constexpr double kBeat = 0.5;            // seconds a beat at 120 beats a minute
constexpr double kBar = 4 * kBeat;
constexpr int kBars = 15;                // 15 bars of 2 s make the 30 s
constexpr double kTwoPi = 6.283185307179586;

// Semitones above A of each bar's chord (root, third, fifth) and its root
// an octave below for the bass.
static const int kChords[4][3] = {{0, 3, 7}, {-4, 0, 3}, {3, 7, 10}, {-2, 2, 5}};

// Which parts play in each bar: kick, snare, hats, bass.
static const char kSections[kBars][5] = {
    "....", "....", "k...", "k.hb", "kshb", "kshb", "kshb", "kshb",
    "kshb", "kshb", "..h.", "..hb", "kshb", "kshb", "k..b"};

static struct {
  uint32_t noise;  // xorshift state; fixed seed keeps the piece the same
  double bassLow;  // one-pole low-pass states
  double padLow[2];
  double hatLast;
  double chordHz[4][3];  // each chord's notes, worked out once
  double bassHz[4];
} demo;

static double noise() {
  demo.noise ^= demo.noise << 13;
  demo.noise ^= demo.noise >> 17;
  demo.noise ^= demo.noise << 5;
  return demo.noise / 2147483648.0 - 1.0;
}

static double noteHz(double semitonesFromA, int octaveShift) {
  return 220.0 * pow(2.0, semitonesFromA / 12.0 + octaveShift);
}

static double saw(double hz, double t) {
  double phase = hz * t;
  return 2.0 * (phase - floor(phase)) - 1.0;
}

// Kick: a sine falling from 150 Hz to 50 Hz, its phase integrated exactly.
static double kick(double t) {
  if (t > 0.4) return 0.0;
  double phase = kTwoPi * (50.0 * t + 100.0 * (1.0 - exp(-30.0 * t)) / 30.0);
  return 0.9 * sin(phase) * exp(-8.0 * t);
}

static double snare(double t, double n) {
  if (t > 0.3) return 0.0;
  return 0.35 * n * exp(-18.0 * t) + 0.25 * sin(kTwoPi * 185.0 * t) * exp(-20.0 * t);
}

// One stereo frame at time t (seconds) into left and right.
static void demoFrame(double t, double* left, double* right) {
  int bar = static_cast<int>(t / kBar);
  if (bar >= kBars) bar = kBars - 1;
  const char* parts = kSections[bar];
  const double* chord = demo.chordHz[bar % 4];
  double inBar = t - bar * kBar;
  double inBeat = fmod(inBar, kBeat);
  double inEighth = fmod(inBar, kBeat / 2);
  int beat = static_cast<int>(inBar / kBeat);
  double n = noise();

  double drums = 0.0, hats = 0.0;
  if (parts[0] == 'k') drums += kick(inBeat);
  if (parts[1] == 's' && (beat == 1 || beat == 3)) drums += snare(inBeat, n);
  if (parts[2] == 'h') {
    double high = n - demo.hatLast;  // a first difference keeps the hiss bright
    bool offBeat = inBeat >= kBeat / 2;
    hats = high * exp(-60.0 * inEighth) * (offBeat ? 0.16 : 0.08);
  }
  demo.hatLast = n;

  double bass = 0.0;
  if (parts[3] == 'b') {
    double raw = saw(demo.bassHz[bar % 4], t) * exp(-5.0 * inEighth);
    demo.bassLow += 0.08 * (raw - demo.bassLow);
    bass = 0.45 * demo.bassLow;
  }

  double swell = 0.6 + 0.4 * sin(kTwoPi * t / kBar - 1.5);  // each chord breathes
  double pad[2] = {0.0, 0.0};
  for (int v = 0; v < 3; v++) {
    double hz = chord[v];
    pad[v % 2] += saw(hz * 1.003, t);
    pad[(v + 1) % 2] += saw(hz * 0.997, t);
  }
  for (int c = 0; c < 2; c++) {
    demo.padLow[c] += 0.12 * (pad[c] - demo.padLow[c]);
    pad[c] = 0.09 * swell * demo.padLow[c];
  }

  double fade = t < 0.5 ? t / 0.5 : 1.0;
  double end = kDemoSeconds - t;
  if (end < 2.0) fade *= end > 0.0 ? end / 2.0 : 0.0;
  double mid = drums + bass;
  *left = tanh((mid + pad[0] + 0.6 * hats) * fade);
  *right = tanh((mid + pad[1] + hats) * fade);
}

// The library at its best, a look every five seconds: bright palettes that
// flash and turn on the beat, waveforms that swell with the bass, particles
// that burst on the beat, and moves that fill the frame.
static const DemoLook kLooks[] = {
    {0, "Moves/swirl.sms", "Color/phasewheel.scs", "WaveForm/beatstar.sws", "Particle/beatburst.sps"},
    {5000, "Moves/kaleidoscope.sms", "Color/loudsunset.scs", "WaveForm/bassring.sws", "Particle/kickrays.sps"},
    {10000, "Moves/vortex.sms", "Color/bassglow.scs", "WaveForm/lissabeat.sws", "Particle/fountain.sps"},
    {15000, "Moves/flower.sms", "Color/breathe.scs", "WaveForm/pulsebars.sws", "Particle/confetti.sps"},
    {20000, "Moves/zoom.sms", "Color/pulse.scs", "WaveForm/orbitwave.sws", "Particle/sparks.sps"},
    {25000, "Moves/twister.sms", "Color/tempohue.scs", "WaveForm/twinscope.sws", "Particle/bassbubbles.sps"},
};
constexpr int kLookCount = sizeof kLooks / sizeof kLooks[0];

static struct {
  int next;        // the look posted next
  int64_t lastMs;  // the time of the last call
} looks = {0, -1};

const DemoLook* demoLooks(int* count) {
  *count = kLookCount;
  return kLooks;
}

void advanceDemoLooks(int64_t ms) {
  if (ms < looks.lastMs) looks.next = 0;
  looks.lastMs = ms;
  int due = looks.next;
  while (due < kLookCount && kLooks[due].atMs <= ms) due++;
  if (due == looks.next) return;
  const DemoLook& look = kLooks[due - 1];  // a late call skips to the latest look
  postModuleScript(GLOAM_REQUEST_NEXT_MOVE, look.move);
  postModuleScript(GLOAM_REQUEST_NEXT_COLOR, look.color);
  postModuleScript(GLOAM_REQUEST_NEXT_WAVEFORM, look.wave);
  postModuleScript(GLOAM_REQUEST_NEXT_PARTICLE, look.particle);
  looks.next = due;
}

void resetDemoLooks() { looks = {0, -1}; }

int synthesiseDemo(AudioTrack* track) {
  int64_t frames = static_cast<int64_t>(kDemoSeconds * kDemoSampleRate);
  if (allocateTrack(track, frames, kDemoSampleRate) != 0) return -1;
  demo = {};
  demo.noise = 0x9e3779b9u;
  for (int c = 0; c < 4; c++) {
    for (int v = 0; v < 3; v++) demo.chordHz[c][v] = noteHz(kChords[c][v], 0);
    demo.bassHz[c] = noteHz(kChords[c][0], -2);
  }
  for (int64_t i = 0; i < frames; i++) {
    double left, right;
    demoFrame(static_cast<double>(i) / kDemoSampleRate, &left, &right);
    track->samples[i * 2] = static_cast<float>(left);
    track->samples[i * 2 + 1] = static_cast<float>(right);
  }
  snprintf(track->title, kTagSize, "Gloam demo");
  track->artist[0] = '\0';
  return 0;
}

}  // namespace gloam
