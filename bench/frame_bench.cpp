// Speed of one steady-state render call at 1920 x 1080 and 3840 x 2160 with
// the built-in default scripts, the next map complete so that no map rows
// are computed, on 1, 2, 4 and 8 threads and the automatic count, beside a
// plain pass that moves the output's bytes (one picture byte read, one
// 32-bit pixel written), and a STREAM-like triad on the same threads in the
// same run. Counts allocations inside the measured frames; prints the
// speed-up of each count against one thread (and the triad's own), the
// bytes a steady frame moves a pixel, the GB/s it reaches and its time
// against the bandwidth floor (its bytes at the triad's GB/s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/allocation_count.h"
#include "bench/bench_support.h"
#include "engine/frame.h"
#include "engine/library.h"
#include "engine/movemap.h"
#include "host/pipeline.h"
#include "gloam/module.h"
#include "host/settings_file.h"
#include "platform/clock.h"
#include "platform/worker_pool.h"
#include "script/random.h"

namespace {

constexpr double kRatioTarget = 3.0;  // a whole frame on one thread may cost this many plain passes
constexpr double kSpeedUpTarget = 3.0;  // four threads at 3840 x 2160 against one
constexpr double kFloorTarget = 1.5;    // the automatic threads at 3840 x 2160 against the bandwidth floor
constexpr int kSettleFrames = 8;      // frames after the first map, until every layer holds
constexpr uint32_t kFrozenTick = 100000;  // the clock stands still: holds never end
constexpr uint32_t kClockStep = 500;      // ms the clock moves a frame while a fade is sought
constexpr int kFadeSearchFrames = 600;    // five minutes of holds at most
constexpr uint32_t kIntoFade = 1000;      // ms into the fade where the clock stops again

struct FrameSize {
  int32_t width, height;
};
constexpr FrameSize kSizes[] = {{1920, 1080}, {3840, 2160}};
constexpr int kThreadCounts[] = {1, 2, 4, 8};
constexpr int kSpeedUpThreads = 4;  // the count the speed-up target is for

// The counts measured: the fixed ones, and the automatic count when it is
// not one of them.
std::vector<int> threadCounts() {
  std::vector<int> counts(std::begin(kThreadCounts), std::end(kThreadCounts));
  int automatic = gloam::automaticBandThreads();
  if (std::find(counts.begin(), counts.end(), automatic) == counts.end()) counts.push_back(automatic);
  return counts;
}

uint32_t clockTick = kFrozenTick;  // where the clock stands
uint32_t frozenTick() { return clockTick; }

// The bytes a steady frame moves a pixel through memory in its one band
// pass: the map entry and (mostly from cache) about one byte of the last
// picture read, one picture byte written, and the 32-bit host pixel made
// from that byte while its row is still in the nearest cache and streamed
// out, with no read of the host's line first. The palette and decay
// tables stay in cache; the picture byte's write-allocate read is not
// counted, as the triad does not count its own either.
constexpr double kSteadyBytesPerPixel = sizeof(gloam::MapEntry) + 1 + 1 + sizeof(uint32_t);
// While the maps cross-fade the pass reads both maps' entries, and moves
// nothing else more.
constexpr double kFadingBytesPerPixel = kSteadyBytesPerPixel + sizeof(gloam::MapEntry);

// The triad a[i] = b[i] + s * c[i] over three arrays far larger than the
// last-level cache, in bands on the band workers: 24 bytes an element.
constexpr size_t kTriadElements = size_t{32} << 20;  // 256 MB an array
constexpr int32_t kTriadBands = 1024;                // rows of the pass, each a slice of the arrays

struct Triad {
  std::vector<double> a, b, c;
  double scalar = 3.0;
};

Triad& triad() {
  static Triad t;
  if (t.a.empty()) {
    t.a.assign(kTriadElements, 0.0);
    t.b.assign(kTriadElements, 1.0);
    t.c.assign(kTriadElements, 2.0);
  }
  return t;
}

void triadBand(void* context, int32_t first, int32_t end) {
  Triad& t = *static_cast<Triad*>(context);
  size_t from = kTriadElements * static_cast<size_t>(first) / kTriadBands;
  size_t to = kTriadElements * static_cast<size_t>(end) / kTriadBands;
  double* a = t.a.data();
  const double* b = t.b.data();
  const double* c = t.c.data();
  double s = t.scalar;
  for (size_t i = from; i < to; i++) a[i] = b[i] + s * c[i];
}

// Arguments: threads.
void streamTriad(benchmark::State& state) {
  Triad& t = triad();
  gloam::setBandThreads(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) {
    gloam::runInBands(triadBand, &t, kTriadBands);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTriadElements) * 24);
}

struct FrameFixture {
  int32_t width = 0, height = 0;
  std::vector<uint32_t> host;
  SoundFrame sound;
  std::vector<uint8_t> picture;  // for the plain pass
  bool steady = false;
  bool fading = false;  // moved on into a cross-fade: the steady frames are over
  std::string failure;
};

// A sum over a map's entries: equal sums across frames show the map at rest.
uint64_t mapSum(const gloam::MapEntry* map, int64_t pixels) {
  uint64_t sum = 0;
  for (int64_t p = 0; p < pixels; p += 7)
    sum = sum * 31 + static_cast<uint32_t>(map[p].x) + (static_cast<uint64_t>(map[p].y) << 32);
  return sum;
}

// Loads the engine as a host would, with the title screen off so the warp
// runs, in an empty directory so the built-in defaults are used. With the
// clock frozen, the first frame computes the whole next map and the layer
// then holds it for good. One size at a time: asking for another starts
// the engine afresh at that size.
FrameFixture& fixture(int32_t width, int32_t height) {
  static FrameFixture w;
  if (w.width == width && w.height == height) return w;
  int64_t pixels = int64_t{width} * height;
  w = FrameFixture{};
  clockTick = kFrozenTick;
  w.width = width;
  w.height = height;
  w.host.assign(static_cast<size_t>(pixels), 0);
  w.picture.assign(static_cast<size_t>(pixels), 0);
  for (int i = 0; i < 512; i++) {
    w.sound.leftWave[i] = static_cast<int8_t>(100 * std::sin(i * 0.05));
    w.sound.rightWave[i] = static_cast<int8_t>(90 * std::cos(i * 0.07));
  }
  for (int i = 0; i < 256; i++) {
    w.sound.leftSpectrum[i] = static_cast<uint8_t>(255 - i);
    w.sound.rightSpectrum[i] = static_cast<uint8_t>(i);
  }
  gloam::bench::startOnBuiltInScripts("gloam_frame_bench", frozenTick);

  gloam::setBandThreads(gloam::automaticBandThreads());  // the bytes are the same for any count
  gloam::renderFrame(w.host.data(), width, height, width, &w.sound);
  uint64_t previous = 0;
  for (int i = 0; i < kSettleFrames; i++) {
    gloam::renderFrame(w.host.data(), width, height, width, &w.sound);
    const gloam::MapEntry* next = gloam::movemap(1);
    previous = next ? mapSum(next, pixels) : 0;
  }
  gloam::renderFrame(w.host.data(), width, height, width, &w.sound);
  const gloam::MapEntry* next = gloam::movemap(1);
  w.steady = true;
  if (gloam::libraryCount(gloam::Move) == 0)
    w.failure = "no move script", w.steady = false;
  else if (!gloam::titleOver())
    w.failure = "the title screen is still on", w.steady = false;
  else if (gloam::movemapFading())
    w.failure = "the maps are cross-fading", w.steady = false;
  else if (!next || mapSum(next, pixels) != previous)
    w.failure = "the next map is still being computed", w.steady = false;
  else if (gloam::frameGeometry().pictureHeight != height)
    w.failure = "unexpected letter box", w.steady = false;
  return w;
}

// Arguments: width, height.
void plainPass(benchmark::State& state) {
  FrameFixture& f = fixture(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  int64_t pixels = int64_t{f.width} * f.height;
  const uint8_t* src = f.picture.data();
  uint32_t* dst = f.host.data();
  for (auto _ : state) {
    for (int64_t p = 0; p < pixels; p++) dst[p] = src[p] * 0x010101u;
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
  gloam::bench::setPixelCounter(state, pixels);
}

// Arguments: width, height, threads.
void steadyFrame(benchmark::State& state) {
  FrameFixture& f = fixture(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  if (!f.steady) {
    state.SkipWithError(f.failure.c_str());
    return;
  }
  gloam::setBandThreads(static_cast<int32_t>(state.range(2)));
  allocationCount.store(0);
  countingAllocations.store(true);
  for (auto _ : state) {
    gloam::renderFrame(f.host.data(), f.width, f.height, f.width, &f.sound);
    benchmark::ClobberMemory();
  }
  countingAllocations.store(false);
  long allocations = allocationCount.load();
  if (allocations != 0) {
    static char message[96];
    std::snprintf(message, sizeof message, "%ld allocations in the measured frames", allocations);
    state.SkipWithError(message);
    return;
  }
  gloam::bench::setPixelCounter(state, int64_t{f.width} * f.height);
}

// Moves the fixture's clock on, a frame at a time, until the maps
// cross-fade, then stops it again part-way into the fade: every frame then
// warps through both maps at one weight, and nothing else changes. 0, or
// -1 when no fade began.
int enterFade(FrameFixture& f) {
  if (f.fading) return 0;
  f.steady = false;
  f.failure = "the fading frames moved the clock on";
  for (int i = 0; i < kFadeSearchFrames && !gloam::movemapFading(); i++) {
    clockTick += kClockStep;
    gloam::renderFrame(f.host.data(), f.width, f.height, f.width, &f.sound);
  }
  if (!gloam::movemapFading()) return -1;
  clockTick += kIntoFade;
  for (int i = 0; i < 2; i++) gloam::renderFrame(f.host.data(), f.width, f.height, f.width, &f.sound);
  int32_t weight = gloam::movemapWeight();
  if (!gloam::movemapFading() || weight <= 0 || weight >= 255) return -1;
  f.fading = true;
  return 0;
}

// Arguments: width, height, threads. Runs after the steady frames of its size.
void fadingFrame(benchmark::State& state) {
  FrameFixture& f = fixture(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  if (!f.failure.empty() && !f.fading) {
    state.SkipWithError(f.failure.c_str());
    return;
  }
  if (enterFade(f) != 0) {
    state.SkipWithError("the maps did not begin to cross-fade");
    return;
  }
  gloam::setBandThreads(static_cast<int32_t>(state.range(2)));
  for (auto _ : state) {
    gloam::renderFrame(f.host.data(), f.width, f.height, f.width, &f.sound);
    benchmark::ClobberMemory();
  }
  gloam::bench::setPixelCounter(state, int64_t{f.width} * f.height);
}

// Repeated, and compared by their fastest repetition, so that other work on
// the machine moves the ratios less. Real time, as the workers' time is not
// the calling thread's.
constexpr int kRepetitions = 5;

void registerBenchmarks() {
  for (int threads : threadCounts())
    benchmark::RegisterBenchmark("streamTriad", streamTriad)
        ->Arg(threads)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(kRepetitions);
  for (const FrameSize& size : kSizes) {
    benchmark::RegisterBenchmark("plainPass", plainPass)
        ->Args({size.width, size.height})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(kRepetitions);
    for (int threads : threadCounts())
      benchmark::RegisterBenchmark("steadyFrame", steadyFrame)
          ->Args({size.width, size.height, threads})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Repetitions(kRepetitions);
  }
  const FrameSize& largest = kSizes[1];
  benchmark::RegisterBenchmark("fadingFrame", fadingFrame)
      ->Args({largest.width, largest.height, gloam::automaticBandThreads()})
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Repetitions(kRepetitions);
}

// Keeps the console output and remembers each benchmark's fastest real
// time an iteration, by name and arguments.
class FastestReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration) continue;
      double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      std::string name = run.run_name.function_name + "/" + run.run_name.args;
      size_t i = 0;
      while (i < names.size() && names[i] != name) i++;
      if (i == names.size()) {
        names.push_back(name);
        fastest.push_back(seconds);
      } else if (seconds < fastest[i]) {
        fastest[i] = seconds;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The fastest seconds an iteration, 0 when it did not run.
  double lookup(const std::string& name) const {
    for (size_t i = 0; i < names.size(); i++)
      if (names[i] == name) return fastest[i];
    return 0.0;
  }
  std::vector<std::string> names;
  std::vector<double> fastest;
};

}  // namespace

int main(int argc, char** argv) {
  registerBenchmarks();
  FastestReporter reporter;
  if (gloam::bench::runBenchmarks(&argc, argv, &reporter) != 0) return 1;
  gloam::setTickSource(nullptr);
  gloam::stopBandWorkers();
  std::printf("\nsteady-state frame, built-in defaults, next map complete, no allocation\n");
  std::printf("  %.0f bytes moved a pixel (map entry %zu, picture read 1, written 1, host pixel %zu streamed);\n"
              "  GB/s and the floor against a triad (24 bytes an element) run on the same threads\n",
              kSteadyBytesPerPixel, sizeof(gloam::MapEntry), sizeof(uint32_t));
  const int automatic = gloam::automaticBandThreads();
  for (const FrameSize& size : kSizes) {
    double pixels = static_cast<double>(size.width) * size.height;
    std::string sizeArgs = std::to_string(size.width) + "/" + std::to_string(size.height);
    double plain = reporter.lookup("plainPass/" + sizeArgs);
    double one = reporter.lookup("steadyFrame/" + sizeArgs + "/1");
    std::printf("  %d x %d: plain pass %.3f ns/pixel\n", size.width, size.height, plain * 1e9 / pixels);
    double speedUp = 0.0, floorRatio = 0.0;
    for (int threads : threadCounts()) {
      double frame = reporter.lookup("steadyFrame/" + sizeArgs + "/" + std::to_string(threads));
      if (frame <= 0.0 || one <= 0.0 || plain <= 0.0) {
        std::printf("    %d thread%s  not measured (see the error above)\n", threads,
                    threads == 1 ? " " : "s");
        continue;
      }
      // The triad's GB/s on the same threads, and the frame's time against
      // the time its bytes take at that rate.
      double triadSeconds = reporter.lookup("streamTriad/" + std::to_string(threads));
      double triadRate = triadSeconds > 0.0 ? kTriadElements * 24.0 / triadSeconds / 1e9 : 0.0;
      double frameBytes = kSteadyBytesPerPixel * pixels;
      double floor = triadRate > 0.0 ? frameBytes / (triadRate * 1e9) : 0.0;
      double ratio = floor > 0.0 ? frame / floor : 0.0;
      std::printf("    %d thread%s  %7.3f ms  %.3f ns/pixel  %.2f x plain pass  %.2f x faster than 1",
                  threads, threads == 1 ? " " : "s", frame * 1e3, frame * 1e9 / pixels,
                  frame / plain, one / frame);
      std::printf("  %.1f GB/s  triad %.1f GB/s  %.2f x floor", frameBytes / frame / 1e9, triadRate,
                  ratio);
      if (threads == 1 && size.width == kSizes[0].width)
        std::printf("  (target <= %.1f x plain pass)", kRatioTarget);
      if (threads == automatic) std::printf("  (automatic)");
      std::printf("\n");
      if (threads == kSpeedUpThreads) speedUp = one / frame;
      if (threads == automatic) floorRatio = ratio;
    }
    // The triad's own speed-up: what memory gives a pass bound by it.
    double triadOne = reporter.lookup("streamTriad/1");
    double triadSpeedUp = reporter.lookup("streamTriad/" + std::to_string(kSpeedUpThreads));
    triadSpeedUp = triadSpeedUp > 0.0 ? triadOne / triadSpeedUp : 0.0;
    double fading = reporter.lookup("fadingFrame/" + sizeArgs + "/" + std::to_string(automatic));
    double triadAutomatic = reporter.lookup("streamTriad/" + std::to_string(automatic));
    if (fading > 0.0 && triadAutomatic > 0.0) {
      double fadingBytes = kFadingBytesPerPixel * pixels;
      double floor = fadingBytes / (kTriadElements * 24.0 / triadAutomatic);
      std::printf("    cross-fading, %d threads  %7.3f ms  %.0f bytes a pixel  %.1f GB/s  %.2f x floor\n",
                  automatic, fading * 1e3, kFadingBytesPerPixel, fadingBytes / fading / 1e9,
                  fading / floor);
    }
    if (size.width == kSizes[1].width)
      std::printf("  %d x %d: %d threads %.2f x faster than 1 (target >= %.1f; the triad's own %.2f x); "
                  "automatic threads (%d) %.2f x the bandwidth floor (target <= %.1f)\n",
                  size.width, size.height, kSpeedUpThreads, speedUp, kSpeedUpTarget, triadSpeedUp,
                  automatic, floorRatio, kFloorTarget);
  }
  return 0;
}
