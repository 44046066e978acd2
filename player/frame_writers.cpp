// A render's folder of PNG frames, compressed on worker threads while the
// render goes on with the next frame, put in place in the frames' order.
#include "player/frame_writers.h"

#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "player/png_image.h"
#include "player/stop.h"

namespace gloam {

// One writer: the frame it was handed, its own packing buffer, its thread.
struct FrameWriter {
  uint32_t* pixels;  // a copy of the frame
  PngBuffer packed;
  char path[PATH_MAX];
  int64_t frame;  // the frame it holds, or -1 when idle
  pthread_t thread;
  bool started;
};

static struct {
  FrameWriter writers[kMaxFrameWriters];
  int count;
  int width;
  int height;
  pthread_mutex_t lock;
  pthread_cond_t changed;  // a writer took a frame, finished one, or one was published
  int64_t queued;          // frames handed over so far
  int64_t published;       // frames 0 to published - 1 are in place (or abandoned)
  bool failed;
  char failedPath[PATH_MAX];
  bool stopping;
} pool = {{}, 0, 0, 0, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, false, {0}, false};

static void noteFailure(const char* path) {
  if (pool.failed) return;
  pool.failed = true;
  snprintf(pool.failedPath, sizeof pool.failedPath, "%s", path);
}

// Compresses the writer's frame into a temporary file, then waits for its
// turn to rename it into place. After a failure the frames behind it are
// dropped, so no frame stands after a missing one.
static void writeHeldFrame(FrameWriter* w, int slot) {
  char temp[PATH_MAX];
  int written = writeTemporaryPngWith(&w->packed, slot, w->path, w->pixels, pool.width,
                                      pool.height, pool.width, temp, sizeof temp);
  pthread_mutex_lock(&pool.lock);
  while (pool.published != w->frame) pthread_cond_wait(&pool.changed, &pool.lock);
  if (written == 0 && !pool.failed) {
    written = publishPng(slot, temp, w->path);
    if (written != 0) noteFailure(w->path);
  } else if (written == 0) {
    unlink(temp);  // dropped: a frame before it failed
    noteTemporaryFile(slot, nullptr);
  } else {
    noteFailure(w->path);
  }
  pool.published++;
  w->frame = -1;
  pthread_cond_broadcast(&pool.changed);
  pthread_mutex_unlock(&pool.lock);
}

static void* runWriter(void* arg) {
  FrameWriter* w = static_cast<FrameWriter*>(arg);
  int slot = kFrameWriterSlot + static_cast<int>(w - pool.writers);
  pthread_mutex_lock(&pool.lock);
  for (;;) {
    while (w->frame < 0 && !pool.stopping) pthread_cond_wait(&pool.changed, &pool.lock);
    if (w->frame < 0) break;
    pthread_mutex_unlock(&pool.lock);
    writeHeldFrame(w, slot);
    pthread_mutex_lock(&pool.lock);
  }
  pthread_mutex_unlock(&pool.lock);
  return nullptr;
}

static void releaseWriters() {
  for (int i = 0; i < kMaxFrameWriters; i++) {
    free(pool.writers[i].pixels);
    releasePngBuffer(&pool.writers[i].packed);
    pool.writers[i] = {};
  }
  pool.count = 0;
}

int startFrameWriters(int count, int width, int height) {
  if (count < 1) count = 1;
  if (count > kMaxFrameWriters) count = kMaxFrameWriters;
  pool.count = count;
  pool.width = width;
  pool.height = height;
  pool.queued = 0;
  pool.published = 0;
  pool.failed = false;
  pool.failedPath[0] = '\0';
  pool.stopping = false;
  if (count == 1) return 0;  // the render's own thread writes
  size_t bytes = static_cast<size_t>(width) * height * sizeof(uint32_t);
  for (int i = 0; i < count; i++) {
    FrameWriter* w = &pool.writers[i];
    w->frame = -1;
    w->pixels = static_cast<uint32_t*>(malloc(bytes));
    if (!w->pixels || pthread_create(&w->thread, nullptr, runWriter, w) != 0) {
      char ignored[8];
      (void)finishFrameWriters(ignored, sizeof ignored);
      return -1;
    }
    w->started = true;
  }
  return 0;
}

int queueFrameWrite(const char* path, const uint32_t* pixels, char* failedPath,
                    size_t failedSize) {
  if (pool.count <= 1) {
    if (writePng(path, pixels, pool.width, pool.height, pool.width) == 0) return 0;
    snprintf(failedPath, failedSize, "%s", path);
    return -1;
  }
  int64_t k = pool.queued++;
  FrameWriter* w = &pool.writers[k % pool.count];
  pthread_mutex_lock(&pool.lock);
  while (w->frame >= 0 && !pool.failed) pthread_cond_wait(&pool.changed, &pool.lock);
  bool failed = pool.failed;
  if (failed) snprintf(failedPath, failedSize, "%s", pool.failedPath);
  pthread_mutex_unlock(&pool.lock);
  if (failed) return -1;
  // The writer is idle, so its buffers are the render's until it is handed the frame.
  memcpy(w->pixels, pixels, static_cast<size_t>(pool.width) * pool.height * sizeof(uint32_t));
  snprintf(w->path, sizeof w->path, "%s", path);
  pthread_mutex_lock(&pool.lock);
  w->frame = k;
  pthread_cond_broadcast(&pool.changed);
  pthread_mutex_unlock(&pool.lock);
  return 0;
}

int finishFrameWriters(char* failedPath, size_t failedSize) {
  pthread_mutex_lock(&pool.lock);
  pool.stopping = true;
  pthread_cond_broadcast(&pool.changed);
  pthread_mutex_unlock(&pool.lock);
  for (int i = 0; i < pool.count; i++)
    if (pool.writers[i].started) pthread_join(pool.writers[i].thread, nullptr);
  int result = pool.failed ? -1 : 0;
  if (pool.failed) snprintf(failedPath, failedSize, "%s", pool.failedPath);
  releaseWriters();
  pool.stopping = false;
  pool.failed = false;
  return result;
}

int automaticFrameWriters() {
  // The cores this process may run on (taskset, a container's share), not all the machine has.
  cpu_set_t allowed;
  long cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed)
                                                                    : sysconf(_SC_NPROCESSORS_ONLN);
  if (cores < 1) return 1;
  return cores > kMaxFrameWriters ? kMaxFrameWriters : static_cast<int>(cores);
}

}  // namespace gloam
