// The cost of computing a whole map: the built-in default move script at
// 1280 x 720 through computeMapRow, with its clock reads and budget checks,
// one pixel at a time and in lanes (on each instruction set the processor
// runs), beside the same map computed by plain C++ in this binary; the
// whole first map of a 3840 x 2160 frame as the movemap layer computes it,
// on 1, 2, 4 and 8 band threads; and, before them, how many entries of
// every library move script's map the lanes change, at 640 x 480 and
// 1920 x 1080.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <string>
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
#include "script/lanes.h"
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
MoveBinding lanesBinding;  // the same script, its block in lanes
std::vector<MapEntry> scriptMap(kWidth* kHeight);
std::vector<MapEntry> lanesMap(kWidth* kHeight);
std::vector<MapEntry> nativeMap(kWidth* kHeight);
double nsPerPixel[3];  // one pixel at a time, native, lanes: the fastest of the paired passes
double variantNsPerPixel[kLanesVariants];
const char* const kVariantNames[kLanesVariants] = {"baseline", "AVX2", "AVX-512"};

int32_t fixedCoordinate(double c, double last) {
  if (!(c > 0.0)) return 0;
  if (c > last) c = last;
  return static_cast<int32_t>(static_cast<int64_t>(c * 65536.0));
}

void computeMap(const MoveBinding* binding, MapEntry* map, int32_t width, int32_t height) {
  MapProgress progress = newMapProgress();
  for (int32_t row = 0; row < height; ++row) {
    int32_t budget = kAmpleBudget;
    if (computeMapRow(binding, &progress, map, width, height, row, &budget) != 0) abort();
  }
}

void computeScriptMap() { computeMap(&defaultBinding, scriptMap.data(), kWidth, kHeight); }
void computeLanesMap() { computeMap(&lanesBinding, lanesMap.data(), kWidth, kHeight); }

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
  double best[3] = {1e300, 1e300, 1e300};
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    computeScriptMap();
    benchmark::ClobberMemory();
    Clock::time_point t1 = Clock::now();
    computeNativeMap(a0, a1, a2);
    benchmark::ClobberMemory();
    Clock::time_point t2 = Clock::now();
    computeLanesMap();
    benchmark::ClobberMemory();
    Clock::time_point t3 = Clock::now();
    best[0] = std::min(best[0], bench::nsBetween(t0, t1));
    best[1] = std::min(best[1], bench::nsBetween(t1, t2));
    best[2] = std::min(best[2], bench::nsBetween(t2, t3));
  }
  for (int i = 0; i < 3; i++) nsPerPixel[i] = best[i] / kPixels;
  state.counters["script_ns_px"] = nsPerPixel[0];
  state.counters["native_ns_px"] = nsPerPixel[1];
  state.counters["lanes_ns_px"] = nsPerPixel[2];
  state.counters["ratio"] = nsPerPixel[0] / nsPerPixel[1];
  state.counters["lanes_ratio"] = nsPerPixel[2] / nsPerPixel[1];
}
BENCHMARK(BM_ScriptToNativeRatio)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The lanes map on each instruction set the processor runs, which all give
// the same entries. Arguments: the LanesVariant.
void BM_LanesMapOnVariant(benchmark::State& state) {
  LanesVariant variant = static_cast<LanesVariant>(state.range(0));
  if (!lanesVariantRuns(variant)) {
    state.SkipWithError("this processor does not run it");
    return;
  }
  setLanesVariant(variant);
  double best = 1e300;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    computeLanesMap();
    benchmark::ClobberMemory();
    best = std::min(best, bench::elapsedNs(t0));
  }
  setLanesVariant(-1);
  variantNsPerPixel[variant] = best / kPixels;
  state.counters["ns_px"] = variantNsPerPixel[variant];
}
BENCHMARK(BM_LanesMapOnVariant)->DenseRange(0, kLanesVariants - 1)->Unit(benchmark::kMillisecond)->MinTime(1.0);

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

// Every library move script's map in lanes against its map one pixel at a
// time, at each size: the entries that differ and by how many steps of the
// 16.16 fixed point at most.
struct Comparison {
  long entries;
  long differ;
  int32_t steps;
};

Comparison compareLanes(Script* script, int32_t width, int32_t height) {
  MoveBinding binding;
  bindMoveScript(&binding, script);
  Comparison c = {static_cast<long>(width) * height, 0, 0};
  if (!bindMoveLanes(&binding)) {
    c.differ = -1;  // no lane program: the script keeps the scalar path
    return c;
  }
  std::vector<MapEntry> lanes(c.entries), scalar(c.entries);
  computeMap(&binding, lanes.data(), width, height);
  setLanesEnabled(false);
  computeMap(&binding, scalar.data(), width, height);
  setLanesEnabled(true);
  for (long i = 0; i < c.entries; i++) {
    int32_t dx = std::abs(lanes[i].x - scalar[i].x), dy = std::abs(lanes[i].y - scalar[i].y);
    if (dx || dy) c.differ++;
    c.steps = std::max(c.steps, std::max(dx, dy));
  }
  releaseMoveLanes(&binding);
  return c;
}

void printLibraryComparison() {
  std::vector<std::string> names;
  std::string dir = std::string(GLOAM_SOURCE_DIR) + "/library/Moves";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".sms") == 0) names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  printf("library move scripts in lanes against one pixel at a time (%s, %d lanes)\n",
         kVariantNames[lanesVariant()], kLanes);
  const int32_t sizes[][2] = {{640, 480}, {1920, 1080}};
  long differ[2] = {0, 0}, entries[2] = {0, 0};
  int32_t steps = 0;
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    printf("  %-18s", name.c_str());
    for (int k = 0; k < 2; k++) {
      seedRandom(1);
      Script* script = compileScript(path.c_str());
      if (!script) {
        printf(" did not compile");
        break;
      }
      Comparison c = compareLanes(script, sizes[k][0], sizes[k][1]);
      releaseScript(script);
      if (c.differ < 0) {
        printf(" %dx%d: scalar path", sizes[k][0], sizes[k][1]);
        continue;
      }
      printf(" %dx%d: %7ld of %8ld differ (at most %d step%s)", sizes[k][0], sizes[k][1], c.differ, c.entries,
             c.steps, c.steps == 1 ? "" : "s");
      differ[k] += c.differ;
      entries[k] += c.entries;
      steps = std::max(steps, c.steps);
    }
    printf("\n");
  }
  printf("  in all: 640x480 %ld of %ld entries differ, 1920x1080 %ld of %ld; at most %d step%s of 1/65536\n",
         differ[0], entries[0], differ[1], entries[1], steps, steps == 1 ? "" : "s");
}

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
  lanesBinding = defaultBinding;
  if (!bindMoveLanes(&lanesBinding)) {
    fprintf(stderr, "the default move script did not get a lane program\n");
    return 1;
  }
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
  computeLanesMap();
  long lanesDiffer = 0;
  for (size_t i = 0; i < scriptMap.size(); ++i)
    if (scriptMap[i].x != lanesMap[i].x || scriptMap[i].y != lanesMap[i].y) ++lanesDiffer;
  printf("lanes against one pixel at a time: %ld of %.0f entries differ\n", lanesDiffer, kPixels);
  printLibraryComparison();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (nsPerPixel[0] > 0 && nsPerPixel[1] > 0) {
    printf("map of the default move script at %dx%d\n", kWidth, kHeight);
    printf("  computeMapRow: %.2f ns per pixel (budget checks included)\n", nsPerPixel[0]);
    printf("  native C++:    %.2f ns per pixel\n", nsPerPixel[1]);
    printf("  ratio:         %.2f (target at most 1.40)\n", nsPerPixel[0] / nsPerPixel[1]);
    printf("  in lanes:      %.2f ns per pixel (%s, %d lanes; budget checks included)\n", nsPerPixel[2],
           kVariantNames[lanesVariant()], kLanes);
    printf("  lanes ratio:   %.2f of native (target at most 0.35)\n", nsPerPixel[2] / nsPerPixel[1]);
  }
  for (int v = 0; v < kLanesVariants; v++)
    if (variantNsPerPixel[v] > 0)
      printf("  lanes on %-8s %.2f ns per pixel, %.2f of native\n", kVariantNames[v], variantNsPerPixel[v],
             nsPerPixel[1] > 0 ? variantNsPerPixel[v] / nsPerPixel[1] : 0.0);
  if (wholeMapMs[0] > 0) {
    printf("whole first map of the default move script at %dx%d, on the band threads\n", kWideWidth, kWideHeight);
    for (size_t i = 0; i < sizeof kThreadCounts / sizeof kThreadCounts[0]; i++)
      printf("  %d thread%s %8.1f ms  %.2f ns per pixel  %.2f x faster than 1%s\n", kThreadCounts[i],
             kThreadCounts[i] == 1 ? " " : "s", wholeMapMs[i],
             wholeMapMs[i] * 1e6 / (static_cast<double>(kWideWidth) * kWideHeight), wholeMapMs[0] / wholeMapMs[i],
             kThreadCounts[i] > 1 && !wholeMapThreaded[i] ? "  (rows stayed on one thread)" : "");
  }
  stopBandWorkers();
  releaseMoveLanes(&lanesBinding);
  releaseScript(defaultScript);
  return differ == 0 ? 0 : 1;
}
