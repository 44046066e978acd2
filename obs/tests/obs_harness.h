// A real libobs in the test's own process for the OBS source's tests and
// benchmark: a private Xvfb for the OpenGL context (Mesa's software
// renderer), libobs started with a configuration folder of its own, audio
// and video reset, and the build's plug-in opened and initialised. Also a
// private tone source for sound, capture filters that record the frames
// OBS's video thread takes from the source, and a source that records when
// that thread ticks.
#pragma once

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <obs-module.h>
#include <obs-nix-platform.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <util/platform.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace obs_harness {

struct World {
  std::string folder;  // the test's temporary folder
  pid_t xvfb = -1;
  Display* display = nullptr;
  bool started = false;
};

inline World& world() {
  static World w;
  return w;
}

// Starts Xvfb on a free display number and points DISPLAY at it: "" or the reason.
inline std::string startXvfb() {
  int fds[2];
  if (pipe(fds) != 0) return "pipe";
  pid_t child = fork();
  if (child < 0) return "fork";
  if (child == 0) {
    close(fds[0]);
    char fd[16];
    snprintf(fd, sizeof fd, "%d", fds[1]);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execlp("Xvfb", "Xvfb", "-displayfd", fd, "-screen", "0", "1280x720x24", "-nolisten", "tcp",
           "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  world().xvfb = child;
  char number[32] = {};
  size_t got = 0;
  // Xvfb writes its display number once it accepts clients; a busy
  // machine is given a minute.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got < sizeof number - 1 && std::chrono::steady_clock::now() < until) {
    ssize_t n = read(fds[0], number + got, sizeof number - 1 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (memchr(number, '\n', got)) break;
  }
  close(fds[0]);
  if (got == 0) return "Xvfb did not start";
  std::string display = ":" + std::string(number, strcspn(number, "\n"));
  setenv("DISPLAY", display.c_str(), 1);
  return "";
}

inline void stopXvfb() {
  World& w = world();
  if (w.display) XCloseDisplay(w.display);
  w.display = nullptr;
  if (w.xvfb > 0) {
    kill(w.xvfb, SIGTERM);
    waitpid(w.xvfb, nullptr, 0);
  }
  w.xvfb = -1;
}

// ---- The tone source: a sine of a settable amplitude, 10 ms a packet ----

struct Tone {
  obs_source_t* source;
  std::thread thread;
  std::atomic<bool> quit{false};
  std::atomic<float> amplitude{0.8f};
};

inline void* toneCreate(obs_data_t*, obs_source_t* source) {
  auto* tone = new Tone();
  tone->source = source;
  tone->thread = std::thread([tone] {
    constexpr int kRate = 48000, kFrames = 480;
    std::vector<float> samples(kFrames * 2);
    uint64_t start = os_gettime_ns(), sent = 0;
    while (!tone->quit) {
      float a = tone->amplitude;
      for (int i = 0; i < kFrames; i++) {
        float v = a * static_cast<float>(sin(2.0 * M_PI * 440.0 * (sent + i) / kRate));
        samples[i * 2] = v;
        samples[i * 2 + 1] = -v;
      }
      struct obs_source_audio audio = {};
      audio.data[0] = reinterpret_cast<const uint8_t*>(samples.data());
      audio.frames = kFrames;
      audio.speakers = SPEAKERS_STEREO;
      audio.format = AUDIO_FORMAT_FLOAT;
      audio.samples_per_sec = kRate;
      audio.timestamp = start + sent * 1000000000ull / kRate;
      obs_source_output_audio(tone->source, &audio);
      sent += kFrames;
      os_sleepto_ns(start + sent * 1000000000ull / kRate);
    }
  });
  return tone;
}

inline void toneDestroy(void* data) {
  auto* tone = static_cast<Tone*>(data);
  tone->quit = true;
  tone->thread.join();
  delete tone;
}

// ---- The capture filter: every frame the source hands OBS ----

struct Frame {
  uint32_t width, height;
  video_format format;
  uint64_t timestamp;
  long lit;        // pixels that are not black
  long red, grey;  // lit pixels of pure red, and of grey
  int spreadRows;  // rows with light more than a tenth of the height from the middle
  int lowRows;     // lit rows in the bottom quarter
  int topExtent;   // one past the rightmost lit column of the top third, 0 if none
  uint64_t hash;   // FNV-1a of the pixels
};

struct Capture {
  std::mutex lock;
  std::vector<Frame> frames;
};

inline Frame describe(const obs_source_frame* f) {
  Frame out = {f->width, f->height, f->format, f->timestamp, 0, 0, 0, 0, 0, 0, 14695981039346656037ull};
  int middle = static_cast<int>(f->height) / 2, band = static_cast<int>(f->height) / 10;
  for (uint32_t y = 0; y < f->height; y++) {
    const auto* row = reinterpret_cast<const uint32_t*>(f->data[0] + y * f->linesize[0]);
    long lit = 0;
    for (uint32_t x = 0; x < f->width; x++) {
      uint32_t r = (row[x] >> 16) & 0xff, g = (row[x] >> 8) & 0xff, b = row[x] & 0xff;
      bool on = (r | g | b) != 0;
      lit += on;
      out.red += r > 0 && g == 0 && b == 0;
      out.grey += r > 0 && r == g && g == b;
      if (on && y < f->height / 3 && static_cast<int>(x) >= out.topExtent) out.topExtent = x + 1;
      out.hash = (out.hash ^ (row[x] & 0xffffff)) * 1099511628211ull;
    }
    out.lit += lit;
    if (lit > 0 && std::abs(static_cast<int>(y) - middle) > band) out.spreadRows++;
    if (lit > 0 && y >= f->height * 3 / 4) out.lowRows++;
  }
  return out;
}

inline void* captureCreate(obs_data_t*, obs_source_t*) { return new Capture(); }
inline void captureDestroy(void* data) { delete static_cast<Capture*>(data); }
inline obs_source_frame* captureVideo(void* data, obs_source_frame* frame) {
  auto* capture = static_cast<Capture*>(data);
  Frame f = describe(frame);
  std::lock_guard<std::mutex> hold(capture->lock);
  capture->frames.push_back(f);
  return frame;
}

// ---- The ticks source: when OBS's video thread ticks, by the wall clock ----

struct Ticks {
  std::mutex lock;
  std::vector<uint64_t> times;
};

inline void ticksTick(void* data, float) {
  auto* ticks = static_cast<Ticks*>(data);
  std::lock_guard<std::mutex> hold(ticks->lock);
  ticks->times.push_back(os_gettime_ns());
}

// ---- The shown filter: when OBS's video thread takes each frame ----

struct Shown {
  uint64_t stamp;  // the frame's timestamp
  uint64_t tick;   // the time of OBS's video tick that took it
};

struct ShownLog {
  std::mutex lock;
  std::vector<Shown> frames;
};

inline obs_source_frame* shownVideo(void* data, obs_source_frame* frame) {
  auto* log = static_cast<ShownLog*>(data);
  std::lock_guard<std::mutex> hold(log->lock);
  log->frames.push_back({frame->timestamp, obs_get_video_frame_time()});
  return frame;
}

inline void registerTestSources() {
  static obs_source_info tone = {};
  tone.id = "gloam_test_tone";
  tone.type = OBS_SOURCE_TYPE_INPUT;
  tone.output_flags = OBS_SOURCE_AUDIO;
  tone.get_name = [](void*) { return "Test tone"; };
  tone.create = toneCreate;
  tone.destroy = toneDestroy;
  obs_register_source(&tone);
  static obs_source_info capture = {};
  capture.id = "gloam_test_capture";
  capture.type = OBS_SOURCE_TYPE_FILTER;
  capture.output_flags = OBS_SOURCE_ASYNC_VIDEO;
  capture.get_name = [](void*) { return "Test capture"; };
  capture.create = captureCreate;
  capture.destroy = captureDestroy;
  capture.filter_video = captureVideo;
  obs_register_source(&capture);
  static obs_source_info ticks = {};
  ticks.id = "gloam_test_ticks";
  ticks.type = OBS_SOURCE_TYPE_INPUT;
  ticks.output_flags = 0;  // ticked like every source, drawing nothing
  ticks.get_name = [](void*) { return "Test ticks"; };
  ticks.create = [](obs_data_t*, obs_source_t*) -> void* { return new Ticks(); };
  ticks.destroy = [](void* data) { delete static_cast<Ticks*>(data); };
  ticks.video_tick = ticksTick;
  obs_register_source(&ticks);
  static obs_source_info shown = {};
  shown.id = "gloam_test_shown";
  shown.type = OBS_SOURCE_TYPE_FILTER;
  shown.output_flags = OBS_SOURCE_ASYNC_VIDEO;
  shown.get_name = [](void*) { return "Test shown"; };
  shown.create = [](obs_data_t*, obs_source_t*) -> void* { return new ShownLog(); };
  shown.destroy = [](void* data) { delete static_cast<ShownLog*>(data); };
  shown.filter_video = shownVideo;
  obs_register_source(&shown);
}

// Starts Xvfb and libobs with audio, video and the plug-in: "" or the reason.
inline std::string startObs(int videoWidth, int videoHeight, int fps) {
  World& w = world();
  char pattern[] = "/tmp/gloam-obs-XXXXXX";
  if (!mkdtemp(pattern)) return "mkdtemp";
  w.folder = pattern;
  setenv("HOME", w.folder.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (w.folder + "/config").c_str(), 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  std::string why = startXvfb();
  if (!why.empty()) return why;
  w.display = XOpenDisplay(nullptr);
  if (!w.display) return "cannot open the Xvfb display";
  obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
  obs_set_nix_platform_display(w.display);
  if (!obs_startup("en-US", (w.folder + "/plugin_config").c_str(), nullptr))
    return "obs_startup failed";
  w.started = true;
  struct obs_audio_info audio = {48000, SPEAKERS_STEREO};
  if (!obs_reset_audio(&audio)) return "obs_reset_audio failed";
  struct obs_video_info video = {};
  video.graphics_module = "libobs-opengl";
  video.fps_num = static_cast<uint32_t>(fps);
  video.fps_den = 1;
  video.base_width = video.output_width = static_cast<uint32_t>(videoWidth);
  video.base_height = video.output_height = static_cast<uint32_t>(videoHeight);
  video.output_format = VIDEO_FORMAT_NV12;
  video.gpu_conversion = true;
  video.colorspace = VIDEO_CS_709;
  video.range = VIDEO_RANGE_PARTIAL;
  video.scale_type = OBS_SCALE_BICUBIC;
  int reset = obs_reset_video(&video);
  if (reset != OBS_VIDEO_SUCCESS) return "obs_reset_video failed: " + std::to_string(reset);
  obs_module_t* module = nullptr;
  int opened = obs_open_module(&module, GLOAM_OBS_PLUGIN, GLOAM_OBS_DATA);
  if (opened != MODULE_SUCCESS) return "obs_open_module failed: " + std::to_string(opened);
  if (!obs_init_module(module)) return "obs_init_module failed";
  registerTestSources();
  return "";
}

// Keeps every library loaded now mapped until the process ends. obs_shutdown
// unloads libobs's graphics module and the plug-ins, and with them the Mesa
// driver; what their data still points to would then look leaked to the
// leak checker, which runs at exit. Pinned, only real leaks are reported.
inline void pinLoadedLibraries() {
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void*) {
        if (info->dlpi_name && info->dlpi_name[0])
          dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        return 0;
      },
      nullptr);
}

inline void stopObs() {
  World& w = world();
  pinLoadedLibraries();
  for (int c = 0; c < MAX_CHANNELS; c++) obs_set_output_source(c, nullptr);
  if (w.started) obs_shutdown();
  w.started = false;
  stopXvfb();
  if (!w.folder.empty()) std::filesystem::remove_all(w.folder);
}

// A library of a few scripts whose pictures show the sound plainly: the
// picture stays where it is and fades, the palette is grey or red, and one
// line across draws the left channel, so silence lights only the middle rows.
inline std::string writeTestLibrary() {
  namespace fs = std::filesystem;
  std::string root = world().folder + "/library";
  auto write = [&](const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(root + "/" + name).parent_path());
    std::ofstream(root + "/" + name) << text;
  };
  write("Moves/still.sms", "(declare move (set $srcX $x) (set $srcY $y))\n");
  write("Color/grey.scs", "(declare color (set $r $value) (set $g $value) (set $b $value))\n");
  write("Color/red.scs", "(declare color (set $r $value) (set $g 0) (set $b 0))\n");
  write("WaveForm/line.sws",
        "(declare init (set $paths 1) (set $steps 256))\n"
        "(declare waveform (set $x0 (- (* $step 2) 1)) (set $y0 (* $left 0.9)))\n");
  write("Particle/none.sps", "(declare init (set $numParticles 0))\n");
  return root;
}

// A settings file of the test's folder with no title screen whose palettes
// fade within a second; by default they change only when told to and no
// song titles are shown.
inline std::string writeTestSettings(const char* name = "gloam.ini", int holdTenths = 36000,
                                     bool titles = false) {
  std::string path = world().folder + "/" + name;
  std::ofstream(path) << "[gloam]\n"
                      << "Colormap Hold Time (1/10ths of seconds)=" << holdTenths << "\n"
                      << "Colormap Fade Time (1/10ths of seconds)=10\n"
                      << "Show Titles (True-False)=" << (titles ? "True" : "False") << "\n"
                      << "Disable Gloam Title Screen (True-False)=True\n";
  return path;
}

// The source's figures from its statistics procedure.
struct Stats {
  long long delivered, late, warmFrames, cpuNs;
  bool rendering, warming;
  long long frames() const { return delivered + warmFrames; }  // every frame handed to OBS
};

inline Stats stats(obs_source_t* source) {
  calldata_t call;
  calldata_init(&call);
  proc_handler_call(obs_source_get_proc_handler(source), "gloam_stats", &call);
  Stats s = {calldata_int(&call, "delivered"),   calldata_int(&call, "late"),
             calldata_int(&call, "warm_frames"), calldata_int(&call, "cpu_ns"),
             calldata_bool(&call, "rendering"),  calldata_bool(&call, "warming")};
  calldata_free(&call);
  return s;
}

// Waits up to a generous time, for a busy machine, until done() holds.
template <typename Done>
bool waitFor(Done done, int seconds = 30) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace obs_harness
