// The player's steady state: gloam.so loaded as a host loads it, on the real
// clock, with the library and default settings (the automatic thread
// count), one frame every 1/60 s for 30 s at 3840 x 2160 with a sound that
// changes every frame. Prints the median, p90 and p99 of the time
// renderFrame takes, the share of frames over 8.33 ms (a 120 Hz frame) and
// the frames over 16.7 ms. Scripts start, compute their maps, hold and fade
// as they do in the player, so the map rows are part of what is measured.
//
//   player_steady_bench [SECONDS [WIDTH HEIGHT [MODULE]]]
//
// MODULE is another build's gloam.so, to compare two builds on the same
// machine at the same time.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gloam/module.h"

namespace {

constexpr double kFrameSeconds = 1.0 / 60.0;  // the pacing
constexpr double kFrame120 = 1000.0 / 120.0;  // ms: the 120 Hz frame
constexpr double kFrame60 = 1000.0 / 60.0;    // ms
constexpr int kWarmUpFrames = 60;             // the first second: maps allocated, first map computed

double nowSeconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

void sleepUntil(double when) {
  timespec t;
  t.tv_sec = static_cast<time_t>(when);
  t.tv_nsec = static_cast<long>((when - static_cast<double>(t.tv_sec)) * 1e9);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
  }
}

// A sound that moves: two tones drifting in pitch and a spectrum that
// sweeps, with a louder beat twice a second.
void soundOf(int frame, SoundFrame* sound) {
  double beat = frame % 30 < 4 ? 1.0 : 0.5;
  for (int i = 0; i < 512; i++) {
    sound->leftWave[i] = static_cast<int8_t>(120 * beat * std::sin(i * (0.03 + 0.0002 * (frame % 200))));
    sound->rightWave[i] = static_cast<int8_t>(110 * beat * std::cos(i * (0.05 + 0.0001 * (frame % 300))));
  }
  for (int i = 0; i < 256; i++) {
    int d = std::abs(i - (frame * 3) % 256);
    int v = static_cast<int>(255 * beat) - d * 2;
    sound->leftSpectrum[i] = static_cast<uint8_t>(v < 0 ? 0 : v);
    sound->rightSpectrum[i] = static_cast<uint8_t>(v < 0 ? 0 : (v * 3) / 4);
  }
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 30.0;
  int32_t width = argc > 3 ? atoi(argv[2]) : 3840;
  int32_t height = argc > 3 ? atoi(argv[3]) : 2160;
  const char* modulePath = argc > 4 ? argv[4] : GLOAM_MODULE_PATH;
  if (seconds <= 0 || width <= 0 || height <= 0) {
    std::fprintf(stderr, "usage: player_steady_bench [SECONDS [WIDTH HEIGHT [MODULE]]]\n");
    return 2;
  }
  // A control block and a settings folder of this run's own: default
  // settings, and no post of a running visualiser reaches it.
  std::string block = "/gloamBench-steady-" + std::to_string(getpid());
  setenv("GLOAM_CONTROL_BLOCK", block.c_str(), 1);
  char folder[] = "/tmp/gloam_steady_XXXXXX";
  if (!mkdtemp(folder)) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string settings = std::string(folder) + "/gloam.ini";
  std::string library = std::string(GLOAM_SOURCE_DIR) + "/library";
  if (chdir(library.c_str()) != 0) {
    std::perror(library.c_str());
    return 1;
  }
  void* handle = dlopen(modulePath, RTLD_NOW | RTLD_LOCAL);
  auto query = handle ? reinterpret_cast<ModuleInfo* (*)()>(dlsym(handle, "QueryModule")) : nullptr;
  if (!query) {
    std::fprintf(stderr, "cannot load %s: %s\n", modulePath, dlerror());
    return 1;
  }
  ModuleInfo* module = query();
  module->moduleInit();
  module->openSettings(settings.c_str());
  module->receiveQueryInterface(nullptr);

  int frames = static_cast<int>(seconds / kFrameSeconds + 0.5);
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
  SoundFrame sound = {};
  std::vector<double> times;
  times.reserve(static_cast<size_t>(frames));
  double start = nowSeconds();
  for (int i = 0; i < frames; i++) {
    sleepUntil(start + i * kFrameSeconds);
    soundOf(i, &sound);
    double before = nowSeconds();
    module->renderFrame(pixels.data(), width, height, width, &sound);
    double ms = (nowSeconds() - before) * 1e3;
    if (i >= kWarmUpFrames) times.push_back(ms);
  }
  module->moduleDeinit();
  unlink(settings.c_str());
  rmdir(folder);
  std::string shm = "/dev/shm" + block;
  unlink(shm.c_str());

  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  size_t over120 = 0, over60 = 0;
  for (double t : times) {
    if (t > kFrame120) over120++;
    if (t > kFrame60) over60++;
  }
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  std::printf("player steady state: %s\n  %d x %d, library, default settings (automatic threads), %ld processors\n",
              modulePath, width, height, cores);
  std::printf("  %zu frames paced at 60 Hz over %.0f s (the first %d left out)\n", times.size(), seconds,
              kWarmUpFrames);
  std::printf("  renderFrame: median %.2f ms  p90 %.2f ms  p99 %.2f ms  max %.2f ms\n", percentile(sorted, 0.5),
              percentile(sorted, 0.9), percentile(sorted, 0.99), sorted.empty() ? 0.0 : sorted.back());
  std::printf("  over 8.33 ms: %.1f%% (%zu frames)  over 16.7 ms: %zu frames  (target: p99 <= 8.33 ms, none over 16.7 ms)\n",
              times.empty() ? 0.0 : 100.0 * static_cast<double>(over120) / static_cast<double>(times.size()), over120,
              over60);
  return 0;
}
