// The Gloam Visualiser source for OBS Studio: an asynchronous video source
// that loads gloam.so through the host kit, turns the sound of a chosen OBS
// audio source into SoundFrames and renders BGRX frames on a thread of its
// own at the source's frame rate, stamped with OBS's clock.
//
// The module keeps process-wide state, so one source a process renders: the
// first to be shown holds the claim until it is destroyed; another shows its
// reason in its properties and black frames, and takes the module over once
// the first is gone. Every module call runs on the rendering thread of the
// source that holds the claim.
#include <dirent.h>
#include <fcntl.h>
#include <obs-module.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>
#include <util/platform.h>
#include <util/threading.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostkit/analysis.h"
#include "hostkit/module_host.h"
#include "hostkit/mpris.h"
#include "common/paths.h"
#include "hostkit/song_info.h"

OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("gloam-obs", "en-US")

namespace {

using namespace gloam;

constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 720;
constexpr int kMinSize = 16;
constexpr int kMaxSize = 7680;             // 8K: beyond it a frame no longer fits OBS's textures
constexpr int kMaxFps = 240;
constexpr int kFallbackFps = 30;           // when OBS has no video running
constexpr int kRingFrames = 8192;          // stereo frames of sound kept, a power of two
constexpr uint64_t kSoundStaleNs = 200000000;  // older sound is silence: the source stopped
constexpr uint64_t kRetryAudioNs = 1000000000; // a missing audio source is looked for again
constexpr uint64_t kWarmUpNs = 1000000000;     // the longest a start is left off the clock
constexpr int kStatusSize = 2 * kHostPathSize + 256;
constexpr int kTextSize = 256;

// What the properties ask for, copied under the source's lock.
struct Wanted {
  int width, height;
  int fps;         // 0: OBS's video rate
  int threads;     // -1: the settings file's
  long long seed;  // 0: the system clock
  bool showTitles;
  bool followDesktop;  // the song from the desktop's media player, in place of the fields
  char library[kHostPathSize];
  char settings[kHostPathSize];
  char module[kHostPathSize];
  char title[kTextSize], artist[kTextSize];  // the song the overlay shows
  char audio[kTextSize];  // the name of the audio source to listen to
};

enum StatusKind { StatusNormal, StatusWarning, StatusError };

struct GloamSource;

// What an audio source's capture callback and signals are handed in place
// of the Gloam source: OBS may destroy the audio source on a thread of its
// own after the Gloam source is gone, and its callbacks still run until
// then. Cut from its owner when the Gloam source stops listening, a link
// whose callbacks could not be removed is kept until the plug-in unloads.
struct AudioLink {
  std::mutex lock;
  GloamSource* owner;  // null once cut
};

struct GloamSource {
  obs_source_t* source;
  std::mutex lock;  // guards wanted, version and the status texts
  Wanted wanted;
  unsigned version;  // counts property changes
  StatusKind moduleKind;
  char moduleStatus[kStatusSize];
  StatusKind audioKind;
  char audioStatus[kStatusSize];

  // The rendering thread and what wakes it.
  std::thread thread;
  std::mutex wakeLock;
  std::condition_variable wake;
  std::atomic<bool> quit;
  std::atomic<bool> shown, active;
  std::atomic<bool> clickPending;
  std::atomic<bool> audioGone;  // the audio source was removed or destroyed
  std::atomic<uint64_t> lastTick;     // the time of OBS's latest video tick
  std::atomic<bool> waitingForTick;   // the rendering thread waits for the next one

  // The sound, written by OBS's audio threads.
  std::mutex ringLock;
  float ring[kRingFrames * 2];
  uint64_t written;      // stereo frames written in all
  uint64_t lastSoundNs;  // when the last sound arrived

  // The audio source listened to, guarded by attachLock, which only OBS's
  // video thread (the tick, a deferred update), creation and destruction
  // take: OBS holds its list of sources around the tick, so nothing that
  // holds attachLock may wait for another thread that wants that list.
  std::mutex attachLock;
  char audioName[kTextSize];
  obs_weak_source_t* audio;
  struct AudioLink* link;  // what the audio source's callbacks are given
  uint64_t lastLookNs;

  // Rendering-thread state.
  bool claimed;
  unsigned failedVersion;  // the property version whose start failed
  bool failed;
  char settingsPath[kHostPathSize];
  std::vector<uint32_t> pixels;
  int width, height;

  // Figures for the statistics procedure: frames on the clock, those of
  // them late, frames of starts (off the clock), the thread's CPU time.
  std::atomic<long long> delivered, late, warmFrames, cpuNs;
  std::atomic<bool> warming;  // a start is off the clock
};

// Process-wide: the claim, the module loaded once and its clock.
struct Process {
  std::atomic<GloamSource*> owner;
  bool loaded;        // the module is loaded, and stays loaded
  bool initialised;   // moduleInit has run
  char modulePath[kHostPathSize];
  char library[kHostPathSize];  // the script library moduleInit read, or empty
  char pluginFolder[kHostPathSize];
  char dataFolder[kHostPathSize];
  std::atomic<uint32_t> tickBase;     // the seed's clock: seed + ms since moduleInit
  std::atomic<uint64_t> tickStartNs;  // 0 while moduleInit runs: the clock reads the seed
  uint32_t random;   // the next-script buttons' choice
  char lastPosted[GLOAM_KIND_COUNT][kTextSize];  // each kind's last posted file name
  std::mutex linksLock;
  std::vector<AudioLink*> cutLinks;  // links an audio source may still call
};

Process process;

uint32_t seededTick() {
  uint64_t start = process.tickStartNs.load(std::memory_order_relaxed);
  uint32_t base = process.tickBase.load(std::memory_order_relaxed);
  return start == 0 ? base : base + static_cast<uint32_t>((os_gettime_ns() - start) / 1000000);
}

void setStatus(GloamSource* self, bool audio, StatusKind kind, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

void setStatus(GloamSource* self, bool audio, StatusKind kind, const char* format, ...) {
  char text[kStatusSize];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard<std::mutex> hold(self->lock);
  if (audio) {
    self->audioKind = kind;
    snprintf(self->audioStatus, sizeof self->audioStatus, "%s", text);
  } else {
    if (strcmp(self->moduleStatus, text) != 0 && kind != StatusNormal)
      blog(kind == StatusError ? LOG_WARNING : LOG_INFO, "[gloam-obs] %s", text);
    self->moduleKind = kind;
    snprintf(self->moduleStatus, sizeof self->moduleStatus, "%s", text);
  }
}

// ---- Sound ----

// OBS's audio threads hand every packet of the chosen source here: planar
// floats in OBS's own channel layout. A muted source is heard as silence.
void audioCaptured(void* data, obs_source_t*, const struct audio_data* audio, bool muted) {
  auto* link = static_cast<AudioLink*>(data);
  std::lock_guard<std::mutex> owned(link->lock);
  GloamSource* self = link->owner;
  if (!self) return;
  size_t channels = audio_output_get_channels(obs_get_audio());
  if (channels == 0 || !audio->data[0]) return;
  const float* left = reinterpret_cast<const float*>(audio->data[0]);
  const float* right =
      channels > 1 && audio->data[1] ? reinterpret_cast<const float*>(audio->data[1]) : left;
  std::lock_guard<std::mutex> hold(self->ringLock);
  for (uint32_t i = 0; i < audio->frames; i++) {
    size_t at = (self->written + i) % kRingFrames;
    self->ring[at * 2] = muted ? 0.0f : left[i];
    self->ring[at * 2 + 1] = muted ? 0.0f : right[i];
  }
  self->written += audio->frames;
  self->lastSoundNs = os_gettime_ns();
}

// The latest 512 stereo frames, silence where none arrived or the sound stopped.
void latestWindow(GloamSource* self, float* window) {
  std::lock_guard<std::mutex> hold(self->ringLock);
  bool fresh = self->written > 0 && os_gettime_ns() - self->lastSoundNs < kSoundStaleNs;
  for (int i = 0; i < kWindowFrames; i++) {
    uint64_t frame = self->written + i;
    bool recorded = fresh && frame >= static_cast<uint64_t>(kWindowFrames);
    size_t at = (frame - kWindowFrames) % kRingFrames;
    window[i * 2] = recorded ? self->ring[at * 2] : 0.0f;
    window[i * 2 + 1] = recorded ? self->ring[at * 2 + 1] : 0.0f;
  }
}

void clearSound(GloamSource* self) {
  std::lock_guard<std::mutex> hold(self->ringLock);
  self->written = 0;
  self->lastSoundNs = 0;
}

// The audio source's "remove" and "destroy": the capture stops at once; the
// rest of the parting is left to the next tick, as a signal's lock is held.
void audioSourceGone(void* data, calldata_t* call) {
  auto* link = static_cast<AudioLink*>(data);
  {
    std::lock_guard<std::mutex> owned(link->lock);
    if (link->owner) link->owner->audioGone = true;
  }
  auto* audio = static_cast<obs_source_t*>(calldata_ptr(call, "source"));
  if (audio) obs_source_remove_audio_capture_callback(audio, audioCaptured, link);
}

// Stops listening to the audio source, if any. attachLock is held.
void detachAudio(GloamSource* self) {
  if (!self->audio) return;
  AudioLink* link = self->link;
  {
    std::lock_guard<std::mutex> owned(link->lock);
    link->owner = nullptr;
  }
  obs_source_t* audio = obs_weak_source_get_source(self->audio);
  if (audio) {
    obs_source_remove_audio_capture_callback(audio, audioCaptured, link);
    signal_handler_t* signals = obs_source_get_signal_handler(audio);
    signal_handler_disconnect(signals, "remove", audioSourceGone, link);
    signal_handler_disconnect(signals, "destroy", audioSourceGone, link);
    obs_source_release(audio);
    delete link;
  } else {
    // Released but not yet destroyed: its callbacks may still come.
    std::lock_guard<std::mutex> hold(process.linksLock);
    process.cutLinks.push_back(link);
  }
  obs_weak_source_release(self->audio);
  self->audio = nullptr;
  self->link = nullptr;
  clearSound(self);
}

// Listens to the audio source of the chosen name when it exists. attachLock is held.
void attachAudio(GloamSource* self) {
  detachAudio(self);
  self->audioGone = false;
  self->lastLookNs = os_gettime_ns();
  if (!self->audioName[0]) {
    setStatus(self, true, StatusNormal, "%s", obs_module_text("AudioNone"));
    return;
  }
  obs_source_t* audio = obs_get_source_by_name(self->audioName);
  if (!audio || audio == self->source ||
      !(obs_source_get_output_flags(audio) & OBS_SOURCE_AUDIO)) {
    setStatus(self, true, StatusWarning, obs_module_text("AudioMissing"), self->audioName);
    obs_source_release(audio);
    return;
  }
  auto* link = new AudioLink();
  link->owner = self;
  self->link = link;
  signal_handler_t* signals = obs_source_get_signal_handler(audio);
  signal_handler_connect(signals, "remove", audioSourceGone, link);
  signal_handler_connect(signals, "destroy", audioSourceGone, link);
  obs_source_add_audio_capture_callback(audio, audioCaptured, link);
  self->audio = obs_source_get_weak_source(audio);
  obs_source_release(audio);
  setStatus(self, true, StatusNormal, obs_module_text("AudioListening"), self->audioName);
}

// OBS's video tick, for every source, shown or not: listens to the audio
// source the properties name, parts from one that went away and looks
// again, now and then, for one that is missing.
void tendAudio(GloamSource* self) {
  char wanted[kTextSize];
  {
    std::lock_guard<std::mutex> hold(self->lock);
    memcpy(wanted, self->wanted.audio, sizeof wanted);
  }
  std::lock_guard<std::mutex> hold(self->attachLock);
  if (strcmp(wanted, self->audioName) != 0) {
    memcpy(self->audioName, wanted, sizeof self->audioName);
    attachAudio(self);
    return;
  }
  if (self->audioGone) {
    detachAudio(self);
    self->audioGone = false;
    self->lastLookNs = os_gettime_ns();
    setStatus(self, true, StatusWarning, obs_module_text("AudioMissing"), self->audioName);
    return;
  }
  if (!self->audio && self->audioName[0] && os_gettime_ns() - self->lastLookNs >= kRetryAudioNs)
    attachAudio(self);
}

// ---- Module ----

// Finds the module: the property's file, else gloam.so beside the plug-in
// (a user's plug-in folder), else the build tree's or the installed one.
int resolveModule(const Wanted& w, char* out) {
  if (w.module[0]) return absolutePath(w.module, out, kHostPathSize);
  char beside[kHostPathSize];
  if (snprintf(beside, sizeof beside, "%s/gloam.so", process.pluginFolder) < kHostPathSize &&
      access(beside, F_OK) == 0) {
    snprintf(out, kHostPathSize, "%s", beside);
    return 0;
  }
  return pluginModulePath(process.pluginFolder, out, kHostPathSize);
}

// Finds the script library: the property's folder, else the plug-in's data
// folder's library/, else the build tree's or the installed one. 0 or -1.
int resolveLibrary(const Wanted& w, char* out) {
  if (w.library[0]) return realpath(w.library, out) ? 0 : -1;
  char data[kHostPathSize];
  if (process.dataFolder[0] &&
      snprintf(data, sizeof data, "%s/library", process.dataFolder) < kHostPathSize &&
      realpath(data, out))
    return 0;
  return pluginLibraryPath(process.pluginFolder, out, kHostPathSize);
}

// Runs moduleInit inside the script library, whose folders the module reads
// from the working directory, and returns to where OBS was. Without a
// library the module starts in "/", finds no scripts and uses its built-in
// ones, as the player does. 0, or -1 when the working directory cannot be kept.
int initialiseModule(const Wanted& w) {
  char library[kHostPathSize];
  bool found = resolveLibrary(w, library) == 0;
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0) return -1;
  if (!found || chdir(library) != 0) {
    found = false;
    if (chdir("/") != 0) {
      close(here);
      return -1;
    }
  }
  if (w.seed != 0) {
    // moduleInit seeds the generator from the clock: it reads the seed
    // itself, whatever time passes before the generator is seeded.
    process.tickBase = static_cast<uint32_t>(w.seed);
    process.tickStartNs = 0;
    setModuleTickSource(seededTick);
  }
  moduleInfo()->moduleInit();
  if (w.seed != 0) process.tickStartNs = os_gettime_ns();
  int back = fchdir(here);
  close(here);
  if (back != 0) return -1;
  process.initialised = true;
  snprintf(process.library, sizeof process.library, "%s", found ? library : "");
  return 0;
}

// The song the overlay shows: the desktop's media player's, read over the
// session bus each second as `gloam play --capture` does, or the fields'.
void followSong(const Wanted& w) {
  if (w.followDesktop && startMprisWatch() == 0) return;
  resetMpris();
  setSongInfo(w.title, w.artist);
}

// Takes the module for this source: claims it, loads and initialises it
// once a process and opens the settings. 0, or -1 with the reason in the
// status; a failed start is tried again after the properties change.
int startModule(GloamSource* self, const Wanted& w, unsigned version) {
  if (self->claimed) return 0;
  if (self->failed && self->failedVersion == version) return -1;
  GloamSource* none = nullptr;
  if (!process.owner.compare_exchange_strong(none, self)) {
    setStatus(self, false, StatusError, "%s", obs_module_text("AnotherSource"));
    return -1;
  }
  self->claimed = true;
  self->failed = false;
  char module[kHostPathSize];
  char error[kStatusSize];
  if (!process.loaded) {
    if (resolveModule(w, module) != 0) {
      snprintf(error, sizeof error, "cannot find gloam.so%s%s", w.module[0] ? " at " : "",
               w.module);
    } else if (loadModule(module, error, sizeof error) == 0) {
      process.loaded = true;
      snprintf(process.modulePath, sizeof process.modulePath, "%s", module);
    }
    if (!process.loaded) {
      setStatus(self, false, StatusError, obs_module_text("ModuleFailed"), error);
      goto failed;
    }
  }
  if (!process.initialised && initialiseModule(w) != 0) {
    setStatus(self, false, StatusError, "%s", obs_module_text("NoWorkingFolder"));
    goto failed;
  }
  if (w.settings[0] ? absolutePath(w.settings, self->settingsPath, kHostPathSize) != 0
                    : defaultSettingsPath(self->settingsPath, kHostPathSize) != 0) {
    setStatus(self, false, StatusError, "%s", obs_module_text("NoSettingsFile"));
    goto failed;
  }
  moduleInfo()->openSettings(self->settingsPath);
  followSong(w);
  moduleInfo()->receiveQueryInterface(w.showTitles ? songQuery() : nullptr);
  setModuleRenderThreads(w.threads);
  if (process.library[0])
    setStatus(self, false, StatusNormal, obs_module_text("Rendering"), process.library,
              self->settingsPath);
  else
    setStatus(self, false, StatusWarning, obs_module_text("LibraryMissing"), self->settingsPath);
  return 0;
failed:
  self->failed = true;
  self->failedVersion = version;
  self->claimed = false;
  process.owner = nullptr;
  return -1;
}

// Writes the settings back, as the player does, and lets another source
// have the module.
void stopModule(GloamSource* self) {
  if (!self->claimed) return;
  resetMpris();
  moduleInfo()->saveSettings(self->settingsPath);
  moduleInfo()->receiveQueryInterface(nullptr);
  moduleInfo()->moduleDeinit();
  self->claimed = false;
  process.owner = nullptr;
}

// What a property change means to a running module: another settings
// file, another song, titles on or off, another thread count.
void applyChanges(GloamSource* self, const Wanted& before, const Wanted& now) {
  if (!self->claimed) return;
  if (strcmp(before.settings, now.settings) != 0) {
    char path[kHostPathSize];
    if (now.settings[0] ? absolutePath(now.settings, path, sizeof path) == 0
                        : defaultSettingsPath(path, sizeof path) == 0) {
      moduleInfo()->saveSettings(self->settingsPath);
      snprintf(self->settingsPath, sizeof self->settingsPath, "%s", path);
      moduleInfo()->openSettings(self->settingsPath);
    }
  }
  if (strcmp(before.title, now.title) != 0 || strcmp(before.artist, now.artist) != 0 ||
      before.followDesktop != now.followDesktop)
    followSong(now);
  if (before.showTitles != now.showTitles)
    moduleInfo()->receiveQueryInterface(now.showTitles ? songQuery() : nullptr);
  if (before.threads != now.threads) setModuleRenderThreads(now.threads);
}

// ---- Rendering thread ----

// OBS's frame period in nanoseconds, as its video thread counts it.
uint64_t obsPeriod() {
  struct obs_video_info video;
  if (obs_get_video_info(&video) && video.fps_num > 0 && video.fps_den > 0)
    return 1000000000ull * video.fps_den / video.fps_num;
  return 1000000000ull / kFallbackFps;
}

// The frame period in nanoseconds: the property's rate or OBS's.
uint64_t framePeriod(const Wanted& w) {
  return w.fps > 0 ? 1000000000ull / static_cast<uint64_t>(w.fps) : obsPeriod();
}

// Where the source's frames fall: OBS's latest video tick, so that at OBS's
// rate every frame is stamped with the tick that shows it; now without one.
uint64_t frameAnchor(uint64_t now) {
  uint64_t tick = obs_get_video_frame_time();
  return tick > 0 && tick <= now && now - tick < 1000000000ull ? tick : now;
}

// The first time of the grid anchor + k * period at or after now.
uint64_t nextOnGrid(uint64_t anchor, uint64_t period, uint64_t now) {
  if (now <= anchor) return anchor;
  return anchor + (now - anchor + period - 1) / period * period;
}

// Renders the picture into the source's pixels, or a black one without the module.
void renderPicture(GloamSource* self, const Wanted& w, bool rendering) {
  static float window[kWindowFrames * 2];
  static SoundFrame sound;
  size_t count = static_cast<size_t>(w.width) * static_cast<size_t>(w.height);
  if (self->width != w.width || self->height != w.height || self->pixels.size() != count) {
    self->pixels.assign(count, 0);
    self->width = w.width;
    self->height = w.height;
  }
  if (rendering) {
    latestWindow(self, window);
    if (analyseWindow(window, &sound) != 0) memset(&sound, 0, sizeof sound);
    if (self->clickPending.exchange(false)) moduleInfo()->moduleClicked();
    moduleInfo()->renderFrame(self->pixels.data(), w.width, w.height, w.width, &sound);
  } else {
    std::fill(self->pixels.begin(), self->pixels.end(), 0u);
  }
}

// Hands the picture to OBS, stamped with the time it is shown at.
void outputFrame(GloamSource* self, uint64_t timestamp) {
  struct obs_source_frame frame = {};
  frame.data[0] = reinterpret_cast<uint8_t*>(self->pixels.data());
  frame.linesize[0] = static_cast<uint32_t>(self->width) * 4;
  frame.width = static_cast<uint32_t>(self->width);
  frame.height = static_cast<uint32_t>(self->height);
  frame.format = VIDEO_FORMAT_BGRX;
  frame.timestamp = timestamp;
  frame.full_range = true;
  obs_source_output_video(self->source, &frame);
}

// Waits, with a frame ready, until OBS's tick has taken the frame before,
// stamped shown, or until the frame's own time: OBS shows only the newest
// frame at a tick, so a frame handed over sooner would replace the one
// before unseen. At a rate above OBS's, OBS skips frames whatever is done.
void awaitTick(GloamSource* self, uint64_t shown, uint64_t due, uint64_t period) {
  if (shown == 0 || self->lastTick >= shown || period < obsPeriod()) return;
  std::unique_lock<std::mutex> hold(self->wakeLock);
  self->waitingForTick = true;
  auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due));
  self->wake.wait_until(hold, until,
                        [self, shown] { return self->quit || self->lastTick >= shown; });
  self->waitingForTick = false;
}

void recordThreadCpu(GloamSource* self) {
  struct timespec cpu;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0)
    self->cpuNs = static_cast<long long>(cpu.tv_sec) * 1000000000ll + cpu.tv_nsec;
}

// The frames are paced on OBS's clock, on a grid anchored at one of OBS's
// video ticks: the frame stamped T is rendered in the period before T,
// from the time of the frame before it, and is late when it is not ready
// by T, as OBS's tick at T then shows the frame before it again; a period
// that passed before its frame could start is late too, and is skipped.
// Each wait is for an absolute time, so the time a frame takes never
// shifts the ones after it.
//
// A start (the source shown, the module taken, a new size) is left off the
// clock until a frame renders within a period, for at most kWarmUpNs:
// loading the scripts and computing the first map take longer than a
// frame, and those frames are shown as they come.
void renderLoop(GloamSource* self) {
  os_set_thread_name("gloam-render");
  Wanted w = {}, before = {};
  unsigned seen = ~0u;
  uint64_t anchor = 0, period = 0;
  uint64_t due = 0;         // the stamp of the next frame on the clock
  uint64_t warmUntil = 0;   // when a start goes on the clock in any case
  uint64_t shown = 0;       // the stamp of the frame handed over last
  bool running = false;
  while (!self->quit) {
    bool visible = self->shown || self->active;
    if (!visible) {
      running = false;
      anchor = 0;
      shown = 0;
      std::unique_lock<std::mutex> hold(self->wakeLock);
      self->wake.wait(hold, [self] { return self->quit || self->shown || self->active; });
      continue;
    }
    unsigned version;
    bool changed;
    {
      std::lock_guard<std::mutex> hold(self->lock);
      version = self->version;
      changed = version != seen;
      if (changed) {
        before = w;
        w = self->wanted;
      }
    }
    if (changed) {
      if (seen != ~0u) applyChanges(self, before, w);
      seen = version;
    }
    bool wasClaimed = self->claimed;
    bool rendering = startModule(self, w, version) == 0;
    uint64_t now = os_gettime_ns();
    if (!running || self->claimed != wasClaimed || w.width != self->width ||
        w.height != self->height) {
      running = true;
      self->warming = true;
      warmUntil = now + kWarmUpNs;
    }
    if (framePeriod(w) != period || anchor == 0) {
      // A new rate starts a new grid at OBS's tick.
      period = framePeriod(w);
      anchor = frameAnchor(now);
      due = nextOnGrid(anchor, period, now);
    }
    if (self->warming) {
      uint64_t begin = os_gettime_ns();
      renderPicture(self, w, rendering);
      uint64_t done = os_gettime_ns();
      due = nextOnGrid(anchor, period, done);
      awaitTick(self, shown, due, period);
      outputFrame(self, due);
      self->warmFrames++;
      if (done - begin < period || done >= warmUntil) self->warming = false;
    } else {
      if (now > due) {
        // Periods whose time passed before their frame could start.
        uint64_t missed = (now - due) / period + 1;
        self->late += static_cast<long long>(missed);
        due += missed * period;
      }
      renderPicture(self, w, rendering);
      if (os_gettime_ns() > due) self->late++;
      awaitTick(self, shown, due, period);
      outputFrame(self, due);
      self->delivered++;
    }
    recordThreadCpu(self);
    // The next frame is rendered while this one is shown.
    shown = due;
    uint64_t start = due;
    due += period;
    std::unique_lock<std::mutex> hold(self->wakeLock);
    auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(start));
    self->wake.wait_until(hold, until, [self] { return self->quit.load(); });
  }
  stopModule(self);
}

void wakeThread(GloamSource* self) {
  { std::lock_guard<std::mutex> hold(self->wakeLock); }
  self->wake.notify_all();
}

// ---- Source callbacks ----

const char* sourceName(void*) { return obs_module_text("GloamVisualiser"); }

void readWanted(Wanted* w, obs_data_t* settings) {
  w->width = static_cast<int>(obs_data_get_int(settings, "width"));
  w->height = static_cast<int>(obs_data_get_int(settings, "height"));
  if (w->width < kMinSize) w->width = kMinSize;
  if (w->height < kMinSize) w->height = kMinSize;
  if (w->width > kMaxSize) w->width = kMaxSize;
  if (w->height > kMaxSize) w->height = kMaxSize;
  w->fps = static_cast<int>(obs_data_get_int(settings, "fps"));
  if (w->fps < 0 || w->fps > kMaxFps) w->fps = 0;
  w->threads = static_cast<int>(obs_data_get_int(settings, "render_threads"));
  if (w->threads < -1 || w->threads > 64) w->threads = -1;
  w->seed = obs_data_get_int(settings, "seed");
  w->showTitles = obs_data_get_bool(settings, "show_titles");
  w->followDesktop = obs_data_get_bool(settings, "follow_desktop");
  snprintf(w->library, sizeof w->library, "%s", obs_data_get_string(settings, "library"));
  snprintf(w->settings, sizeof w->settings, "%s", obs_data_get_string(settings, "settings"));
  snprintf(w->module, sizeof w->module, "%s", obs_data_get_string(settings, "module"));
  snprintf(w->title, sizeof w->title, "%s", obs_data_get_string(settings, "song_title"));
  snprintf(w->artist, sizeof w->artist, "%s", obs_data_get_string(settings, "song_artist"));
  snprintf(w->audio, sizeof w->audio, "%s", obs_data_get_string(settings, "audio_source"));
}

// Runs on OBS's video thread, as OBS defers a video source's updates there.
void sourceUpdate(void* data, obs_data_t* settings) {
  auto* self = static_cast<GloamSource*>(data);
  {
    std::lock_guard<std::mutex> hold(self->lock);
    readWanted(&self->wanted, settings);
    self->version++;
  }
  tendAudio(self);
  wakeThread(self);
}

// OBS's video thread, once a tick, after the tick took the newest frame.
void sourceTick(void* data, float) {
  auto* self = static_cast<GloamSource*>(data);
  self->lastTick = obs_get_video_frame_time();
  if (self->waitingForTick) wakeThread(self);
  tendAudio(self);
}

void* sourceCreate(obs_data_t* settings, obs_source_t* source) {
  auto* self = new GloamSource();
  self->source = source;
  snprintf(self->moduleStatus, sizeof self->moduleStatus, "%s", obs_module_text("NotShown"));
  snprintf(self->audioStatus, sizeof self->audioStatus, "%s", obs_module_text("AudioNone"));
  proc_handler_t* procs = obs_source_get_proc_handler(source);
  proc_handler_add(procs,
                   "void gloam_stats(out int delivered, out int late, out int warm_frames, "
                   "out int cpu_ns, out bool rendering, out bool warming)",
                   [](void* data, calldata_t* call) {
                     auto* s = static_cast<GloamSource*>(data);
                     calldata_set_int(call, "delivered", s->delivered);
                     calldata_set_int(call, "late", s->late);
                     calldata_set_int(call, "warm_frames", s->warmFrames);
                     calldata_set_bool(call, "warming", s->warming);
                     calldata_set_int(call, "cpu_ns", s->cpuNs);
                     calldata_set_bool(call, "rendering", process.owner.load() == s);
                   },
                   self);
  // OBS shows the newest frame at each tick: a frame is handed over before
  // the tick it is stamped with.
  obs_source_set_async_unbuffered(source, true);
  sourceUpdate(self, settings);
  self->thread = std::thread(renderLoop, self);
  return self;
}

void sourceDestroy(void* data) {
  auto* self = static_cast<GloamSource*>(data);
  self->quit = true;
  wakeThread(self);
  if (self->thread.joinable()) self->thread.join();
  {
    std::lock_guard<std::mutex> hold(self->attachLock);
    detachAudio(self);
  }
  delete self;
}

void sourceShow(void* data) {
  auto* self = static_cast<GloamSource*>(data);
  self->shown = true;
  wakeThread(self);
}

void sourceHide(void* data) { static_cast<GloamSource*>(data)->shown = false; }

void sourceActivate(void* data) {
  auto* self = static_cast<GloamSource*>(data);
  self->active = true;
  wakeThread(self);
}

void sourceDeactivate(void* data) { static_cast<GloamSource*>(data)->active = false; }

void sourceDefaults(obs_data_t* settings) {
  obs_data_set_default_int(settings, "width", kDefaultWidth);
  obs_data_set_default_int(settings, "height", kDefaultHeight);
  obs_data_set_default_int(settings, "fps", 0);
  obs_data_set_default_int(settings, "render_threads", -1);
  obs_data_set_default_int(settings, "seed", 0);
  obs_data_set_default_bool(settings, "show_titles", true);
}

// ---- Properties ----

// Adds every OBS source that gives sound to the list, but not this one.
void listAudioSources(obs_property_t* list, obs_source_t* self, const char* chosen) {
  struct Listing {
    obs_property_t* list;
    obs_source_t* self;
    const char* chosen;
    bool found;
  } listing = {list, self, chosen, false};
  obs_property_list_add_string(list, obs_module_text("AudioNoneItem"), "");
  obs_enum_sources(
      [](void* data, obs_source_t* source) {
        auto* l = static_cast<Listing*>(data);
        if (source == l->self || !(obs_source_get_output_flags(source) & OBS_SOURCE_AUDIO))
          return true;
        const char* name = obs_source_get_name(source);
        obs_property_list_add_string(l->list, name, name);
        if (strcmp(name, l->chosen) == 0) l->found = true;
        return true;
      },
      &listing);
  if (chosen[0] && !listing.found) {
    char missing[kTextSize + 64];
    snprintf(missing, sizeof missing, obs_module_text("AudioMissingItem"), chosen);
    obs_property_list_add_string(list, missing, chosen);
  }
}

obs_text_info_type infoType(StatusKind kind) {
  return kind == StatusError     ? OBS_TEXT_INFO_ERROR
         : kind == StatusWarning ? OBS_TEXT_INFO_WARNING
                                 : OBS_TEXT_INFO_NORMAL;
}

// One script file of the kind's library folder, chosen at random, not the
// one posted last: 0, or -1 when the folder holds none. Buttons only.
int randomScript(int kind, char* out, size_t size) {
  if (!process.library[0]) return -1;
  const GloamKindInfo& info = kGloamKinds[kind];
  char folder[kHostPathSize + 16];  // the library and a kind's folder name
  snprintf(folder, sizeof folder, "%s/%s", process.library, info.folder);
  DIR* dir = opendir(folder);
  if (!dir) return -1;
  std::vector<std::string> names;
  size_t extension = strlen(info.extension);
  while (struct dirent* entry = readdir(dir)) {
    size_t length = strlen(entry->d_name);
    if (length > extension && strcasecmp(entry->d_name + length - extension, info.extension) == 0)
      names.emplace_back(entry->d_name);
  }
  closedir(dir);
  // Another script than the one posted last, so that every press changes the layer.
  if (names.size() > 1)
    names.erase(std::remove(names.begin(), names.end(), std::string(process.lastPosted[kind])),
                names.end());
  if (names.empty()) return -1;
  process.random = process.random * 1103515245u + 12345u + static_cast<uint32_t>(os_gettime_ns());
  const std::string& name = names[(process.random >> 8) % names.size()];
  snprintf(process.lastPosted[kind], sizeof process.lastPosted[kind], "%s", name.c_str());
  int n = snprintf(out, size, "%s/%s", folder, name.c_str());
  return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

// The next-script buttons post a script of the library through the
// module's control function, as gloam-ctl does; the layer takes it at once.
bool postNext(GloamSource* self, int kind) {
  if (process.owner.load() != self) return false;
  char path[kHostPathSize];
  if (randomScript(kind, path, sizeof path) != 0) return false;
  postModuleScript(kGloamKinds[kind].nextRequest, path);
  return false;
}

template <int Kind>
bool nextClicked(obs_properties_t*, obs_property_t*, void* data) {
  return postNext(static_cast<GloamSource*>(data), Kind);
}

// The lock buttons send lock or unlock for every layer through the
// module's control function, as gloam-ctl lock and unlock do: a locked
// layer keeps its script past its hold time, and a posted one replaces it
// and stays locked.
template <uint32_t FirstRequest>
bool lookClicked(obs_properties_t*, obs_property_t*, void* data) {
  if (process.owner.load() != static_cast<GloamSource*>(data)) return false;
  for (uint32_t kind = 0; kind < GLOAM_KIND_COUNT; kind++) sendModuleRequest(FirstRequest + kind);
  return false;
}

bool namesClicked(obs_properties_t*, obs_property_t*, void* data) {
  auto* self = static_cast<GloamSource*>(data);
  self->clickPending = true;
  return false;
}

obs_properties_t* sourceProperties(void* data) {
  auto* self = static_cast<GloamSource*>(data);
  obs_properties_t* props = obs_properties_create();
  obs_property_t* p;
  {
    std::lock_guard<std::mutex> hold(self->lock);
    p = obs_properties_add_text(props, "status", self->moduleStatus, OBS_TEXT_INFO);
    obs_property_text_set_info_type(p, infoType(self->moduleKind));
    p = obs_properties_add_text(props, "audio_status", self->audioStatus, OBS_TEXT_INFO);
    obs_property_text_set_info_type(p, infoType(self->audioKind));
  }
  char audio[kTextSize];
  {
    std::lock_guard<std::mutex> hold(self->lock);
    memcpy(audio, self->wanted.audio, sizeof audio);
  }
  p = obs_properties_add_list(props, "audio_source", obs_module_text("AudioSource"),
                              OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
  listAudioSources(p, self->source, audio);
  p = obs_properties_add_int(props, "width", obs_module_text("Width"), kMinSize, kMaxSize, 1);
  obs_property_int_set_suffix(p, " px");
  p = obs_properties_add_int(props, "height", obs_module_text("Height"), kMinSize, kMaxSize, 1);
  obs_property_int_set_suffix(p, " px");
  obs_properties_add_int(props, "fps", obs_module_text("FrameRate"), 0, kMaxFps, 1);
  obs_properties_add_text(props, "song_title", obs_module_text("SongTitle"), OBS_TEXT_DEFAULT);
  obs_properties_add_text(props, "song_artist", obs_module_text("SongArtist"), OBS_TEXT_DEFAULT);
  obs_properties_add_bool(props, "follow_desktop", obs_module_text("FollowDesktop"));
  obs_properties_add_bool(props, "show_titles", obs_module_text("ShowTitles"));
  obs_properties_add_button(props, "next_move", obs_module_text("NextMove"), nextClicked<GLOAM_KIND_MOVE>);
  obs_properties_add_button(props, "next_color", obs_module_text("NextColor"), nextClicked<GLOAM_KIND_COLOR>);
  obs_properties_add_button(props, "next_waveform", obs_module_text("NextWaveform"),
                            nextClicked<GLOAM_KIND_WAVEFORM>);
  obs_properties_add_button(props, "next_particle", obs_module_text("NextParticle"),
                            nextClicked<GLOAM_KIND_PARTICLE>);
  obs_properties_add_button(props, "lock", obs_module_text("Lock"),
                            lookClicked<GLOAM_REQUEST_LOCK_MOVE>);
  obs_properties_add_button(props, "unlock", obs_module_text("Unlock"),
                            lookClicked<GLOAM_REQUEST_UNLOCK_MOVE>);
  obs_properties_add_button(props, "script_names", obs_module_text("ScriptNames"), namesClicked);
  obs_properties_add_path(props, "library", obs_module_text("Library"), OBS_PATH_DIRECTORY,
                          nullptr, nullptr);
  obs_properties_add_path(props, "settings", obs_module_text("Settings"), OBS_PATH_FILE_SAVE,
                          "INI (*.ini);;*", nullptr);
  obs_properties_add_path(props, "module", obs_module_text("Module"), OBS_PATH_FILE,
                          "gloam.so (*.so)", nullptr);
  obs_properties_add_int(props, "seed", obs_module_text("Seed"), 0, INT32_MAX, 1);
  obs_properties_add_int(props, "render_threads", obs_module_text("RenderThreads"), -1, 64, 1);
  return props;
}

struct obs_source_info gloamSourceInfo() {
  struct obs_source_info info = {};
  info.id = "gloam_visualiser";
  info.type = OBS_SOURCE_TYPE_INPUT;
  info.output_flags = OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_DO_NOT_DUPLICATE;
  info.get_name = sourceName;
  info.create = sourceCreate;
  info.destroy = sourceDestroy;
  info.update = sourceUpdate;
  info.video_tick = sourceTick;
  info.get_defaults = sourceDefaults;
  info.get_properties = sourceProperties;
  info.show = sourceShow;
  info.hide = sourceHide;
  info.activate = sourceActivate;
  info.deactivate = sourceDeactivate;
  info.icon_type = OBS_ICON_TYPE_AUDIO_OUTPUT;
  return info;
}

// The plug-in's folder and data folder, where the module and the script
// library may lie beside it.
void findPluginFolders() {
  obs_module_t* module = obs_current_module();
  const char* binary = module ? obs_get_module_binary_path(module) : nullptr;
  if (binary && realpath(binary, process.pluginFolder)) {
    char* slash = strrchr(process.pluginFolder, '/');
    if (slash) *slash = '\0';
  }
  const char* data = module ? obs_get_module_data_path(module) : nullptr;
  if (data && strlen(data) < sizeof process.dataFolder) strcpy(process.dataFolder, data);
}

}  // namespace

MODULE_EXPORT const char* obs_module_description(void) {
  return "Gloam, the scriptable music visualiser, as an OBS source";
}

// Every source is gone by now, and with them every audio source's callbacks.
void obs_module_unload(void) {
  std::lock_guard<std::mutex> hold(process.linksLock);
  for (AudioLink* link : process.cutLinks) delete link;
  process.cutLinks.clear();
}

bool obs_module_load(void) {
  findPluginFolders();
  struct obs_source_info info = gloamSourceInfo();
  obs_register_source(&info);
  return true;
}
