// Interpreter speed against native code: the built-in default move script
// bound and run per pixel as the movemap runs it, over a 1280x720 map, and
// one 256-entry palette of the built-in default colour script; beside each,
// the same computation written in C++. Prints ns per item and the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/colormap.h"
#include "script/compiler.h"
#include "script/eval.h"
#include "script/random.h"
#include "script/script.h"

using namespace gloam;

namespace {

// Init draws $a0, $a1 and $a2 once, so they stay constant over the whole map; the move block then
// writes $srcRadius and $srcTheta and leaves $srcX and $srcY alone. The spelling here differs in
// case from the names bindMove looks up, such as UsePolar, so the binding relies on names matching
// whatever their case.
const char kDefaultMove[] =
    "(declare init (set $usePolar 1) (set $useAspect 1) (set $a0 (+ 2 (rnd 16))) (set $a1 (+ "
    ".002 (rnd .02))) (set $a2 (+ .002 (rnd .006)))) (declare move (set $srcRadius (pos (- "
    "$radius $a2))) (set $srcTheta (+ $theta (* $a1 (sin (* $a0 $radius))))))";
const char kDefaultColor[] =
    "(declare init (set $useHSV 1) (set $useTime 1)) (declare color (set $h (* $time 0.05)) "
    "(set $v (* $value 2.0)) (set $s (* 2 (- 1 $value))))";

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kPixels = kWidth * kHeight;
constexpr double kPi = 3.14159265358979323846;
constexpr double kColorTime = 3.7;  // seconds of script time for the palette

// The fastest run of each benchmark, for the labels and the closing line.
struct Figures {
  // Zero means not measured, as when a filter left the benchmark out; main prints a line only when
  // its figures are above zero.
  double scriptMove = 0, nativeMove = 0;        // ns per pixel
  double scriptPalette = 0, nativePalette = 0;  // ns per palette
  double loopPass = 0;                          // ns per pass of a script loop
};
// Shared by the benchmarks, which write it, and main, which reads it after they have run. The
// library may call a benchmark function several times while it settles the iteration count, and
// each call overwrites the figures of the one before.
Figures figures;

// The fastest run of a benchmark, per item: the machine is shared, and the
// fastest run is the one least disturbed by other work.
double perItem(double bestNs, int64_t items) { return bestNs / static_cast<double>(items); }

// The move script as the movemap holds it: slots bound once, flags read
// after init, the move block kept.
struct MoveSetup {
  Script* script;
  double *x, *y, *radius, *theta, *srcX, *srcY, *srcRadius, *srcTheta;
  bool requireRadius, requireTheta, usePolar, useAspect;
  CallNode* move;
};

// NaN is the one value not equal to itself, so the first test makes a NaN variable count as off
// instead of as non-zero.
bool flag(Script* s, const char* name) {
  double v = getVariable(s, name);
  return v == v && v != 0.0;
}

// The order matters: the seed must come before init, where the script calls rnd, and a fixed seed
// gives moveScript and moveNative the same coefficients. When compiling fails the script is null;
// when init fails the script is set but the slots and the move block stay null. The caller
// releases the script.
MoveSetup bindMove() {
  MoveSetup m{};
  // The length leaves out the terminating zero of the array.
  m.script = compileText(kDefaultMove, sizeof kDefaultMove - 1, "Internal");
  if (!m.script) return m;
  seedRandom(2024);
  setVariable(m.script, "Pi", kPi);
  if (runBlock(m.script, "init") != 0) return m;
  m.x = findVariable(m.script, "X");
  m.y = findVariable(m.script, "Y");
  m.radius = findVariable(m.script, "Radius");
  m.theta = findVariable(m.script, "Theta");
  m.srcX = findVariable(m.script, "SrcX");
  m.srcY = findVariable(m.script, "SrcY");
  m.srcRadius = findVariable(m.script, "SrcRadius");
  m.srcTheta = findVariable(m.script, "SrcTheta");
  m.requireRadius = flag(m.script, "RequireRadius");
  m.requireTheta = flag(m.script, "RequireTheta");
  m.usePolar = flag(m.script, "UsePolar");
  m.useAspect = flag(m.script, "UseAspect");
  // The default script reads $radius and $theta but sets neither require flag, so this line is
  // what gets them computed for each pixel.
  if (m.usePolar) m.requireRadius = m.requireTheta = true;
  m.move = findBlock(m.script, "move");
  return m;
}

// A normalised source point to a 16.16 map entry, clamped to the picture.
inline void storeEntry(int32_t* entry, double px, double py, double scale, double hw, double hh) {
  // With a scale of 640 and centre 640, 360, the point (1, 0.5) gives 1280 and 680; x is then
  // clamped to 1279, and the stored entry is 83820544, 44564480.
  double sx = px * scale + hw;
  double sy = py * scale + hh;
  // Written as a negated comparison so that NaN goes to 0 along with the negatives; converting NaN
  // to an integer below would be undefined.
  if (!(sx >= 0.0)) sx = 0.0;
  if (sx > kWidth - 1) sx = kWidth - 1;
  if (!(sy >= 0.0)) sy = 0.0;
  if (sy > kHeight - 1) sy = kHeight - 1;
  entry[0] = static_cast<int32_t>(sx * 65536.0);
  entry[1] = static_cast<int32_t>(sy * 65536.0);
}

void scriptMap(const MoveSetup& m, int32_t* map) {
  double hw = kWidth / 2.0, hh = kHeight / 2.0;
  // Half the longer side, 640 here, divides both axes, so circles stay round: nx runs from -1 to
  // just under 1, ny from -0.5625 to about 0.561.
  double scale = hw > hh ? hw : hh;
  for (int row = 0; row < kHeight; row++) {
    double ny = (row - hh) / scale;
    for (int col = 0; col < kWidth; col++) {
      double nx = (col - hw) / scale;
      *m.x = nx;
      *m.srcX = *m.x;
      *m.y = ny;
      *m.srcY = *m.y;
      // The source slots start each pixel as the pixel's own position, so a coordinate the script
      // does not assign maps to itself. They must be set again every time, since the slots keep
      // what the previous pixel's evaluation left in them.
      if (m.requireRadius) *m.srcRadius = *m.radius = std::sqrt(nx * nx + ny * ny);
      if (m.requireTheta) *m.srcTheta = *m.theta = std::atan2(ny, nx);
      evalCall(m.script, m.move);
      double px = *m.srcX, py = *m.srcY;
      // In polar mode the result is taken from the radius and angle alone, and whatever is in SrcX
      // and SrcY is dropped.
      if (m.usePolar) {
        px = *m.srcRadius * std::cos(*m.srcTheta);
        py = *m.srcRadius * std::sin(*m.srcTheta);
      }
      storeEntry(map + 2 * (row * kWidth + col), px, py, scale, hw, hh);
    }
  }
}

// Walks the same grid and stores through the same storeEntry as scriptMap, so a difference between
// the maps can come only from how the source point is computed.
void nativeMap(double a0, double a1, double a2, int32_t* map) {
  double hw = kWidth / 2.0, hh = kHeight / 2.0;
  double scale = hw > hh ? hw : hh;
  for (int row = 0; row < kHeight; row++) {
    double ny = (row - hh) / scale;
    for (int col = 0; col < kWidth; col++) {
      double nx = (col - hw) / scale;
      double px, py;
      bench::defaultMoveSource(nx, ny, a0, a1, a2, &px, &py);
      storeEntry(map + 2 * (row * kWidth + col), px, py, scale, hw, hh);
    }
  }
}

void moveScript(benchmark::State& state) {
  MoveSetup m = bindMove();
  if (!m.script || !m.move) {
    state.SkipWithError("the default move script did not compile");
    return;
  }
  std::vector<int32_t> map(2 * kPixels);
  std::vector<int32_t> native(2 * kPixels);
  // The reference map is made outside the timed loop, with the coefficients this script's init
  // drew; other coefficients would make the comparison below meaningless.
  nativeMap(getVariable(m.script, "a0"), getVariable(m.script, "a1"), getVariable(m.script, "a2"),
            native.data());
  // Each pass times the script and then the native map, so both see the same
  // load on a shared machine; the ratio is taken from the fastest of each.
  double a0 = getVariable(m.script, "a0"), a1 = getVariable(m.script, "a1"), a2 = getVariable(m.script, "a2");
  std::vector<int32_t> paired(2 * kPixels);
  // Starting at infinity lets the first pass set the minimum.
  double best = HUGE_VAL, bestNative = HUGE_VAL;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    scriptMap(m, map.data());
    // These two calls make the compiler treat the map as read, so its stores are neither dropped
    // nor moved past the clock reading.
    benchmark::DoNotOptimize(map.data());
    benchmark::ClobberMemory();
    best = std::fmin(best, bench::elapsedNs(start));
    start = std::chrono::steady_clock::now();
    nativeMap(a0, a1, a2, paired.data());
    benchmark::DoNotOptimize(paired.data());
    benchmark::ClobberMemory();
    bestNative = std::fmin(bestNative, bench::elapsedNs(start));
  }
  figures.scriptMove = perItem(best, kPixels);
  // Replaces the figure moveNative left, so the ratio here and in main comes from the paired runs.
  figures.nativeMove = perItem(bestNative, kPixels);
  long differing = 0;
  // Counts coordinates, not pixels: a pixel off in both x and y adds 2. The comparison is exact,
  // down to the last bit of the 16.16 values.
  for (int i = 0; i < 2 * kPixels; i++) differing += map[i] != native[i];
  state.counters["ns_per_pixel"] = figures.scriptMove;
  std::string label =
      differing ? "MAP DIFFERS from native in " + std::to_string(differing) + " values" : "map equals native";
  if (figures.nativeMove > 0) {
    char ratio[64];
    snprintf(ratio, sizeof ratio, ", ratio %.2fx native", figures.scriptMove / figures.nativeMove);
    label += ratio;
  }
  state.SetLabel(label);
  releaseScript(m.script);
}

void moveNative(benchmark::State& state) {
  MoveSetup m = bindMove();
  if (!m.script) {
    state.SkipWithError("the default move script did not compile");
    return;
  }
  double a0 = getVariable(m.script, "a0"), a1 = getVariable(m.script, "a1"), a2 = getVariable(m.script, "a2");
  // Only the three coefficients are needed from the script, so it can go before the timing starts.
  releaseScript(m.script);
  std::vector<int32_t> map(2 * kPixels);
  double best = HUGE_VAL;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    nativeMap(a0, a1, a2, map.data());
    benchmark::DoNotOptimize(map.data());
    benchmark::ClobberMemory();
    best = std::fmin(best, bench::elapsedNs(start));
  }
  figures.nativeMove = perItem(best, kPixels);
  state.counters["ns_per_pixel"] = figures.nativeMove;
}

struct ColorSetup {
  Script* script;
  double *time, *value, *h, *s, *v;
  CallNode* color;
};

ColorSetup bindColor() {
  ColorSetup c{};
  c.script = compileText(kDefaultColor, sizeof kDefaultColor - 1, "Internal");
  if (!c.script) return c;
  setVariable(c.script, "Pi", kPi);
  // scriptPalette converts every entry from HSV, so a script without that flag is refused by
  // leaving color null, which paletteScript checks. No seed is needed, as this script draws no
  // random numbers.
  if (runBlock(c.script, "init") != 0 || !flag(c.script, "UseHSV")) return c;
  c.time = findVariable(c.script, "Time");
  c.value = findVariable(c.script, "Value");
  c.h = findVariable(c.script, "H");
  c.s = findVariable(c.script, "S");
  c.v = findVariable(c.script, "V");
  c.color = findBlock(c.script, "color");
  return c;
}

void scriptPalette(const ColorSetup& c, uint32_t* palette) {
  *c.time = kColorTime;
  // Time is set once for the palette and value for each entry. Entry 192 has value 0.75, giving h
  // 0.185, s 0.5 and v 1.5; s and v can pass 1 and go to hsvColour as they are.
  for (int i = 0; i < 256; i++) {
    *c.value = i / 256.0;
    evalCall(c.script, c.color);
    palette[i] = hsvColour(c.h, c.s, c.v);
  }
}

void nativePalette(uint32_t* palette) {
  for (int i = 0; i < 256; i++) {
    double value = i / 256.0;
    double h = kColorTime * 0.05, v = value * 2.0, s = 2 * (1 - value);
    palette[i] = hsvColour(&h, &s, &v);
  }
}

void paletteScript(benchmark::State& state) {
  ColorSetup c = bindColor();
  if (!c.script || !c.color) {
    state.SkipWithError("the default colour script did not compile or bind");
    return;
  }
  uint32_t palette[256], native[256];
  nativePalette(native);
  double best = HUGE_VAL;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    scriptPalette(c, palette);
    benchmark::DoNotOptimize(palette);
    best = std::fmin(best, bench::elapsedNs(start));
  }
  // The item is the whole palette, hence the 1; the counter divides by 256 for one entry.
  figures.scriptPalette = perItem(best, 1);
  state.counters["ns_per_entry"] = figures.scriptPalette / 256;
  state.SetLabel(memcmp(palette, native, sizeof palette) ? "PALETTE DIFFERS from native"
                                                         : "palette equals native");
  releaseScript(c.script);
}

void paletteNative(benchmark::State& state) {
  uint32_t palette[256];
  double best = HUGE_VAL;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    nativePalette(palette);
    benchmark::DoNotOptimize(palette);
    best = std::fmin(best, bench::elapsedNs(start));
  }
  figures.nativePalette = perItem(best, 1);
  state.counters["ns_per_entry"] = figures.nativePalette / 256;
}

// A script loop of a million passes, LOOP and WHILE, each pass counted
// against the evaluation budget: the cost of a pass with the count in it.
void loopPasses(benchmark::State& state) {
  // The bounds of loop are inclusive, so 0 to 499999 makes 500000 passes, and the while makes as
  // many again: together the million that perItem divides by. Change one and the other must
  // follow.
  const char text[] =
      "(declare t (set $s 0) (loop $i 0 499999 (+= $s $i)) (set $j 0) (while (< $j 500000) (+= $j 1)))";
  Script* script = compileText(text, sizeof text - 1, "loops");
  CallNode* body = script ? findBlock(script, "t") : nullptr;
  if (!body) {
    state.SkipWithError("the loop script did not compile");
    releaseScript(script);
    return;
  }
  double best = HUGE_VAL;
  for (auto _ : state) {
    // Restarted for every run, so that passes do not add up against the budget from one run to the
    // next, and before the clock starts, so its cost is not measured.
    startEvalBudget();
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(evalCall(script, body));
    best = std::fmin(best, bench::elapsedNs(start));
  }
  figures.loopPass = perItem(best, 1000000);
  state.counters["ns_per_pass"] = figures.loopPass;
  releaseScript(script);
}

// Natives first, so that the script runs can quote the ratio in their label.
BENCHMARK(moveNative)->Unit(benchmark::kMillisecond)->UseRealTime();
// The longer minimum time gives more passes, each with a script map and a native map, from which
// to pick the fastest.
BENCHMARK(moveScript)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(paletteNative)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(paletteScript)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(loopPasses)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (gloam::bench::runBenchmarks(&argc, argv, nullptr) != 0) return 1;
  // Needs both figures, which also keeps the ratio from dividing by zero. The target is only
  // printed; missing it does not change the exit status.
  if (figures.scriptMove > 0 && figures.nativeMove > 0)
    printf(
        "default move script %dx%d, fastest runs: script %.2f ns/pixel, native %.2f ns/pixel, ratio %.2f "
        "(target 1.30)\n",
        kWidth, kHeight, figures.scriptMove, figures.nativeMove, figures.scriptMove / figures.nativeMove);
  if (figures.scriptPalette > 0 && figures.nativePalette > 0)
    printf("default colour script palette, fastest runs: script %.0f ns, native %.0f ns, ratio %.2f\n",
           figures.scriptPalette, figures.nativePalette, figures.scriptPalette / figures.nativePalette);
  if (figures.loopPass > 0)
    printf("script loops (LOOP and WHILE, budget counted), fastest run: %.2f ns per pass\n", figures.loopPass);
  return 0;
}
