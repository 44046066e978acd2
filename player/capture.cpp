// Capture of what the desktop is playing: records a sound server source (by
// default the monitor of the default output) through libpulse-simple into a
// ring that the frame loop reads the latest 512 frames from. When the sound
// server goes away, or is not up yet at the start, the capture connects by
// itself when it comes, waiting longer each try.
#include "player/capture.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "hostkit/analysis.h"

namespace gloam {

constexpr int kCaptureRate = 44100;
constexpr int kReadFrames = 256;     // one read: about 6 ms, keeps the picture current
constexpr int kRingFrames = 4096;    // a power of two above the 512 a frame reads
static const char kDefaultMonitor[] = "@DEFAULT_MONITOR@";

constexpr int kFirstRetryMs = 100;   // the wait before the first reconnection
constexpr int kLastRetryMs = 5000;   // the wait doubles up to this
constexpr int kWaitStepMs = 20;      // a wait ends this soon after a stop
constexpr int kSourceSize = 256;

static struct {
  pa_simple* stream;
  std::thread reader;
  std::atomic<bool> stop;
  std::atomic<bool> connected;
  std::atomic<int> reconnections;
  std::mutex lock;  // guards ring and written
  float ring[kRingFrames * 2];
  uint64_t written;  // frames recorded so far
  char source[kSourceSize];  // what is recorded, kept for reconnecting
} capture;

struct ListState {
  SourceList* list;
  int done;
};

static void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* state = static_cast<ListState*>(data);
  if (eol) {
    state->done = 1;
    return;
  }
  SourceList* list = state->list;
  if (!info || list->count >= kMaxSources) return;
  snprintf(list->names[list->count], kSourceNameSize, "%s", info->name ? info->name : "");
  snprintf(list->descriptions[list->count], kSourceNameSize, "%s",
           info->description ? info->description : "");
  list->count++;
}

int listSources(SourceList* list, char* error, size_t errorSize) {
  list->count = 0;
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = loop ? pa_context_new(pa_mainloop_get_api(loop), "Gloam") : nullptr;
  if (!context || pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    snprintf(error, errorSize, "cannot reach the sound server to list its sources");
    if (context) pa_context_unref(context);
    if (loop) pa_mainloop_free(loop);
    return -1;
  }
  ListState state = {list, 0};
  pa_operation* operation = nullptr;
  int result = 0;
  while (!state.done) {
    pa_context_state_t now = pa_context_get_state(context);
    if (!PA_CONTEXT_IS_GOOD(now)) {
      snprintf(error, errorSize, "the sound server refused the connection: %s",
               pa_strerror(pa_context_errno(context)));
      result = -1;
      break;
    }
    if (now == PA_CONTEXT_READY && !operation)
      operation = pa_context_get_source_info_list(context, onSourceInfo, &state);
    if (pa_mainloop_iterate(loop, 1, nullptr) < 0) {
      result = -1;
      break;
    }
  }
  if (operation) pa_operation_unref(operation);
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  return result;
}

static int containsIgnoringCase(const char* text, const char* pattern) {
  size_t n = strlen(pattern);
  for (const char* p = text; *p; p++)
    if (strncasecmp(p, pattern, n) == 0) return 1;
  return n == 0;
}

int matchSource(const SourceList* list, const char* pattern) {
  for (int i = 0; i < list->count; i++)
    if (containsIgnoringCase(list->names[i], pattern)) return i;
  for (int i = 0; i < list->count; i++)
    if (containsIgnoringCase(list->descriptions[i], pattern)) return i;
  return -1;
}

// Connects a record stream to the capture's source: the stream, or null
// with the sound server's error code in *code.
static pa_simple* connectSource(int* code) {
  pa_sample_spec spec = {PA_SAMPLE_FLOAT32NE, kCaptureRate, 2};
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = kReadFrames * 2 * sizeof(float);  // small fragments keep latency low
  return pa_simple_new(nullptr, "Gloam", PA_STREAM_RECORD, capture.source, "visualiser", &spec,
                       nullptr, &attr, code);
}

// Waits ms milliseconds, or less when the capture is being stopped.
static void waitUnlessStopped(int ms) {
  for (int waited = 0; waited < ms && !capture.stop.load(); waited += kWaitStepMs)
    std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
}

// Tries to connect again and again, waiting twice as long each time up to
// kLastRetryMs, until the sound server answers or the capture stops; one
// line when it is back.
static void connectWithBackOff(const char* connected) {
  int code = 0;
  for (int wait = kFirstRetryMs; !capture.stop.load(); wait = wait * 2 < kLastRetryMs ? wait * 2 : kLastRetryMs) {
    waitUnlessStopped(wait);
    if (capture.stop.load()) return;
    capture.stream = connectSource(&code);
    if (capture.stream) {
      capture.connected = true;
      if (connected[0]) capture.reconnections++;
      fprintf(stderr, "gloam: capturing %s%s\n", capture.source, connected);
      return;
    }
  }
}

// After the sound server went away: one line, then connects again as above.
static void reconnect(int code) {
  fprintf(stderr, "gloam: lost the sound server (%s); trying to reconnect\n", pa_strerror(code));
  capture.connected = false;
  pa_simple_free(capture.stream);
  capture.stream = nullptr;
  connectWithBackOff(" again");
}

// True for the errors of a sound server that is not there (yet), as
// against one that refuses what was asked of it.
static bool serverAbsent(int code) {
  return code == PA_ERR_CONNECTIONREFUSED || code == PA_ERR_CONNECTIONTERMINATED ||
         code == PA_ERR_TIMEOUT;
}

static void readCapture() {
  static float block[kReadFrames * 2];
  if (!capture.stream) connectWithBackOff("");  // the server was not up at the start
  while (!capture.stop.load()) {
    int error = 0;
    if (!capture.stream || pa_simple_read(capture.stream, block, sizeof block, &error) < 0) {
      reconnect(error);
      continue;
    }
    std::lock_guard<std::mutex> hold(capture.lock);
    for (int i = 0; i < kReadFrames; i++) {
      size_t at = (capture.written + i) % kRingFrames;
      capture.ring[at * 2] = block[i * 2];
      capture.ring[at * 2 + 1] = block[i * 2 + 1];
    }
    capture.written += kReadFrames;
  }
}

int startCapture(const char* source, char* error, size_t errorSize) {
  resetCapture();
  snprintf(capture.source, sizeof capture.source, "%s", source ? source : kDefaultMonitor);
  int code = 0;
  capture.stream = connectSource(&code);
  if (!capture.stream && !serverAbsent(code)) {
    snprintf(error, errorSize, "cannot record %s: %s", capture.source, pa_strerror(code));
    return -1;
  }
  // A server that is not up yet is waited for as for a reconnection.
  if (!capture.stream)
    fprintf(stderr, "gloam: the sound server is not up (%s); waiting for it\n",
            pa_strerror(code));
  capture.connected = capture.stream != nullptr;
  capture.reconnections = 0;
  capture.stop = false;
  capture.reader = std::thread(readCapture);
  return 0;
}

uint64_t captureFramesRecorded() {
  std::lock_guard<std::mutex> hold(capture.lock);
  return capture.written;
}

bool captureConnected() { return capture.connected.load(); }

int captureReconnections() { return capture.reconnections.load(); }

void latestCaptureWindow(float* window) {
  std::lock_guard<std::mutex> hold(capture.lock);
  uint64_t end = capture.written;
  for (int i = 0; i < kWindowFrames; i++) {
    uint64_t frame = end + i;  // end - 512 + i, kept unsigned
    bool recorded = frame >= static_cast<uint64_t>(kWindowFrames);
    size_t at = (frame - kWindowFrames) % kRingFrames;
    window[i * 2] = recorded ? capture.ring[at * 2] : 0.0f;
    window[i * 2 + 1] = recorded ? capture.ring[at * 2 + 1] : 0.0f;
  }
}

int captureSampleRate() { return kCaptureRate; }

void resetCapture() {
  capture.stop = true;
  if (capture.reader.joinable()) capture.reader.join();
  if (capture.stream) pa_simple_free(capture.stream);
  capture.stream = nullptr;
  std::lock_guard<std::mutex> hold(capture.lock);
  memset(capture.ring, 0, sizeof capture.ring);
  capture.written = 0;
  capture.stop = false;
  capture.connected = false;
}

}  // namespace gloam
