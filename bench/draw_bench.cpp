// Cost of drawing at 1920 x 1080: one frame of the built-in default waveform
// script, three particle systems of 255 particles, and a line whose ends lie
// a billion pixels out against a line across the picture.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/draw.h"
#include "engine/frame.h"
#include "engine/library.h"
#include "engine/particles.h"
#include "engine/settings.h"
#include "engine/waveform.h"
#include "script/compiler.h"
#include "script/diagnostics.h"
#include "script/eval.h"

namespace gloam {
namespace {

// Times single drawing calls of the engine with Google Benchmark. Each benchmark first calls
// openPicture, because settings, frame and pictures are engine-wide state that an earlier
// benchmark has drawn on. The script benchmarks then compile and bind their scripts before the
// timed loop, so only drawing is measured, and release them after it. The line and mark benchmarks
// pass fixed coordinates straight to the drawing calls.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

std::vector<uint32_t> hostPixels;

void openPicture() {
  setReportMode(Console);
  resetFrame();
  resetSettings();
  // Set after resetSettings, which could otherwise replace it, and before setupFrame so that it is
  // in place when the frame is laid out.
  settings().value[LetterBoxPercent] = 100;
  hostPixels.assign(static_cast<size_t>(kWidth) * kHeight, 0);
  setupFrame(hostPixels.data(), kWidth, kHeight, kWidth);
  allocatePictures();
}

Script* compileString(const char* text) { return compileText(text, strlen(text), "bench"); }

void defaultWaveformFrame(benchmark::State& state) {
  openPicture();
  Script* s = compileString(builtinDefaultSource(Waveform));
  if (!s) {
    state.SkipWithError("the default waveform script did not compile");
    return;
  }
  WaveformBindings w;
  bindWaveformScript(&w, s);
  for (auto _ : state) drawWaveformScript(&w, kWidth, kHeight, 0);
  // Read from the binding before the script it was bound to is released.
  state.counters["steps"] = w.steps;
  releaseScript(s);
}
BENCHMARK(defaultWaveformFrame)->Name("waveform/default_script_frame_ns");

void threeParticleSystems(benchmark::State& state) {
  openPicture();
  // Size and style vary with the particle number: particle 100 gets size 0.004 + 0.01 = 0.014 and
  // style 100 % 3 = 1.
  const char* text =
      "(declare init (set $numParticles 255) (set $useBlendType 1))"
      "(declare particle (set $x (* 0.8 (sin (* $particle 0.37)))) (set $y (* 0.8 (cos (* $particle 0.23))))"
      " (set $size (+ 0.004 (* 0.0001 $particle))) (set $fade 0.3) (set $style (% $particle 3))"
      " (set $xend (* $x 0.5)) (set $yend (* $y 0.5)))";
  Script* systems[kParticleSlots];
  ParticleBindings bindings[kParticleSlots];
  for (int i = 0; i < kParticleSlots; ++i) {
    // Compiled afresh for each slot, so every binding has a script of its own.
    systems[i] = compileString(text);
    if (!systems[i]) {
      state.SkipWithError("the particle script did not compile");
      return;
    }
    bindParticleScript(&bindings[i], systems[i]);
  }
  for (auto _ : state)
    for (ParticleBindings& p : bindings) drawParticleScript(&p, kWidth, kHeight, 0.25);
  state.counters["particles"] = 3 * bindings[0].count;
  for (Script* s : systems) releaseScript(s);
}
BENCHMARK(threeParticleSystems)->Name("particles/three_systems_of_255_frame_ns");

void farLine(benchmark::State& state) {
  openPicture();
  // The ends a script would give for -1e9 and 1e9.
  int32_t lo = toInteger(-1e9), hi = toInteger(1e9);
  for (auto _ : state) {
    drawLine(lo, lo, hi, hi, 200, Replace);
    // Makes the compiler treat the pixels as read, so the drawing's stores cannot be dropped.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(farLine)->Name("line/from_-1e9_to_1e9_ns");

void lineAcross(benchmark::State& state) {
  openPicture();
  for (auto _ : state) {
    drawLine(0, 0, kWidth - 1, kHeight - 1, 200, Replace);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(lineAcross)->Name("line/across_the_picture_ns");

void hugeMark(benchmark::State& state) {
  openPicture();
  for (auto _ : state) {
    // Centred at 960, 540; the extents still fit a signed 32-bit integer, whose maximum is
    // 2147483647.
    drawParticleMark(kWidth / 2, kHeight / 2, 0, 0, 2000000000, 2000000000, 200, 0, Replace);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(hugeMark)->Name("mark/extents_of_millions_of_pixels_ns");

}  // namespace
}  // namespace gloam

BENCHMARK_MAIN();
