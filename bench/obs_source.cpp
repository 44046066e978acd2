// The Gloam Visualiser source in a headless libobs (an Xvfb of its own for
// OBS's OpenGL context on Mesa's software renderer): the source at
// 1920x1080 and 60 fps with the script library, shown in OBS's 1920x1080
// 60 fps output, a tone for its sound, for 30 s. Prints the frames it
// delivered against the frame periods that passed, the frames late, and
// the CPU time of the source's rendering thread (the module's band workers,
// which it waits on, are counted apart in the process's time).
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
    // The module loads its library on the first frame; the clock starts
    // once it renders.
    obs_set_output_source(0, gloam);
    if (!waitFor([&] { return stats(gloam).rendering && stats(gloam).delivered > 0; }, 120)) {
      state.SkipWithError("the source did not start rendering");
      return;
    }
    Stats start = stats(gloam);
    double cpuStart = processCpuSeconds();
    uint64_t begin = os_gettime_ns();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    Stats end = stats(gloam);
    double elapsed = (os_gettime_ns() - begin) / 1e9;
    double cpu = processCpuSeconds() - cpuStart;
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
    state.counters["delivered"] = benchmark::Counter(static_cast<double>(delivered));
    state.counters["late"] = benchmark::Counter(static_cast<double>(late));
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
