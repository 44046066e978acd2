// Speed of the warp at 1920 x 1080, still and cross-fading, beside a plain
// pass that moves the same bytes (an 8-byte map entry and a picture byte
// read, a byte written, per pixel). Prints ns per pixel and the ratios.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/warp.h"
#include "script/random.h"

namespace {

using gloam::MapEntry;

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;
constexpr int64_t kPixels = int64_t{kWidth} * kHeight;
constexpr double kRatioTarget = 2.5;  // the warp may cost this many plain passes

struct WarpFixture {
  std::vector<uint8_t> source;  // pictures with width + 1 guard bytes each side
  std::vector<uint8_t> target;
  std::vector<int32_t> rows;
  std::vector<MapEntry> swirl;  // the kind of map the default move script gives: in use
  std::vector<MapEntry> zoom;   // the slow zoom of a start without title screen: blend target
};

// Map coordinates clamped to the picture, as map computation leaves them.
MapEntry clampedEntry(double x, double y) {
  double maxX = (kWidth - 1) * 65536.0, maxY = (kHeight - 1) * 65536.0;
  x = std::fmin(std::fmax(x, 0.0), maxX);
  y = std::fmin(std::fmax(y, 0.0), maxY);
  return {static_cast<int32_t>(x), static_cast<int32_t>(y)};
}

WarpFixture& fixture() {
  static WarpFixture f = [] {
    WarpFixture w;
    size_t block = static_cast<size_t>(kPixels) + 2 * kWidth + 2;
    w.source.assign(block, 0);
    w.target.assign(block, 0);
    std::mt19937 gen(1);
    for (int64_t p = 0; p < kPixels; p++) w.source[kWidth + 1 + p] = static_cast<uint8_t>(gen());
    for (int32_t i = 0; i < kHeight; i++) w.rows.push_back(i * kWidth);
    // A polar map with aspect: the radius shrinks a little and the angle
    // turns by a ripple of the radius.
    int32_t cx = kWidth / 2, cy = kHeight / 2;
    double half = kWidth / 2.0, shrink = 0.005, twist = 0.012, ripple = 10.0;
    for (int32_t i = 0; i < kHeight; i++) {
      for (int32_t j = 0; j < kWidth; j++) {
        w.zoom.push_back({(j - cx) * 64500 + cx * 65536, (i - cy) * 64500 + cy * 65536});
        double x = (j - half) / half, y = (i - kHeight / 2.0) / half;
        double radius = std::sqrt(x * x + y * y), theta = std::atan2(y, x);
        double r = std::fmax(radius - shrink, 0.0), t = theta + twist * std::sin(ripple * radius);
        w.swirl.push_back(clampedEntry((r * std::cos(t) * half + half) * 65536.0,
                                       (r * std::sin(t) * half + kHeight / 2.0) * 65536.0));
      }
    }
    gloam::seedRandom(1);
    gloam::buildDecayTable();
    return w;
  }();
  return f;
}

void plainPass(benchmark::State& state) {
  WarpFixture& f = fixture();
  const uint8_t* src = f.source.data() + kWidth + 1;
  uint8_t* dst = f.target.data() + kWidth + 1;
  const MapEntry* map = f.swirl.data();
  for (auto _ : state) {
    for (int64_t p = 0; p < kPixels; p++)
      dst[p] = static_cast<uint8_t>(src[p] + map[p].x + map[p].y);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
  gloam::bench::setPixelCounter(state, kPixels);
}

void runWarp(benchmark::State& state, bool fading, bool vector) {
  WarpFixture& f = fixture();
  const uint8_t* src = f.source.data() + kWidth + 1;
  uint8_t* dst = f.target.data() + kWidth + 1;
  for (auto _ : state) {
    if (vector)
      gloam::warpPicture(src, dst, f.swirl.data(), f.zoom.data(), fading, 128, kWidth, kHeight,
                         f.rows.data());
    else
      gloam::applyMovemapScalar(src, dst, f.swirl.data(), f.zoom.data(), fading, 128, kWidth,
                                kHeight, f.rows.data());
    benchmark::ClobberMemory();
  }
  gloam::bench::setPixelCounter(state, kPixels);
}

void warpStill(benchmark::State& state) { runWarp(state, false, true); }
void warpFading(benchmark::State& state) { runWarp(state, true, true); }
void warpScalarStill(benchmark::State& state) { runWarp(state, false, false); }
void warpScalarFading(benchmark::State& state) { runWarp(state, true, false); }

// Repeated, and compared by their fastest repetition, so that other work on
// the machine moves the ratios less.
constexpr int kRepetitions = 5;
BENCHMARK(plainPass)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(warpStill)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(warpFading)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(warpScalarStill)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(warpScalarFading)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  gloam::bench::RatioReporter reporter(kPixels);
  if (gloam::bench::runBenchmarks(&argc, argv, &reporter) != 0) return 1;
  double plain = reporter.lookup("plainPass");
  std::printf("\nwarp at %d x %d, vector code %s\n", kWidth, kHeight,
              gloam::warpVectorized() ? "on" : "off");
  std::printf("  plain pass         %.3f ns/pixel\n", plain);
  const char* rows[] = {"warpStill", "warpFading", "warpScalarStill", "warpScalarFading"};
  for (const char* name : rows) {
    double ns = reporter.lookup(name);
    if (ns <= 0.0 || plain <= 0.0) continue;
    std::printf("  %-18s %.3f ns/pixel  %.2f x plain pass (target <= %.1f)\n", name, ns, ns / plain,
                kRatioTarget);
  }
  return 0;
}
