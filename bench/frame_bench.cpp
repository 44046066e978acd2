// Speed of one steady-state render call at 1920 x 1080 and 3840 x 2160 with
// the built-in default scripts, the next map complete so that no map rows
// are computed, on 1, 2, 4 and 8 threads, beside a plain pass that moves the
// frame's bytes (one picture byte read, one 32-bit pixel written). Counts
// allocations inside the measured frames; prints the speed-up of each count
// against one thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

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

// Every allocation of the process passes through these while counting is on.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);

namespace {
std::atomic<bool> countingAllocations{false};
std::atomic<long> allocationCount{0};

void noteAllocation() {
  if (countingAllocations.load(std::memory_order_relaxed))
    allocationCount.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" void* malloc(size_t size) {
  noteAllocation();
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  noteAllocation();
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size) {
  noteAllocation();
  return __libc_realloc(block, size);
}

namespace {

constexpr double kRatioTarget = 3.0;  // a whole frame on one thread may cost this many plain passes
constexpr double kSpeedUpTarget = 3.0;  // four threads at 3840 x 2160 against one
constexpr int kSettleFrames = 8;      // frames after the first map, until every layer holds
constexpr uint32_t kFrozenTick = 100000;  // the clock stands still: holds never end

struct FrameSize {
  int32_t width, height;
};
constexpr FrameSize kSizes[] = {{1920, 1080}, {3840, 2160}};
constexpr int kThreadCounts[] = {1, 2, 4, 8};

uint32_t frozenTick() { return kFrozenTick; }

struct FrameFixture {
  int32_t width = 0, height = 0;
  std::vector<uint32_t> host;
  SoundFrame sound;
  std::vector<uint8_t> picture;  // for the plain pass
  bool steady = false;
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
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path dir = fs::temp_directory_path() / "gloam_frame_bench";
  fs::remove_all(dir, error);
  fs::create_directories(dir, error);
  fs::path settingsPath = dir / "gloam.ini";
  if (std::FILE* file = std::fopen(settingsPath.c_str(), "w")) {
    std::fputs("[gloam]\nDisable Gloam Title Screen (True-False)=True\n", file);
    std::fclose(file);
  }
  fs::path before = fs::current_path(error);
  fs::current_path(dir, error);
  gloam::resetEngine();
  gloam::seedRandom(1);
  gloam::setTickSource(frozenTick);
  gloam::loadAllLibraries();
  (void)gloam::openSettings(settingsPath.c_str());
  fs::current_path(before, error);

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

// Repeated, and compared by their fastest repetition, so that other work on
// the machine moves the ratios less. Real time, as the workers' time is not
// the calling thread's.
constexpr int kRepetitions = 5;

void registerBenchmarks() {
  for (const FrameSize& size : kSizes) {
    benchmark::RegisterBenchmark("plainPass", plainPass)
        ->Args({size.width, size.height})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(kRepetitions);
    for (int threads : kThreadCounts)
      benchmark::RegisterBenchmark("steadyFrame", steadyFrame)
          ->Args({size.width, size.height, threads})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Repetitions(kRepetitions);
  }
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
  for (const FrameSize& size : kSizes) {
    double pixels = static_cast<double>(size.width) * size.height;
    std::string sizeArgs = std::to_string(size.width) + "/" + std::to_string(size.height);
    double plain = reporter.lookup("plainPass/" + sizeArgs);
    double one = reporter.lookup("steadyFrame/" + sizeArgs + "/1");
    std::printf("  %d x %d: plain pass %.3f ns/pixel\n", size.width, size.height, plain * 1e9 / pixels);
    for (int threads : kThreadCounts) {
      double frame = reporter.lookup("steadyFrame/" + sizeArgs + "/" + std::to_string(threads));
      if (frame <= 0.0 || one <= 0.0 || plain <= 0.0) {
        std::printf("    %d thread%s  not measured (see the error above)\n", threads,
                    threads == 1 ? " " : "s");
        continue;
      }
      std::printf("    %d thread%s  %7.3f ms  %.3f ns/pixel  %.2f x plain pass  %.2f x faster than 1",
                  threads, threads == 1 ? " " : "s", frame * 1e3, frame * 1e9 / pixels,
                  frame / plain, one / frame);
      if (threads == 1 && size.width == kSizes[0].width)
        std::printf("  (target <= %.1f x plain pass)", kRatioTarget);
      if (threads == 4 && size.width == kSizes[1].width)
        std::printf("  (target >= %.1f x faster)", kSpeedUpTarget);
      std::printf("\n");
    }
  }
  return 0;
}
