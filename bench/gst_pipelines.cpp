// The gloam element against GStreamer's own goom in the same run: 2 s of
// audiotestsrc sound, in its usual buffers of 1024 samples, into each at
// 1280x720 and 60 fps into fakesink, as fast as the pipeline goes. Prints
// the frames per second each delivers and the seconds of sound each turns
// into video a second, and how many times goom's gloam achieves. goom
// delivers more frames than the sound has frame periods (extra frames at
// buffer boundaries), so the two figures differ for it.
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

constexpr int kSampleRate = 44100;
constexpr int kSamplesPerBuffer = 1024;
constexpr int kBuffers = 86;  // 1.997 s of sound
constexpr int kFps = 60;
constexpr double kSoundSeconds = static_cast<double>(kBuffers) * kSamplesPerBuffer / kSampleRate;

struct Measure {
  long frames;     // frames delivered to the sink
  double sound;    // seconds of sound visualised
  double seconds;  // wall-clock time taken
};

Measure gloamMeasure, goomMeasure;
std::string folder;

void countFrame(GstElement*, GstBuffer*, GstPad*, gpointer frames) {
  ++*static_cast<long*>(frames);
}

// Runs the visualiser's pipeline to its end: the frames that reached the
// sink, or -1 on an error.
long runPipeline(const char* visualiser) {
  char description[1024];
  snprintf(description, sizeof description,
           "audiotestsrc wave=pink-noise samplesperbuffer=%d num-buffers=%d ! "
           "audio/x-raw,format=S16LE,rate=%d,channels=2 ! %s ! "
           "video/x-raw,width=1280,height=720,framerate=%d/1 ! "
           "fakesink name=out sync=false signal-handoffs=true",
           kSamplesPerBuffer, kBuffers, kSampleRate, visualiser, kFps);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description, &error);
  if (!pipeline || error) {
    fprintf(stderr, "gst_bench: %s: %s\n", visualiser, error ? error->message : "no pipeline");
    if (error) g_error_free(error);
    return -1;
  }
  long frames = 0;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  g_signal_connect(sink, "handoff", G_CALLBACK(countFrame), &frames);
  gst_object_unref(sink);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  bool failed = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
  if (failed) {
    GError* why = nullptr;
    gst_message_parse_error(message, &why, nullptr);
    fprintf(stderr, "gst_bench: %s: %s\n", visualiser, why->message);
    g_error_free(why);
  }
  gst_message_unref(message);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return failed ? -1 : frames;
}

void runVisualiser(benchmark::State& state, const char* visualiser, Measure* measure) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    long frames = runPipeline(visualiser);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (frames < 0) {
      state.SkipWithError("the pipeline failed");
      return;
    }
    measure->frames += frames;
    measure->sound += kSoundSeconds;
    measure->seconds += seconds;
  }
  state.counters["frames"] = benchmark::Counter(static_cast<double>(measure->frames));
  state.counters["fps"] = benchmark::Counter(measure->frames / measure->seconds);
  state.counters["realtime"] = benchmark::Counter(measure->sound / measure->seconds);
}

void BM_Gloam720p60(benchmark::State& state) {
  std::string settings = "gloam settings=" + folder + "/gloam.ini";
  runVisualiser(state, settings.c_str(), &gloamMeasure);
}
BENCHMARK(BM_Gloam720p60)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Goom720p60(benchmark::State& state) { runVisualiser(state, "goom", &goomMeasure); }
BENCHMARK(BM_Goom720p60)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  // The build's plug-in, a registry and settings of the run's own, and a
  // control block no visualiser playing here reads.
  char pattern[] = "/tmp/gloam-gst-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  folder = pattern;
  char block[64];
  snprintf(block, sizeof block, "/gloamBench-%d", static_cast<int>(getpid()));
  setenv("GLOAM_CONTROL_BLOCK", block, 1);
  setenv("GST_PLUGIN_PATH", GLOAM_GST_PLUGIN_DIR, 1);
  setenv("GST_REGISTRY", (folder + "/registry.bin").c_str(), 1);
  gst_init(nullptr, nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gloamMeasure.seconds > 0 && goomMeasure.seconds > 0) {
    struct Row { const char* name; const Measure* m; } rows[] = {{"gloam", &gloamMeasure},
                                                                   {"goom", &goomMeasure}};
    for (const Row& r : rows)
      printf("%-6s %ld frames for %.1f s of sound in %.2f s: %.1f fps, %.2fx real time "
             "(1280x720, %d fps)\n",
             r.name, r.m->frames, r.m->sound, r.m->seconds, r.m->frames / r.m->seconds,
             r.m->sound / r.m->seconds, kFps);
    double fps = (gloamMeasure.frames / gloamMeasure.seconds) / (goomMeasure.frames / goomMeasure.seconds);
    double sound = (gloamMeasure.sound / gloamMeasure.seconds) / (goomMeasure.sound / goomMeasure.seconds);
    printf("gloam/goom: %.1fx the frames a second, %.1fx the sound a second (target: 10x)\n", fps,
           sound);
  }
  std::filesystem::remove_all(folder);
  shm_unlink(block);
  return 0;
}
