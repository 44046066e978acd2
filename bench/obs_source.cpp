// The Gloam Visualiser source in a headless libobs (an Xvfb of its own for
// OBS's OpenGL context on Mesa's software renderer): the source at
// 1920x1080 and 60 fps with the script library, shown in OBS's 1920x1080
// 60 fps output, a tone for its sound, for 30 s once its start is over.
// Prints the frames it delivered against the frame periods that passed,
// the frames late (handed to OBS after the tick they are stamped with, or
// a period skipped), and the CPU time of the source's rendering thread (the
// module's band workers, which it waits on, are counted apart in the
// process's time). OBS's side is counted too, by a filter on its video
// thread: the frames its ticks took, those taken at a tick later than
// their stamp, and those it never showed.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "obs/tests/obs_harness.h"

namespace {

using namespace obs_harness;

constexpr int kWidth = 1920, kHeight = 1080, kFps = 60;
constexpr int kSeconds = 30;

double processCpuSeconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_ObsSource1080p60(benchmark::State& state) {
  for (auto _ : state) {
    obs_source_t* tone = obs_source_create("gloam_test_tone", "tone", nullptr, nullptr);
    obs_data_t* settings = obs_data_create();
    obs_data_set_int(settings, "width", kWidth);
    obs_data_set_int(settings, "height", kHeight);
    obs_data_set_int(settings, "fps", kFps);
    obs_data_set_string(settings, "library", GLOAM_SOURCE_LIBRARY);
    obs_data_set_string(settings, "settings", (world().folder + "/gloam.ini").c_str());
    obs_data_set_string(settings, "audio_source", "tone");
    obs_source_t* gloam = obs_source_create("gloam_visualiser", "gloam", settings, nullptr);
    obs_data_release(settings);
    obs_source_t* filter = obs_source_create_private("gloam_test_shown", "shown", nullptr);
    obs_source_filter_add(gloam, filter);
    auto* log = static_cast<ShownLog*>(obs_obj_get_data(filter));
    // The module loads its library and computes its first map when first
    // shown: the figures start once the source is on its clock.
    uint64_t shownAt = os_gettime_ns();
    obs_set_output_source(0, gloam);
    if (!waitFor([&] { Stats s = stats(gloam); return s.rendering && s.delivered > 0; }, 120)) {
      state.SkipWithError("the source did not start rendering");
      return;
    }
    Stats start = stats(gloam);
    uint32_t obsLagged = obs_get_lagged_frames(), obsTotal = obs_get_total_frames();
    double startSeconds = (os_gettime_ns() - shownAt) / 1e9;
    {
      std::lock_guard<std::mutex> hold(log->lock);
      log->frames.clear();
    }
    double cpuStart = processCpuSeconds();
    uint64_t begin = os_gettime_ns();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    Stats end = stats(gloam);
    obsLagged = obs_get_lagged_frames() - obsLagged;
    obsTotal = obs_get_total_frames() - obsTotal;
    double elapsed = (os_gettime_ns() - begin) / 1e9;
    double cpu = processCpuSeconds() - cpuStart;
    // What OBS's ticks took in the measured time: a tick later than the
    // frame's stamp took it late, and a tick that took no new frame showed
    // the one before again.
    constexpr uint64_t kInterval = 1000000000ull / kFps;
    long long taken = 0, takenLate = 0, repeated = 0;
    {
      std::lock_guard<std::mutex> hold(log->lock);
      uint64_t end = begin + static_cast<uint64_t>(elapsed * 1e9), last = 0;
      for (const Shown& f : log->frames) {
        if (f.tick < begin || f.tick > end) continue;
        taken++;
        takenLate += f.tick > f.stamp;
        if (last > 0 && f.tick - last > kInterval) repeated += (f.tick - last) / kInterval - 1;
        last = f.tick;
      }
    }
    obs_source_filter_remove(gloam, filter);
    obs_source_release(filter);
    obs_set_output_source(0, nullptr);
    obs_source_remove(gloam);
    obs_source_release(gloam);
    obs_source_remove(tone);
    obs_source_release(tone);

    long long delivered = end.delivered - start.delivered;
    long long late = end.late - start.late;
    double thread = (end.cpuNs - start.cpuNs) / 1e9;
    printf("obs source 1920x1080 at 60 fps for %.1f s: frames delivered %lld of %lld periods, "
           "frames late %lld, source thread CPU %.2f s (%.1f%% of one core), process CPU "
           "%.2f s\n",
           elapsed, delivered, static_cast<long long>(elapsed * kFps), late, thread,
           100.0 * thread / elapsed, cpu);
    printf("  OBS's video ticks took %lld new frames, %lld of them after their time; ticks "
           "showing the frame before again %lld; the start off the clock: %lld frames in "
           "%.2f s; OBS's own frames %u, of them lagged %u\n",
           taken, takenLate, repeated, start.warmFrames, startSeconds, obsTotal, obsLagged);
    state.counters["delivered"] = benchmark::Counter(static_cast<double>(delivered));
    state.counters["late"] = benchmark::Counter(static_cast<double>(late));
    state.counters["obs_late"] = benchmark::Counter(static_cast<double>(takenLate));
    state.counters["obs_repeats"] = benchmark::Counter(static_cast<double>(repeated));
    state.counters["fps"] = benchmark::Counter(delivered / elapsed);
    state.counters["thread_cpu_s"] = benchmark::Counter(thread);
  }
}
BENCHMARK(BM_ObsSource1080p60)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  char block[64];
  snprintf(block, sizeof block, "/gloamBench-%d", static_cast<int>(getpid()));
  setenv("GLOAM_CONTROL_BLOCK", block, 1);
  std::string why = startObs(kWidth, kHeight, kFps);
  if (!why.empty()) {
    fprintf(stderr, "obs_bench: %s\n", why.c_str());
    stopObs();
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stopObs();
  return 0;
}
