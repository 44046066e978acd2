// Streaming a long track: decoding an hour of AAC in an M4A file front to
// back as the audio device reads it, with the frame loop's windows taken
// beside it. Prints the decode speed and the memory the process gained.
//   player_stream_bench [--benchmark_...]   (GLOAM_BENCH_TRACK=FILE for another file)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "hostkit/analysis.h"
#include "player/audio_source.h"

namespace gloam {
namespace {

// Peak resident size of the process so far, in MB.
double peakResidentMb() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

// The hour to decode: GLOAM_BENCH_TRACK, or one made once by ffmpeg.
std::string hourTrack() {
  if (const char* given = getenv("GLOAM_BENCH_TRACK")) return given;
  static std::string path;
  if (!path.empty()) return path;
  char folder[] = "/tmp/gloam-stream-bench-XXXXXX";
  if (!mkdtemp(folder)) return "";
  path = std::string(folder) + "/hour.m4a";
  std::string command =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=220:sample_rate=44100:duration=3600 "
      "-f lavfi -i anoisesrc=sample_rate=44100:duration=3600:amplitude=0.05 "
      "-filter_complex '[0][1]amix=inputs=2,pan=stereo|c0=c0|c1=c0' -c:a aac -b:a 128k '" + path + "'";
  if (system(command.c_str()) != 0) path.clear();
  static std::string made = folder;
  std::atexit([] { std::filesystem::remove_all(made); });
  return path;
}

void BM_StreamOneHourM4a(benchmark::State& state) {
  std::string path = hourTrack();
  if (path.empty()) {
    state.SkipWithError("no track: ffmpeg could not make one");
    return;
  }
  double before = peakResidentMb();
  int64_t frames = 0;
  for (auto _ : state) {
    AudioTrack track;
    char error[512];
    if (loadAudioFile(path.c_str(), &track, error, sizeof error) != 0) {
      state.SkipWithError(error);
      return;
    }
    static float block[1024 * 2];
    static float window[kWindowFrames * 2];
    frames = 0;
    for (int64_t at = 0;; at += 1024) {
      int n = readTrackFrames(&track, at, 1024, block);
      takeWindow(&track, at - 1024, window);  // the frame loop's read, just behind
      frames += n;
      if (n < 1024) break;
    }
    benchmark::DoNotOptimize(block);
    releaseTrack(&track);
  }
  double seconds = static_cast<double>(frames) / 44100.0;
  state.counters["track_s"] = seconds;
  state.counters["x_real_time"] =
      benchmark::Counter(seconds * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["rss_gain_MB"] = peakResidentMb() - before;
  state.counters["peak_rss_MB"] = peakResidentMb();
  state.counters["held_MB"] = streamBufferBytes() / 1048576.0;
}
BENCHMARK(BM_StreamOneHourM4a)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace gloam

BENCHMARK_MAIN();
