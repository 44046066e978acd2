// Speed of one steady-state render call at 1920 x 1080 with the built-in
// default scripts, the next map complete so that no map rows are computed,
// beside a plain pass that moves the frame's bytes (one picture byte read,
// one 32-bit pixel written). Counts allocations inside the measured frames.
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

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;
constexpr int64_t kPixels = int64_t{kWidth} * kHeight;
constexpr double kRatioTarget = 3.0;  // a whole frame may cost this many plain passes
constexpr int kSettleFrames = 8;      // frames after the first map, until every layer holds
constexpr uint32_t kFrozenTick = 100000;  // the clock stands still: holds never end

uint32_t frozenTick() { return kFrozenTick; }

struct FrameFixture {
  std::vector<uint32_t> host;
  SoundFrame sound;
  std::vector<uint8_t> picture;  // for the plain pass
  bool steady;
  std::string failure;
};

// A sum over a map's entries: equal sums across frames show the map at rest.
uint64_t mapSum(const gloam::MapEntry* map) {
  uint64_t sum = 0;
  for (int64_t p = 0; p < kPixels; p += 7)
    sum = sum * 31 + static_cast<uint32_t>(map[p].x) + (static_cast<uint64_t>(map[p].y) << 32);
  return sum;
}

// Loads the engine as a host would, with the title screen off so the warp
// runs, in an empty directory so the built-in defaults are used. With the
// clock frozen, the first frame computes the whole next map and the layer
// then holds it for good.
FrameFixture& fixture() {
  static FrameFixture f = [] {
    FrameFixture w;
    w.host.assign(static_cast<size_t>(kPixels), 0);
    w.picture.assign(static_cast<size_t>(kPixels), 0);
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

    gloam::renderFrame(w.host.data(), kWidth, kHeight, kWidth, &w.sound);
    uint64_t previous = 0;
    for (int i = 0; i < kSettleFrames; i++) {
      gloam::renderFrame(w.host.data(), kWidth, kHeight, kWidth, &w.sound);
      const gloam::MapEntry* next = gloam::movemap(1);
      previous = next ? mapSum(next) : 0;
    }
    gloam::renderFrame(w.host.data(), kWidth, kHeight, kWidth, &w.sound);
    const gloam::MapEntry* next = gloam::movemap(1);
    w.steady = true;
    if (gloam::libraryCount(gloam::Move) == 0)
      w.failure = "no move script", w.steady = false;
    else if (!gloam::titleOver())
      w.failure = "the title screen is still on", w.steady = false;
    else if (gloam::movemapFading())
      w.failure = "the maps are cross-fading", w.steady = false;
    else if (!next || mapSum(next) != previous)
      w.failure = "the next map is still being computed", w.steady = false;
    else if (gloam::frameGeometry().pictureHeight != kHeight)
      w.failure = "unexpected letter box", w.steady = false;
    return w;
  }();
  return f;
}

void plainPass(benchmark::State& state) {
  FrameFixture& f = fixture();
  const uint8_t* src = f.picture.data();
  uint32_t* dst = f.host.data();
  for (auto _ : state) {
    for (int64_t p = 0; p < kPixels; p++) dst[p] = src[p] * 0x010101u;
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
  gloam::bench::setPixelCounter(state, kPixels);
}

void steadyFrame(benchmark::State& state) {
  FrameFixture& f = fixture();
  if (!f.steady) {
    state.SkipWithError(f.failure.c_str());
    return;
  }
  allocationCount.store(0);
  countingAllocations.store(true);
  for (auto _ : state) {
    gloam::renderFrame(f.host.data(), kWidth, kHeight, kWidth, &f.sound);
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
  gloam::bench::setPixelCounter(state, kPixels);
}

// Repeated, and compared by their fastest repetition, so that other work on
// the machine moves the ratio less.
constexpr int kRepetitions = 5;
BENCHMARK(plainPass)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(steadyFrame)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  gloam::bench::RatioReporter reporter(kPixels);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  gloam::setTickSource(nullptr);
  double plain = reporter.lookup("plainPass");
  double frame = reporter.lookup("steadyFrame");
  std::printf("\nsteady-state frame at %d x %d, built-in defaults, next map complete\n", kWidth,
              kHeight);
  std::printf("  plain pass    %.3f ns/pixel\n", plain);
  if (frame > 0.0 && plain > 0.0)
    std::printf("  renderFrame   %.3f ns/pixel  %.2f x plain pass (target <= %.1f), no allocation\n",
                frame, frame / plain, kRatioTarget);
  else
    std::printf("  renderFrame   not measured (see the error above)\n");
  return 0;
}
