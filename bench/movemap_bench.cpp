// The cost of computing a whole map: the built-in default move script at
// 1280 x 720 through computeMapRow, with its clock reads and budget checks,
// beside the same map computed by plain C++ in this binary; and the whole
// first map of a 3840 x 2160 frame as the movemap layer computes it, on 1,
// 2, 4 and 8 band threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "bench/bench_support.h"
#include "engine/frame.h"
#include "engine/library.h"
#include "host/pipeline.h"
#include "engine/movemap.h"
#include "platform/clock.h"
#include "platform/worker_pool.h"
#include "script/compiler.h"
#include "script/diagnostics.h"
#include "script/random.h"
#include "script/script.h"

using namespace gloam;

namespace {

constexpr int32_t kWidth = 1280;
constexpr int32_t kHeight = 720;
constexpr double kPixels = static_cast<double>(kWidth) * kHeight;
constexpr int32_t kAmpleBudget = 1 << 30;  // never runs out: the checks run, the map completes

Script* defaultScript;
MoveBinding defaultBinding;
std::vector<MapEntry> scriptMap(kWidth* kHeight);
std::vector<MapEntry> nativeMap(kWidth* kHeight);
double nsPerPixel[2];  // script, native: the fastest of the paired passes

int32_t fixedCoordinate(double c, double last) {
  if (!(c > 0.0)) return 0;
  if (c > last) c = last;
  return static_cast<int32_t>(static_cast<int64_t>(c * 65536.0));
}

void computeScriptMap() {
  MapProgress progress = newMapProgress();
  for (int32_t row = 0; row < kHeight; ++row) {
    int32_t budget = kAmpleBudget;
    if (computeMapRow(&defaultBinding, &progress, scriptMap.data(), kWidth, kHeight, row, &budget) != 0)
      abort();
  }
}

// The default script written out by hand, so that both give the same bits.
void computeNativeMap(double a0, double a1, double a2) {
  double hw = kWidth / 2.0, hh = kHeight / 2.0;
  double scale = hw > hh ? hw : hh;  // the script uses the aspect
  for (int32_t row = 0; row < kHeight; ++row) {
    double y = (row - hh) / scale;
    MapEntry* out = nativeMap.data() + static_cast<size_t>(row) * kWidth;
    for (int32_t col = 0; col < kWidth; ++col) {
      double x = (col - hw) / scale;
      double px, py;
      bench::defaultMoveSource(x, y, a0, a1, a2, &px, &py);
      out[col].x = fixedCoordinate(px * scale + hw, kWidth - 1.0);
      out[col].y = fixedCoordinate(py * scale + hh, kHeight - 1.0);
    }
  }
}

void BM_ScriptMap(benchmark::State& state) {
  for (auto _ : state) {
    computeScriptMap();
    benchmark::DoNotOptimize(scriptMap.data());
    benchmark::ClobberMemory();
  }
  state.counters["pixels"] = kPixels;
}
BENCHMARK(BM_ScriptMap)->Unit(benchmark::kMillisecond);

void BM_NativeMap(benchmark::State& state) {
  double a0 = getVariable(defaultScript, "a0");
  double a1 = getVariable(defaultScript, "a1");
  double a2 = getVariable(defaultScript, "a2");
  for (auto _ : state) {
    computeNativeMap(a0, a1, a2);
    benchmark::DoNotOptimize(nativeMap.data());
    benchmark::ClobberMemory();
  }
  state.counters["pixels"] = kPixels;
}
BENCHMARK(BM_NativeMap)->Unit(benchmark::kMillisecond);

// Both maps in turn, each iteration, so that both see the same load on the
// machine; the fastest pass of each stands for it.
void BM_ScriptToNativeRatio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  double a0 = getVariable(defaultScript, "a0");
  double a1 = getVariable(defaultScript, "a1");
  double a2 = getVariable(defaultScript, "a2");
  double best[2] = {1e300, 1e300};
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    computeScriptMap();
    benchmark::ClobberMemory();
    Clock::time_point t1 = Clock::now();
    computeNativeMap(a0, a1, a2);
    benchmark::ClobberMemory();
    Clock::time_point t2 = Clock::now();
    best[0] = std::min(best[0], bench::nsBetween(t0, t1));
    best[1] = std::min(best[1], bench::nsBetween(t1, t2));
  }
  nsPerPixel[0] = best[0] / kPixels;
  nsPerPixel[1] = best[1] / kPixels;
  state.counters["script_ns_px"] = nsPerPixel[0];
  state.counters["native_ns_px"] = nsPerPixel[1];
  state.counters["ratio"] = nsPerPixel[0] / nsPerPixel[1];
}
BENCHMARK(BM_ScriptToNativeRatio)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The layer's whole first map at 4K: with the clock standing still, its
// budget never runs out, so one step computes every row, on the pure
// default script's every band thread.
constexpr int32_t kWideWidth = 3840;
constexpr int32_t kWideHeight = 2160;
constexpr uint32_t kStillTick = 100000;
constexpr int kThreadCounts[] = {1, 2, 4, 8};
uint32_t stillTick() { return kStillTick; }
double wholeMapMs[sizeof kThreadCounts / sizeof kThreadCounts[0]];
bool wholeMapThreaded[sizeof kThreadCounts / sizeof kThreadCounts[0]];

// Arguments: index into kThreadCounts.
void BM_WholeMapOnThreads(benchmark::State& state) {
  int index = static_cast<int>(state.range(0));
  setTickSource(stillTick);
  setBandThreads(kThreadCounts[index]);
  frameGeometry().width = kWideWidth;
  frameGeometry().pictureHeight = kWideHeight;
  double best = 1e300;
  for (auto _ : state) {
    resetMovemap();
    auto t0 = std::chrono::steady_clock::now();
    scheduleMovemap();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, bench::nsBetween(t0, t1));
    wholeMapThreaded[index] = movemapOnEveryThread();
  }
  wholeMapMs[index] = best / 1e6;
  resetMovemap();
  setBandThreads(1);
  setTickSource(nullptr);
  state.counters["threads"] = kThreadCounts[index];
}
BENCHMARK(BM_WholeMapOnThreads)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setReportMode(Console);
  seedRandom(1);
  const char* source = builtinDefaultSource(Move);
  defaultScript = compileText(source, strlen(source), "Internal");
  if (!defaultScript) {
    fprintf(stderr, "the default move script did not compile\n");
    return 1;
  }
  bindMoveScript(&defaultBinding, defaultScript);
  // The layer's library: the built-in default alone, from an empty folder.
  char folder[] = "/tmp/gloam_movemap_bench_XXXXXX";
  if (mkdtemp(folder) && chdir(folder) == 0) loadLibrary(Move);
  rmdir(folder);
  setTickSource(nullptr);  // the real clock: its reads are part of the cost
  computeScriptMap();
  computeNativeMap(getVariable(defaultScript, "a0"), getVariable(defaultScript, "a1"),
                   getVariable(defaultScript, "a2"));
  long differ = 0;
  for (size_t i = 0; i < scriptMap.size(); ++i)
    if (scriptMap[i].x != nativeMap[i].x || scriptMap[i].y != nativeMap[i].y) ++differ;
  printf("maps compared: %ld of %.0f entries differ\n", differ, kPixels);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (nsPerPixel[0] > 0 && nsPerPixel[1] > 0) {
    printf("map of the default move script at %dx%d\n", kWidth, kHeight);
    printf("  computeMapRow: %.2f ns per pixel (budget checks included)\n", nsPerPixel[0]);
    printf("  native C++:    %.2f ns per pixel\n", nsPerPixel[1]);
    printf("  ratio:         %.2f (target at most 1.40)\n", nsPerPixel[0] / nsPerPixel[1]);
  }
  if (wholeMapMs[0] > 0) {
    printf("whole first map of the default move script at %dx%d, on the band threads\n", kWideWidth, kWideHeight);
    for (size_t i = 0; i < sizeof kThreadCounts / sizeof kThreadCounts[0]; i++)
      printf("  %d thread%s %8.1f ms  %.2f ns per pixel  %.2f x faster than 1%s\n", kThreadCounts[i],
             kThreadCounts[i] == 1 ? " " : "s", wholeMapMs[i],
             wholeMapMs[i] * 1e6 / (static_cast<double>(kWideWidth) * kWideHeight), wholeMapMs[0] / wholeMapMs[i],
             kThreadCounts[i] > 1 && !wholeMapThreaded[i] ? "  (rows stayed on one thread)" : "");
  }
  stopBandWorkers();
  releaseScript(defaultScript);
  return differ == 0 ? 0 : 1;
}
