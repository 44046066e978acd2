// Cost of the music analysis a frame (band levels, onsets, beat tracker),
// fed the SoundFrames of a generated song at 60 frames a second, beside one
// steady-state render call at 1280 x 720 on one thread with the built-in
// default scripts; prints the analysis's share of that frame and counts the
// allocations inside the measured analysis.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "bench/beat_songs.h"
#include "bench/allocation_count.h"
#include "bench/bench_support.h"
#include "engine/library.h"
#include "engine/music.h"
#include "engine/sound.h"
#include "gloam/module.h"
#include "host/pipeline.h"
#include "host/settings_file.h"
#include "hostkit/analysis.h"
#include "platform/clock.h"
#include "platform/worker_pool.h"
#include "script/random.h"

namespace {

constexpr int32_t kWidth = 1280, kHeight = 720;
constexpr double kFps = 60;

uint32_t benchTick = 0;
uint32_t readBenchTick() { return benchTick; }

// The SoundFrames of a generated song, as the player makes them at 60 fps.
const std::vector<SoundFrame>& songFrames() {
  static std::vector<SoundFrame> frames;
  if (!frames.empty()) return frames;
  gloam::songs::Song song = gloam::songs::makeSong(*gloam::songs::findSong("hard-100-syncopated"));
  float window[gloam::kWindowFrames * 2];
  int64_t count = static_cast<int64_t>(song.frames() / static_cast<double>(gloam::songs::kSongRate) * kFps);
  for (int64_t k = 0; k < count; k++) {
    gloam::songs::songWindow(song.samples, static_cast<int64_t>(k * gloam::songs::kSongRate / kFps), window);
    SoundFrame sound;
    if (gloam::analyseWindow(window, &sound) != 0) break;
    frames.push_back(sound);
  }
  return frames;
}

double analysisNs = 0, frameNs = 0;
long analysisAllocations = -1;

// The sound analysis of a frame, the music's included, over the song's frames in turn.
void musicAnalysis(benchmark::State& state) {
  const std::vector<SoundFrame>& frames = songFrames();
  gloam::resetSound();
  gloam::setTickSource(readBenchTick);
  size_t k = 0;
  allocationCount.store(0);
  countingAllocations.store(true);
  for (auto _ : state) {
    const SoundFrame& f = frames[k];
    benchTick = static_cast<uint32_t>(k * 1000 / kFps);
    gloam::analyseSound(f.leftWave, f.rightWave, f.leftSpectrum, f.rightSpectrum);
    benchmark::DoNotOptimize(gloam::musicValues());
    if (++k == frames.size()) k = 0;  // the song again: the tracker goes on as over a longer one
  }
  countingAllocations.store(false);
  analysisAllocations = allocationCount.load();
  gloam::setTickSource(nullptr);
}

// One steady-state render call at 1280 x 720 on one thread, built-in scripts.
void steadyFrame(benchmark::State& state) {
  benchTick = 100000;
  std::filesystem::path dir = gloam::bench::startOnBuiltInScripts("gloam_music_bench", readBenchTick);
  gloam::setBandThreads(1);
  std::vector<uint32_t> host(static_cast<size_t>(kWidth) * kHeight);
  const SoundFrame& sound = songFrames()[100];
  for (int i = 0; i < 12; i++) gloam::renderFrame(host.data(), kWidth, kHeight, kWidth, &sound);
  for (auto _ : state) {
    gloam::renderFrame(host.data(), kWidth, kHeight, kWidth, &sound);
    benchmark::ClobberMemory();
  }
  gloam::setTickSource(nullptr);
  std::error_code error;
  std::filesystem::remove_all(dir, error);
}

// Keeps the console output and the fastest time an iteration of each.
class ShareReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration) continue;
      double ns = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
      double* slot = run.run_name.function_name == "musicAnalysis" ? &analysisNs : &frameNs;
      if (*slot == 0 || ns < *slot) *slot = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("musicAnalysis", musicAnalysis)->Repetitions(5)->ReportAggregatesOnly(false);
  benchmark::RegisterBenchmark("steadyFrame1280x720", steadyFrame)->Repetitions(3)->Unit(benchmark::kMicrosecond);
  ShareReporter reporter;
  if (gloam::bench::runBenchmarks(&argc, argv, &reporter) != 0) return 1;
  if (analysisNs > 0 && frameNs > 0)
    std::printf("music analysis: %.2f us a frame, %.3f%% of a 1280x720 frame (%.0f us, one thread, built-in scripts)\n",
                analysisNs / 1000, 100 * analysisNs / frameNs, frameNs / 1000);
  std::printf("allocations in the measured analysis frames: %ld\n", analysisAllocations);
  return 0;
}
