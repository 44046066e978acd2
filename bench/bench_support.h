// Helpers the benchmark programs share: a per-pixel counter, a console
// reporter that keeps each benchmark's fastest time a pixel for the closing
// lines, the default move script done natively, and hand-timed passes.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "engine/library.h"
#include "host/pipeline.h"
#include "host/settings_file.h"
#include "platform/clock.h"
#include "script/random.h"

namespace gloam::bench {

// Reports ns_per_pixel for a benchmark whose every iteration covers pixels.
inline void setPixelCounter(benchmark::State& state, int64_t pixels) {
  state.counters["ns_per_pixel"] = benchmark::Counter(
      static_cast<double>(pixels),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Starts the engine afresh on the built-in scripts, the title screen off,
// seed 1 and the given clock: the libraries are looked for in an empty
// folder of that name under the system's temporary folder, which also holds
// the settings file. Returns that folder, for the caller to remove.
inline std::filesystem::path startOnBuiltInScripts(const char* folderName, uint32_t (*tick)()) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path dir = fs::temp_directory_path() / folderName;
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
  gloam::setTickSource(tick);
  gloam::loadAllLibraries();
  (void)gloam::openSettings(settingsPath.c_str());
  fs::current_path(before, error);
  return dir;
}

// Runs every registered benchmark through reporter (null: the console's
// own). Returns -1 when an argument is not one of the library's.
inline int runBenchmarks(int* argc, char** argv, benchmark::BenchmarkReporter* reporter) {
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return -1;
  benchmark::RunSpecifiedBenchmarks(reporter);
  benchmark::Shutdown();
  return 0;
}

// Keeps the console output and remembers each benchmark's fastest real time
// a pixel over its repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(int64_t pixels) : pixels(pixels) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration) continue;
      double ns = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations) /
                  static_cast<double>(pixels);
      std::string name = run.run_name.function_name;
      size_t i = 0;
      while (i < names.size() && names[i] != name) i++;
      if (i == names.size()) {
        names.push_back(name);
        nsPerPixel.push_back(ns);
      } else if (ns < nsPerPixel[i]) {
        nsPerPixel[i] = ns;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The fastest ns a pixel of the named benchmark, 0 when it did not run.
  double lookup(const char* name) const {
    for (size_t i = 0; i < names.size(); i++)
      if (names[i] == name) return nsPerPixel[i];
    return 0.0;
  }
  int64_t pixels;
  std::vector<std::string> names;
  std::vector<double> nsPerPixel;
};

// The source point the built-in default move script gives for the
// normalised point (x, y), written out by hand with its operations in the
// script's order so that both give the same bits; a0..a2 are its init draws.
inline void defaultMoveSource(double x, double y, double a0, double a1, double a2, double* px,
                              double* py) {
  double radius = std::sqrt(x * x + y * y);
  double theta = std::atan2(y, x);
  double d = radius - a2;
  double srcRadius = d < 0.0 ? 0.0 : d;
  double srcTheta = theta + a1 * std::sin(a0 * radius);
  *px = srcRadius * std::cos(srcTheta);
  *py = srcRadius * std::sin(srcTheta);
}

// Nanoseconds from start to end of a pass timed by hand.
inline double nsBetween(std::chrono::steady_clock::time_point start,
                        std::chrono::steady_clock::time_point end) {
  return std::chrono::duration<double, std::nano>(end - start).count();
}

// Nanoseconds since start.
inline double elapsedNs(std::chrono::steady_clock::time_point start) {
  return nsBetween(start, std::chrono::steady_clock::now());
}

}  // namespace gloam::bench
