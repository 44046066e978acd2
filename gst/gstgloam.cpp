// The gloam GStreamer element: audio in, the module's pictures out. It loads
// gloam.so through the host kit, as the player does, and renders exactly one
// BGRx frame for each frame period of the incoming sound, stamped k / fps
// from the segment start, on a clock that is the frame's stream time, so the
// same input and seed give the same frames at any speed.
//
// The module keeps process-wide state, so one element a process renders: the
// first to leave NULL holds the claim until it returns there. The module is
// loaded and initialised once a process and stays loaded; later elements
// reuse it with their own settings file.
#include <fcntl.h>
#include <gst/audio/audio.h>
#include <gst/base/gstadapter.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hostkit/analysis.h"
#include "hostkit/module_host.h"
#include "hostkit/seed.h"
#include "common/paths.h"
#include "hostkit/song_info.h"
#include "gst/thread_marks.h"

// GStreamer hands the element between the application's thread and its
// streaming threads (state changes, then buffers and events, then the stop)
// through GLib's locks: each entry point takes the element over on entry
// and hands it on at its exit, so what GStreamer orders is ordered for
// ThreadSanitizer too, and a call that truly overlaps another (a query
// beside the streaming thread) is still caught.
namespace {

using namespace gloam;

constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 720;
constexpr int kDefaultFps = 30;
constexpr int kSongTextSize = 256;
constexpr int kMessageSize = 2 * kHostPathSize + 256;
constexpr GstClockTime kGapThreshold = 40 * GST_MSECOND;  // as the audio sinks' alignment
// A gap up to this long is filled with silent frames, one a period; a longer
// one (a live source that stalled, a corrupt timestamp) starts the frames
// again at the new time, so no gap renders more than a frame period.
constexpr GstClockTime kDiscontinuity = 5 * GST_SECOND;
// Without a seed property the first element of a process draws its seed
// from this much of the stream's sound (and its tags) before its first
// frame, so each song has a look of its own and the same song the same
// frames. A live source gives no song to wait for and keeps the default.
constexpr int kSeedMilliseconds = 1000;

// The sound the element takes and the pictures it gives. BGRx in memory is
// the module's 0x00RRGGBB pixel on a little-endian machine; the element sets
// its top byte to 0xFF, so the same pixels are opaque BGRA too (and a mixer
// that reads BGRx's padding as alpha shows them).
#define GLOAM_SINK_CAPS                                                  \
  "audio/x-raw, format = (string) { S16LE, F32LE }, layout = (string) " \
  "interleaved, rate = (int) [ 1, MAX ], channels = (int) [ 1, 2 ]"
#define GLOAM_SRC_CAPS                                                                \
  "video/x-raw, format = (string) { BGRx, BGRA }, width = (int) [ 16, 16384 ], height = (int) " \
  "[ 16, 16384 ], framerate = (fraction) [ 1/100, 240/1 ]"

GstStaticPadTemplate sinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(GLOAM_SINK_CAPS));
GstStaticPadTemplate srcTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(GLOAM_SRC_CAPS));

enum { PropZero, PropSeed, PropLibrary, PropSettings, PropModule };

struct GloamElement {
  GstElement parent;
  GstPad* sinkpad;
  GstPad* srcpad;
  GstAdapter* adapter;  // the sound not yet behind every window to come
  // Properties.
  guint seed;
  bool seedGiven;  // the seed property was set; else the first element draws it from the sound
  gchar* library;
  gchar* settings;
  gchar* module;
  // What the element resolved at READY.
  char settingsPath[kHostPathSize];
  char libraryPath[kHostPathSize];
  bool libraryFound;
  bool claimed;
  bool seedPending;  // moduleInit waits for the sound the seed is drawn from
  // The negotiated formats.
  GstAudioInfo audio;
  bool audioReady;
  GstVideoInfo video;
  bool videoReady;
  GstBufferPool* pool;
  // The stream. Sample positions count from the segment start; frame j of
  // the current numbering starts at originSample + j * rate / fps and is
  // stamped originTime + j / fps. A new segment or frame rate starts a new
  // numbering where the last one stopped.
  GstSegment segment;
  guint64 adapterStart;     // sample position of the adapter's first sample
  guint64 received;         // sample position just past the last sample taken in
  guint64 originSample;
  GstClockTime originTime;
  guint64 frame;            // j, the next frame of the numbering
  guint64 framesPushed;     // offsets of the frames given out
  // What the element adds to the latency upstream, 0 until both formats
  // are known: written by the streaming thread, read by latency queries
  // from any thread, so only through atomic loads and stores.
  GstClockTime latency;
  bool discont;             // the next frame follows a discontinuity
  char title[kSongTextSize];
  char artist[kSongTextSize];
};

struct GloamElementClass {
  GstElementClass parentClass;
};

G_DEFINE_TYPE(GloamElement, gloamElement, GST_TYPE_ELEMENT)
#define GLOAM_ELEMENT(obj) (reinterpret_cast<GloamElement*>(obj))

GST_DEBUG_CATEGORY_STATIC(gloamDebug);
#define GST_CAT_DEFAULT gloamDebug

// Process-wide: the claim of the one rendering element, the module's clock,
// and the plug-in's own folder for finding the module beside it.
struct Process {
  gint claimed;        // 1 while an element holds the module
  uint32_t tick;       // the clock the module reads, in ms
  bool initialised;    // moduleInit has run in this process
  char modulePath[kHostPathSize];  // the module loaded, which stays loaded
  char pluginFolder[kHostPathSize];
};

Process process;

uint32_t elementTick() { return __atomic_load_n(&process.tick, __ATOMIC_RELAXED); }

// ---- Claim, module and settings ----

void releaseClaim(GloamElement* self) {
  if (!self->claimed) return;
  self->claimed = false;
  g_atomic_int_set(&process.claimed, 0);
}

// Finds the module, library and settings the properties name or the
// defaults beside the plug-in: 0, or -1 with an element error posted.
int resolveParts(GloamElement* self, char* module, char* library, bool* libraryFound) {
  char message[kMessageSize];
  const char* folder = process.pluginFolder;
  if (self->module ? absolutePath(self->module, module, kHostPathSize) != 0
                   : pluginModulePath(folder, module, kHostPathSize) != 0) {
    snprintf(message, sizeof message, "cannot find the module gloam.so%s%s; set the module property",
             self->module ? " " : "", self->module ? self->module : "");
    GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("%s", message), (nullptr));
    return -1;
  }
  *libraryFound = self->library ? realpath(self->library, library) != nullptr
                                : pluginLibraryPath(folder, library, kHostPathSize) == 0;
  int settings = self->settings
                     ? absolutePath(self->settings, self->settingsPath, sizeof self->settingsPath)
                     : defaultSettingsPath(self->settingsPath, sizeof self->settingsPath);
  if (settings != 0) {
    GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND,
                      ("no place for the settings file: set HOME or XDG_CONFIG_HOME, or the "
                       "settings property"),
                      (nullptr));
    return -1;
  }
  return 0;
}

// Runs moduleInit inside the script library, whose folders the module reads
// from the working directory, and returns to where the process was. Without
// a library the module starts in "/", where it finds no scripts and uses its
// built-in ones. 0, or -1 when the working directory cannot be kept.
int initialiseModule(GloamElement* self, const char* library, bool libraryFound) {
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0) {
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("cannot keep the working directory"),
                      ("%s", strerror(errno)));
    return -1;
  }
  if (!libraryFound || chdir(library) != 0) {
    GST_ELEMENT_WARNING(self, RESOURCE, NOT_FOUND,
                        ("cannot enter the script library %s; the built-in scripts are used",
                         self->library ? self->library : library),
                        (nullptr));
    if (chdir("/") != 0) {
      close(here);
      return -1;
    }
  }
  process.tick = self->seed;  // moduleInit seeds the generator with the clock
  moduleInfo()->moduleInit();
  int back = fchdir(here);
  close(here);
  if (back != 0) {
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("cannot return to the working directory"),
                      ("%s", strerror(errno)));
    return -1;
  }
  process.initialised = true;
  return 0;
}

// Initialises the module once a process, with seed, and opens the
// settings: 0, or -1 with the claim released and an element error posted.
int finishStart(GloamElement* self, guint seed) {
  self->seedPending = false;
  if (!process.initialised) {
    guint given = self->seed;
    self->seed = seed;
    int result = initialiseModule(self, self->libraryPath, self->libraryFound);
    self->seed = given;
    if (result != 0) {
      releaseClaim(self);
      return -1;
    }
  }
  moduleInfo()->openSettings(self->settingsPath);
  moduleInfo()->receiveQueryInterface(songQuery());
  return 0;
}

// NULL to READY: claims the module, loads and initialises it once a
// process (the first element without a seed property waits for the
// sound it draws the seed from), and opens the settings: 0, or -1 with an
// element error posted.
int startModule(GloamElement* self) {
  if (!g_atomic_int_compare_and_exchange(&process.claimed, 0, 1)) {
    GST_ELEMENT_ERROR(self, RESOURCE, BUSY,
                      ("another gloam element is rendering in this process; the module keeps "
                       "process-wide state, so only one gloam element can run at a time"),
                      (nullptr));
    return -1;
  }
  self->claimed = true;
  char module[kHostPathSize], library[kHostPathSize];
  bool libraryFound = false;
  if (resolveParts(self, module, library, &libraryFound) != 0) {
    releaseClaim(self);
    return -1;
  }
  if (moduleInfo() && strcmp(module, process.modulePath) != 0) {
    GST_ELEMENT_WARNING(self, RESOURCE, OPEN_READ,
                        ("the module %s is already loaded in this process and is used in "
                         "place of %s",
                         process.modulePath, module),
                        (nullptr));
  }
  if (!moduleInfo()) {
    char error[kMessageSize];
    if (loadModule(module, error, sizeof error) != 0) {
      GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("%s", error), (nullptr));
      releaseClaim(self);
      return -1;
    }
    if (setModuleTickSource(elementTick) != 0) {
      GST_ELEMENT_ERROR(self, RESOURCE, FAILED,
                        ("the module %s has no clock hook (GloamSetTickSource)", module),
                        (nullptr));
      resetModuleHost();
      releaseClaim(self);
      return -1;
    }
    snprintf(process.modulePath, sizeof process.modulePath, "%s", module);
  }
  self->title[0] = self->artist[0] = '\0';
  setSongInfo("", "");
  snprintf(self->libraryPath, sizeof self->libraryPath, "%s", library);
  self->libraryFound = libraryFound;
  if (!process.initialised && !self->seedGiven) {
    self->seedPending = true;  // finishStart runs when the sound has come
    return 0;
  }
  return finishStart(self, self->seed);
}

// READY to NULL: writes the settings back, as the player does, and lets
// another element have the module.
void stopModule(GloamElement* self) {
  if (!self->claimed) return;
  if (!self->seedPending) {
    moduleInfo()->saveSettings(self->settingsPath);
    moduleInfo()->moduleDeinit();
  }
  self->seedPending = false;
  releaseClaim(self);
}

// ---- Stream state ----

void resetStream(GloamElement* self) {
  gst_adapter_clear(self->adapter);
  self->adapterStart = 0;
  self->received = 0;
  self->originSample = 0;
  self->originTime = self->segment.start;
  self->frame = 0;
  self->discont = false;
}

gint rate(GloamElement* self) { return GST_AUDIO_INFO_RATE(&self->audio); }

// Sample position where frame j of the current numbering starts.
guint64 frameSample(GloamElement* self, guint64 j) {
  return self->originSample + gst_util_uint64_scale(j, static_cast<guint64>(rate(self)) *
                                                          GST_VIDEO_INFO_FPS_D(&self->video),
                                                    GST_VIDEO_INFO_FPS_N(&self->video));
}

GstClockTime frameTime(GloamElement* self, guint64 j) {
  return self->originTime + gst_util_uint64_scale(j, GST_SECOND * GST_VIDEO_INFO_FPS_D(&self->video),
                                                  GST_VIDEO_INFO_FPS_N(&self->video));
}

// ---- Negotiation ----

// A frame leaves once its period and the second half of its window have
// arrived: that much later than the sound upstream is live. Published for
// the latency queries once both formats are known.
void publishLatency(GloamElement* self) {
  GstClockTime ours = 0;
  if (self->audioReady && self->videoReady) {
    GstClockTime period = gst_util_uint64_scale(GST_SECOND, GST_VIDEO_INFO_FPS_D(&self->video),
                                                GST_VIDEO_INFO_FPS_N(&self->video));
    GstClockTime window = gst_util_uint64_scale(kWindowFrames / 2, GST_SECOND, rate(self));
    ours = MAX(period, window);
  }
  __atomic_store_n(&self->latency, ours, __ATOMIC_RELAXED);
}

// Picks the picture format downstream takes, nearest 1280x720 at 30 fps,
// and sets it on the source pad with a pool to match: true on success.
bool negotiateVideo(GloamElement* self) {
  GstCaps* templ = gst_pad_get_pad_template_caps(self->srcpad);
  GstCaps* caps = gst_pad_peer_query_caps(self->srcpad, templ);
  gst_caps_unref(templ);
  if (gst_caps_is_empty(caps)) {
    gst_caps_unref(caps);
    return false;
  }
  caps = gst_caps_truncate(caps);
  caps = gst_caps_make_writable(caps);
  GstStructure* s = gst_caps_get_structure(caps, 0);
  gst_structure_fixate_field_nearest_int(s, "width", kDefaultWidth);
  gst_structure_fixate_field_nearest_int(s, "height", kDefaultHeight);
  gst_structure_fixate_field_nearest_fraction(s, "framerate", kDefaultFps, 1);
  if (gst_structure_has_field(s, "pixel-aspect-ratio"))
    gst_structure_fixate_field_nearest_fraction(s, "pixel-aspect-ratio", 1, 1);
  caps = gst_caps_fixate(caps);
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, caps) || GST_VIDEO_INFO_FPS_N(&info) <= 0) {
    gst_caps_unref(caps);
    return false;
  }
  bool sameRate = self->videoReady && GST_VIDEO_INFO_FPS_N(&info) == GST_VIDEO_INFO_FPS_N(&self->video) &&
                  GST_VIDEO_INFO_FPS_D(&info) == GST_VIDEO_INFO_FPS_D(&self->video);
  if (!gst_pad_set_caps(self->srcpad, caps)) {
    gst_caps_unref(caps);
    return false;
  }
  // A new frame rate starts a new numbering at the next frame's place.
  if (self->videoReady && !sameRate) {
    guint64 sample = frameSample(self, self->frame);
    GstClockTime time = frameTime(self, self->frame);
    self->video = info;
    self->originSample = sample;
    self->originTime = time;
    self->frame = 0;
  }
  self->video = info;
  self->videoReady = true;
  publishLatency(self);

  // Downstream's pool when it offers one, else our own.
  GstQuery* query = gst_query_new_allocation(caps, TRUE);
  GstBufferPool* pool = nullptr;
  guint size = static_cast<guint>(GST_VIDEO_INFO_SIZE(&info)), min = 2, max = 0;
  if (gst_pad_peer_query(self->srcpad, query) && gst_query_get_n_allocation_pools(query) > 0) {
    guint offered = 0;
    gst_query_parse_nth_allocation_pool(query, 0, &pool, &offered, &min, &max);
    if (offered > size) size = offered;
  }
  gst_query_unref(query);
  if (!pool) pool = gst_video_buffer_pool_new();
  GstStructure* config = gst_buffer_pool_get_config(pool);
  gst_buffer_pool_config_set_params(config, caps, size, min < 2 ? 2 : min, max);
  gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
  if (!gst_buffer_pool_set_config(pool, config)) {
    // A pool that will not take a frame of ours is left for our own.
    gst_object_unref(pool);
    pool = gst_video_buffer_pool_new();
    config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, caps, GST_VIDEO_INFO_SIZE(&info), 2, 0);
    gst_buffer_pool_set_config(pool, config);
  }
  gst_caps_unref(caps);
  if (self->pool) {
    gst_buffer_pool_set_active(self->pool, FALSE);
    gst_object_unref(self->pool);
  }
  self->pool = pool;
  return gst_buffer_pool_set_active(pool, TRUE);
}

bool setAudioCaps(GloamElement* self, GstCaps* caps) {
  GstAudioInfo info;
  if (!gst_audio_info_from_caps(&info, caps)) return false;
  if (self->audioReady && self->videoReady && GST_AUDIO_INFO_RATE(&info) != rate(self)) {
    // Positions count samples, so a new rate starts a new numbering at the
    // next frame's time, with the sound that follows.
    GstClockTime time = frameTime(self, self->frame);
    gst_adapter_clear(self->adapter);
    self->adapterStart = self->received = self->originSample = 0;
    self->originTime = time;
    self->frame = 0;
  } else if (self->audioReady && (GST_AUDIO_INFO_FORMAT(&info) != GST_AUDIO_INFO_FORMAT(&self->audio) ||
                                  GST_AUDIO_INFO_CHANNELS(&info) != GST_AUDIO_INFO_CHANNELS(&self->audio))) {
    // The sound held is in the old layout: the windows that reach back to
    // it read silence there.
    gst_adapter_clear(self->adapter);
    self->adapterStart = self->received;
  }
  self->audio = info;
  self->audioReady = true;
  return negotiateVideo(self);
}

// ---- Frames ----

// Reads the sound of one window, 512 stereo frames from sample position
// start, as floats; silence where the adapter holds nothing.
void readWindow(GloamElement* self, gint64 start, float* window) {
  static guint8 bytes[kWindowFrames * 2 * sizeof(float)];
  memset(window, 0, sizeof(float) * kWindowFrames * 2);
  gint64 first = start > static_cast<gint64>(self->adapterStart) ? start : self->adapterStart;
  gint64 end = start + kWindowFrames;
  if (end > static_cast<gint64>(self->received)) end = self->received;
  if (end <= first) return;
  int channels = GST_AUDIO_INFO_CHANNELS(&self->audio);
  int bpf = GST_AUDIO_INFO_BPF(&self->audio);
  gsize count = static_cast<gsize>(end - first);
  gst_adapter_copy(self->adapter, bytes, static_cast<gsize>(first - self->adapterStart) * bpf,
                   count * bpf);
  bool floats = GST_AUDIO_INFO_FORMAT(&self->audio) == GST_AUDIO_FORMAT_F32LE;
  float* out = window + (first - start) * 2;
  for (gsize i = 0; i < count; i++) {
    for (int c = 0; c < 2; c++) {
      gsize at = i * channels + (channels == 2 ? c : 0);
      float value;
      if (floats) {
        memcpy(&value, bytes + at * 4, 4);
      } else {
        int16_t sample;
        memcpy(&sample, bytes + at * 2, 2);
        value = sample / 32768.0f;
      }
      out[i * 2 + c] = value;
    }
  }
}

// Renders frame j of the numbering and pushes it.
GstFlowReturn pushFrame(GloamElement* self) {
  if (gst_pad_check_reconfigure(self->srcpad) && !negotiateVideo(self)) {
    gst_pad_mark_reconfigure(self->srcpad);
    return GST_PAD_IS_FLUSHING(self->srcpad) ? GST_FLOW_FLUSHING : GST_FLOW_NOT_NEGOTIATED;
  }
  static float window[kWindowFrames * 2];
  static SoundFrame sound;
  guint64 position = frameSample(self, self->frame);
  readWindow(self, static_cast<gint64>(position) - kWindowFrames / 2, window);
  if (analyseWindow(window, &sound) != 0) {
    GST_ELEMENT_ERROR(self, CORE, FAILED, ("cannot set up the sound analysis"), (nullptr));
    return GST_FLOW_ERROR;
  }
  GstBuffer* buffer = nullptr;
  GstFlowReturn flow = gst_buffer_pool_acquire_buffer(self->pool, &buffer, nullptr);
  if (flow != GST_FLOW_OK) return flow;
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &self->video, buffer, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    GST_ELEMENT_ERROR(self, CORE, FAILED, ("cannot map a video frame"), (nullptr));
    return GST_FLOW_ERROR;
  }
  GstClockTime pts = frameTime(self, self->frame);
  GstClockTime next = frameTime(self, self->frame + 1);
  guint64 streamTime = gst_segment_to_stream_time(&self->segment, GST_FORMAT_TIME, pts);
  __atomic_store_n(&process.tick,
                   static_cast<uint32_t>((streamTime == GST_CLOCK_TIME_NONE ? pts : streamTime) /
                                         GST_MSECOND),
                   __ATOMIC_RELAXED);
  auto* pixels = static_cast<uint32_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  int pitch = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0) / 4;
  int width = GST_VIDEO_FRAME_WIDTH(&frame), height = GST_VIDEO_FRAME_HEIGHT(&frame);
  moduleInfo()->renderFrame(pixels, width, height, pitch, &sound);
  for (int y = 0; y < height; y++) {
    uint32_t* row = pixels + static_cast<size_t>(y) * pitch;
    for (int x = 0; x < width; x++) row[x] |= 0xFF000000u;
  }
  gst_video_frame_unmap(&frame);
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(buffer) = next - pts;
  GST_BUFFER_OFFSET(buffer) = self->framesPushed;
  GST_BUFFER_OFFSET_END(buffer) = self->framesPushed + 1;
  if (self->framesPushed == 0 || self->discont) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
  self->discont = false;
  self->framesPushed++;
  self->frame++;
  // Keep only what the next window reaches back to.
  guint64 keepFrom = frameSample(self, self->frame);
  keepFrom = keepFrom > kWindowFrames / 2 ? keepFrom - kWindowFrames / 2 : 0;
  if (keepFrom > self->adapterStart) {
    guint64 drop = MIN(keepFrom, self->received) - self->adapterStart;
    gst_adapter_flush(self->adapter, drop * GST_AUDIO_INFO_BPF(&self->audio));
    self->adapterStart += drop;
  }
  return gst_pad_push(self->srcpad, buffer);
}

// True when the stream comes from a live source (a capture), which gives
// no song to draw a seed from.
bool liveUpstream(GloamElement* self) {
  GstQuery* query = gst_query_new_latency();
  gboolean live = FALSE;
  if (gst_pad_peer_query(self->sinkpad, query)) gst_query_parse_latency(query, &live, nullptr, nullptr);
  gst_query_unref(query);
  return live;
}

// The first element of a process without a seed property: once the first
// kSeedMilliseconds of sound have come (or the stream ended sooner), draws
// the seed from them and the tags and initialises the module. 1 when the
// module is ready, 0 while it waits, -1 when it failed.
int drawSeedWhenReady(GloamElement* self, bool draining) {
  if (!self->seedPending) return 1;
  if (liveUpstream(self)) return finishStart(self, self->seed) == 0 ? 1 : -1;
  guint64 want = static_cast<guint64>(rate(self)) * kSeedMilliseconds / 1000;
  guint64 have = self->received - self->adapterStart;
  if (have < want && !draining) return 0;
  SeedHash hash;
  beginSeed(&hash);
  static float window[kWindowFrames * 2];
  guint64 end = self->adapterStart + (have < want ? have : want);
  for (guint64 at = self->adapterStart; at < end; at += kWindowFrames) {
    readWindow(self, static_cast<gint64>(at), window);
    guint64 n = end - at < kWindowFrames ? end - at : kWindowFrames;
    addSeedSamples(&hash, window, static_cast<size_t>(n) * 2);
  }
  addSeedText(&hash, self->title);
  addSeedText(&hash, self->artist);
  GST_INFO_OBJECT(self, "seed %u drawn from the sound", seedOf(&hash));
  return finishStart(self, seedOf(&hash)) == 0 ? 1 : -1;
}

// Pushes every frame whose period and window have arrived; at the end of
// the stream, every frame whose period has begun.
GstFlowReturn pushReadyFrames(GloamElement* self, bool draining) {
  if (!self->audioReady || !self->videoReady) return GST_FLOW_OK;
  int ready = drawSeedWhenReady(self, draining);
  if (ready <= 0) return ready == 0 ? GST_FLOW_OK : GST_FLOW_ERROR;
  GstFlowReturn flow = GST_FLOW_OK;
  while (flow == GST_FLOW_OK) {
    guint64 start = frameSample(self, self->frame);
    bool ready = draining ? start < self->received
                          : frameSample(self, self->frame + 1) <= self->received &&
                                start + kWindowFrames / 2 <= self->received;
    if (!ready) break;
    flow = pushFrame(self);
  }
  return flow;
}

GstFlowReturn chainBuffer(GstPad*, GstObject* parent, GstBuffer* buffer) {
  GloamElement* self = GLOAM_ELEMENT(parent);
  if (!self->audioReady || !self->videoReady) {
    gst_buffer_unref(buffer);
    return GST_FLOW_NOT_NEGOTIATED;
  }
  // Sound that starts later than it would follow on, at the segment start
  // or after a gap, leaves silent frames for the time between, so the
  // frames keep to one a period. Smaller jitter is taken as it comes. A gap
  // longer than kDiscontinuity ends the frames begun and numbers them anew
  // from the new time.
  GstClockTime pts = GST_BUFFER_PTS(buffer);
  if (GST_CLOCK_TIME_IS_VALID(pts)) {
    GstClockTime expected = self->originTime + gst_util_uint64_scale(self->received - self->originSample,
                                                                    GST_SECOND, rate(self));
    if (pts > expected + kDiscontinuity) {
      GstFlowReturn flow = self->received > self->originSample ? pushReadyFrames(self, true) : GST_FLOW_OK;
      if (flow != GST_FLOW_OK) {
        gst_buffer_unref(buffer);
        return flow;
      }
      gst_adapter_clear(self->adapter);
      self->adapterStart = self->originSample = self->received;
      self->originTime = pts;
      self->frame = 0;
      self->discont = true;
    } else if (pts > expected + kGapThreshold) {
      gst_adapter_clear(self->adapter);
      self->received += gst_util_uint64_scale(pts - expected, rate(self), GST_SECOND);
      self->adapterStart = self->received;
    }
  }
  self->received += gst_buffer_get_size(buffer) / GST_AUDIO_INFO_BPF(&self->audio);
  gst_adapter_push(self->adapter, buffer);
  return pushReadyFrames(self, false);
}

void takeTags(GloamElement* self, GstEvent* event) {
  GstTagList* tags = nullptr;
  gst_event_parse_tag(event, &tags);
  gchar* text = nullptr;
  bool changed = false;
  if (gst_tag_list_get_string(tags, GST_TAG_TITLE, &text)) {
    snprintf(self->title, sizeof self->title, "%s", text);
    g_free(text);
    changed = true;
  }
  if (gst_tag_list_get_string(tags, GST_TAG_ARTIST, &text)) {
    snprintf(self->artist, sizeof self->artist, "%s", text);
    g_free(text);
    changed = true;
  }
  if (changed) setSongInfo(self->title, self->artist);
}

gboolean takeEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
  GloamElement* self = GLOAM_ELEMENT(parent);
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS: {
      GstCaps* caps;
      gst_event_parse_caps(event, &caps);
      bool ok = setAudioCaps(self, caps);
      gst_event_unref(event);
      return ok;
    }
    case GST_EVENT_SEGMENT: {
      const GstSegment* segment;
      gst_event_parse_segment(event, &segment);
      if (segment->format != GST_FORMAT_TIME) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("the sound must come with time segments"),
                          (nullptr));
        gst_event_unref(event);
        return FALSE;
      }
      // The frames of the old segment that have begun are shown first.
      if (self->audioReady && self->videoReady && self->received > 0) pushReadyFrames(self, true);
      gst_segment_copy_into(segment, &self->segment);
      resetStream(self);
      return gst_pad_push_event(self->srcpad, event);
    }
    case GST_EVENT_STREAM_START:
      self->title[0] = self->artist[0] = '\0';
      setSongInfo("", "");
      return gst_pad_push_event(self->srcpad, event);
    case GST_EVENT_TAG:
      takeTags(self, event);
      return gst_pad_push_event(self->srcpad, event);
    case GST_EVENT_EOS:
      pushReadyFrames(self, true);
      gst_adapter_clear(self->adapter);
      self->adapterStart = self->received;
      return gst_pad_push_event(self->srcpad, event);
    case GST_EVENT_FLUSH_STOP:
      resetStream(self);
      return gst_pad_push_event(self->srcpad, event);
    default:
      return gst_pad_event_default(pad, parent, event);
  }
}

// Adds the element's latency to upstream's.
gboolean srcQuery(GstPad* pad, GstObject* parent, GstQuery* query) {
  GloamElement* self = GLOAM_ELEMENT(parent);
  GLOAM_TAKE_OVER(parent);  // the element as set up; the latency itself is atomic
  if (GST_QUERY_TYPE(query) != GST_QUERY_LATENCY) return gst_pad_query_default(pad, parent, query);
  if (!gst_pad_peer_query(self->sinkpad, query)) return FALSE;
  gboolean live;
  GstClockTime min, max;
  gst_query_parse_latency(query, &live, &min, &max);
  GstClockTime ours = __atomic_load_n(&self->latency, __ATOMIC_RELAXED);
  min += ours;
  if (GST_CLOCK_TIME_IS_VALID(max)) max += ours;
  gst_query_set_latency(query, live, min, max);
  return TRUE;
}

// ---- Element ----

GstStateChangeReturn stepState(GstElement* element, GstStateChange transition) {
  GloamElement* self = GLOAM_ELEMENT(element);
  if (transition == GST_STATE_CHANGE_NULL_TO_READY && startModule(self) != 0)
    return GST_STATE_CHANGE_FAILURE;
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    gst_segment_init(&self->segment, GST_FORMAT_TIME);
    resetStream(self);
    self->framesPushed = 0;
  }
  GstStateChangeReturn result =
      GST_ELEMENT_CLASS(gloamElement_parent_class)->change_state(element, transition);
  GLOAM_TAKE_OVER(self);  // a pad stopped here has its streaming thread gone
  if (result == GST_STATE_CHANGE_FAILURE) {
    if (transition == GST_STATE_CHANGE_NULL_TO_READY) stopModule(self);
    return result;
  }
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    gst_adapter_clear(self->adapter);
    self->audioReady = self->videoReady = false;
    publishLatency(self);
    if (self->pool) {
      gst_buffer_pool_set_active(self->pool, FALSE);
      gst_object_unref(self->pool);
      self->pool = nullptr;
    }
  }
  if (transition == GST_STATE_CHANGE_READY_TO_NULL) stopModule(self);
  return result;
}

// The pads' and the element's entry points, each taking the element over.
GstFlowReturn chain(GstPad* pad, GstObject* parent, GstBuffer* buffer) {
  GLOAM_TAKE_OVER(parent);
  GstFlowReturn flow = chainBuffer(pad, parent, buffer);
  GLOAM_HAND_ON(parent);
  return flow;
}

gboolean sinkEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
  GLOAM_TAKE_OVER(parent);
  gboolean done = takeEvent(pad, parent, event);
  GLOAM_HAND_ON(parent);
  return done;
}

GstStateChangeReturn changeState(GstElement* element, GstStateChange transition) {
  GLOAM_TAKE_OVER(element);
  GstStateChangeReturn result = stepState(element, transition);
  GLOAM_HAND_ON(element);
  return result;
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  GloamElement* self = GLOAM_ELEMENT(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PropSeed:
      self->seed = g_value_get_uint(value);
      self->seedGiven = true;
      break;
    case PropLibrary: g_free(self->library); self->library = g_value_dup_string(value); break;
    case PropSettings: g_free(self->settings); self->settings = g_value_dup_string(value); break;
    case PropModule: g_free(self->module); self->module = g_value_dup_string(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec); break;
  }
  GST_OBJECT_UNLOCK(self);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  GloamElement* self = GLOAM_ELEMENT(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PropSeed: g_value_set_uint(value, self->seed); break;
    case PropLibrary: g_value_set_string(value, self->library); break;
    case PropSettings: g_value_set_string(value, self->settings); break;
    case PropModule: g_value_set_string(value, self->module); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec); break;
  }
  GST_OBJECT_UNLOCK(self);
}

void finalize(GObject* object) {
  GloamElement* self = GLOAM_ELEMENT(object);
  stopModule(self);
  if (self->pool) gst_object_unref(self->pool);
  g_object_unref(self->adapter);
  g_free(self->library);
  g_free(self->settings);
  g_free(self->module);
  G_OBJECT_CLASS(gloamElement_parent_class)->finalize(object);
}

void gloamElement_class_init(GloamElementClass* klass) {
  GObjectClass* objectClass = G_OBJECT_CLASS(klass);
  GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
  objectClass->set_property = setProperty;
  objectClass->get_property = getProperty;
  objectClass->finalize = finalize;
  auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                        GST_PARAM_MUTABLE_READY);
  g_object_class_install_property(
      objectClass, PropSeed,
      g_param_spec_uint("seed", "Seed",
                        "The module's random seed, as gloam render --seed; taken by the first "
                        "gloam element of a process, which without it draws the seed from the "
                        "stream's first second of sound and its tags (a live source keeps 1)",
                        0, G_MAXUINT32, 1, flags));
  g_object_class_install_property(
      objectClass, PropLibrary,
      g_param_spec_string("library", "Script library",
                          "Folder holding Moves/, Color/, WaveForm/ and Particle/ (default: the "
                          "player's); read by the first gloam element of a process",
                          nullptr, flags));
  g_object_class_install_property(
      objectClass, PropSettings,
      g_param_spec_string("settings", "Settings file",
                          "The settings INI file (default: the player's, "
                          "$XDG_CONFIG_HOME/gloam/gloam.ini)",
                          nullptr, flags));
  g_object_class_install_property(
      objectClass, PropModule,
      g_param_spec_string("module", "Module",
                          "Path of gloam.so (default: found as the player finds it)", nullptr,
                          flags));
  gst_element_class_set_static_metadata(elementClass, "Gloam", "Visualization",
                                        "Draws the sound with Gloam's scriptable visualiser",
                                        "The Gloam developers");
  gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
  gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
  elementClass->change_state = changeState;
}

void gloamElement_init(GloamElement* self) {
  self->sinkpad = gst_pad_new_from_static_template(&sinkTemplate, "sink");
  gst_pad_set_chain_function(self->sinkpad, chain);
  gst_pad_set_event_function(self->sinkpad, sinkEvent);
  gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
  self->srcpad = gst_pad_new_from_static_template(&srcTemplate, "src");
  gst_pad_set_query_function(self->srcpad, srcQuery);
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
  self->adapter = gst_adapter_new();
  self->seed = 1;
  gst_segment_init(&self->segment, GST_FORMAT_TIME);
}

gboolean pluginInit(GstPlugin* plugin) {
  GST_DEBUG_CATEGORY_INIT(gloamDebug, "gloam", 0, "Gloam visualiser");
  const gchar* file = gst_plugin_get_filename(plugin);
  if (file) {
    gchar* folder = g_path_get_dirname(file);
    snprintf(process.pluginFolder, sizeof process.pluginFolder, "%s", folder);
    g_free(folder);
  }
  return gst_element_register(plugin, "gloam", GST_RANK_NONE, gloamElement_get_type());
}

}  // namespace

#define PACKAGE "gloam"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, gloam,
                  "Gloam, the scriptable music visualiser, as a GStreamer element", pluginInit,
                  GLOAM_VERSION, GST_LICENSE_UNKNOWN, "Gloam", "Gloam source tree")
