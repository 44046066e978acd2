// The band workers on POSIX threads: one mutex, a condition variable for
// the end of a pass and a semaphore a worker. A pass is published under the
// lock and the workers are woken in a tree: the calling thread wakes two,
// each of those two more, so waking costs the calling thread two wake-ups
// whatever the count. The workers and the calling thread then take bands
// from one atomic counter until none is left, so a slow or descheduled
// thread delays no one else's rows. While passes follow each other closely
// a worker looks for the next one for a while before it sleeps, and is not
// woken at all when it finds it. Workers end at stopBandWorkers, at
// unload or exit, and do not exist in a forked child.
#include "platform/worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

namespace gloam {

constexpr int32_t kBandsPerThread = 4;  // more bands than threads evens out uneven rows
constexpr int32_t kWakeFanOut = 2;      // workers each woken thread wakes in turn
constexpr int64_t kSpinNanoseconds = 1000000;  // how long a worker looks for the next pass
constexpr int32_t kShortWaits = 16;              // short waits in a row before it looks first

struct PoolState {
  pthread_mutex_t lock;
  pthread_cond_t finished;  // the last band of a pass is done, or the last worker left it
  pthread_t threads[kMaxBandThreads - 1];
  // One a worker, posted once a pass (by the calling thread or the worker
  // above it in the tree) and once to end: a worker woken for a pass it has
  // seen finds nothing new and waits again.
  sem_t wake[kMaxBandThreads - 1];
  int32_t workers;  // alive; written only by the calling thread and the fork handler
  int32_t count;    // threads a pass runs on, the caller included
  uint64_t pass;    // number of the pass published last
  BandFunction fn;  // the pass: function, context, rows and bands
  void* context;
  int32_t rows;
  int32_t bands;
  std::atomic<int32_t> nextBand;  // the next band to take
  // The number of the pass published last, or changed to end the workers,
  // read by workers looking for work without the lock.
  std::atomic<uint64_t> published;
  // Each worker's: it is about to wait on its semaphore, or waits. Only
  // then is it posted, so a worker still looking costs no wake-up.
  std::atomic<bool> sleeping[kMaxBandThreads - 1];
  int32_t bandsLeft;  // bands of the pass not yet reported done
  int32_t busy;       // workers inside a pass
  bool quitting;
  bool forkedChild;  // forked while workers ran: passes stay on the calling thread
  int32_t automatic;  // the automatic count, 0 until first asked
};

static PoolState pool = {PTHREAD_MUTEX_INITIALIZER,
                         PTHREAD_COND_INITIALIZER,
                         {},
                         {},
                         0,
                         1,
                         0,
                         nullptr,
                         nullptr,
                         0,
                         0,
                         {0},
                         {0},
                         {},
                         0,
                         0,
                         false,
                         false,
                         0};

static pthread_once_t forkHandlersOnce = PTHREAD_ONCE_INIT;

// Runs bands of the pass until the counter passes the last; the number run.
static int32_t takeBands(BandFunction fn, void* context, int32_t rows, int32_t bands) {
  int32_t done = 0;
  for (;;) {
    int32_t band = pool.nextBand.fetch_add(1, std::memory_order_relaxed);
    if (band >= bands) return done;
    int32_t first = static_cast<int32_t>(int64_t{rows} * band / bands);
    int32_t end = static_cast<int32_t>(int64_t{rows} * (band + 1) / bands);
    fn(context, first, end);
    done++;
  }
}

// Wakes the workers below slot in the tree (slot -1 is the calling thread)
// that sleep or are about to.
static void wakeBelow(int32_t slot, int32_t workers) {
  for (int32_t i = 1; i <= kWakeFanOut; i++) {
    int32_t child = (slot + 1) * kWakeFanOut + i - 1;
    if (child < workers && pool.sleeping[child].load()) sem_post(&pool.wake[child]);
  }
}

static int64_t nanosecondsSince(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
}

// Whether a pass after seen is published, or the workers are told to end,
// within kSpinNanoseconds of start.
static bool spinForPass(uint64_t seen, const timespec& start) {
  for (;;) {
    for (int i = 0; i < 64; i++) {
      if (pool.published.load(std::memory_order_acquire) != seen) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (nanosecondsSince(start) >= kSpinNanoseconds) return false;
  }
}

// Waits for a pass after seen. A worker whose last kShortWaits waits were
// all short, as when frames are rendered back to back, looks for the pass
// a while first and starts on it without the two wake-ups sleeping costs;
// one long wait, as between the frames of a player, sends it back to
// sleeping at once, so that a pool that idles between frames costs no
// processor time. The flag and the published number are written and read
// in this order on both sides, so either the worker sees the pass or the
// poster sees it sleeping; a post that comes when both do wakes the worker
// later for a pass it has seen, which it passes over.
static void awaitPass(int32_t slot, uint64_t seen, int32_t* shortWaits) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  if (*shortWaits >= kShortWaits && spinForPass(seen, start)) return;
  pool.sleeping[slot].store(true);
  if (pool.published.load() == seen)
    while (sem_wait(&pool.wake[slot]) != 0) {
    }
  pool.sleeping[slot].store(false);
  if (nanosecondsSince(start) < kSpinNanoseconds)
    (*shortWaits)++;
  else
    *shortWaits = 0;
}

// A worker: waits blocked for the next pass, wakes the workers below it,
// takes its share of the bands, reports them, and waits again until it is
// told to end.
static void* workerMain(void* slotPointer) {
  int32_t slot = static_cast<int32_t>(reinterpret_cast<intptr_t>(slotPointer));
  pthread_mutex_lock(&pool.lock);
  uint64_t seen = pool.pass;  // passes published before this worker began are done
  int32_t workers = pool.workers;
  int32_t shortWaits = 0;  // waits in a row shorter than kSpinNanoseconds
  for (;;) {
    pthread_mutex_unlock(&pool.lock);
    awaitPass(slot, seen, &shortWaits);
    wakeBelow(slot, workers);
    pthread_mutex_lock(&pool.lock);
    if (pool.quitting) break;
    if (pool.pass == seen) continue;  // woken late for a pass already taken
    seen = pool.pass;
    BandFunction fn = pool.fn;
    void* context = pool.context;
    int32_t rows = pool.rows;
    int32_t bands = pool.bands;
    pool.busy++;
    pthread_mutex_unlock(&pool.lock);
    int32_t done = takeBands(fn, context, rows, bands);
    pthread_mutex_lock(&pool.lock);
    pool.busy--;
    pool.bandsLeft -= done;
    if (pool.bandsLeft == 0 || pool.busy == 0) pthread_cond_signal(&pool.finished);
  }
  pthread_mutex_unlock(&pool.lock);
  return nullptr;
}

// fork: the lock is held across it, so the child's copy is in a known state.
static void beforeFork() { pthread_mutex_lock(&pool.lock); }
static void afterForkParent() { pthread_mutex_unlock(&pool.lock); }

// The child has only the forking thread: the workers are gone, and their
// waits on the conditions with them. It runs every pass itself from now on.
static void afterForkChild() {
  pthread_mutex_unlock(&pool.lock);
  pthread_cond_init(&pool.finished, nullptr);
  if (pool.workers > 0) pool.forkedChild = true;
  pool.workers = 0;
  pool.busy = 0;
  pool.bandsLeft = 0;
  pool.quitting = false;
}

static void registerForkHandlers() { pthread_atfork(beforeFork, afterForkParent, afterForkChild); }

// Starts workers until count - 1 run or one cannot be made. Workers block
// every signal, so the host's handlers run on the host's own threads.
static void startWorkers(int32_t count) {
  // Every worker knows the count it was started with: they all start
  // before the first pass, and a change of count stops them all first.
  if (pool.workers > 0) return;
  pthread_once(&forkHandlersOnce, registerForkHandlers);
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_mutex_lock(&pool.lock);
  int32_t planned = count - 1;
  for (int32_t i = 0; i < planned; i++) sem_init(&pool.wake[i], 0, 0);
  while (pool.workers < planned) {
    pthread_t thread;
    void* slot = reinterpret_cast<void*>(static_cast<intptr_t>(pool.workers));
    if (pthread_create(&thread, nullptr, workerMain, slot) != 0) break;
    pthread_setname_np(thread, "gloam-band");
    pool.threads[pool.workers++] = thread;
  }
  pthread_mutex_unlock(&pool.lock);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void stopBandWorkers() {
  pool.count = 1;
  if (pool.workers == 0) return;
  pthread_mutex_lock(&pool.lock);
  pool.quitting = true;
  pool.published.fetch_add(1);
  pthread_mutex_unlock(&pool.lock);
  for (int32_t i = 0; i < pool.workers; i++) sem_post(&pool.wake[i]);
  for (int32_t i = 0; i < pool.workers; i++) pthread_join(pool.threads[i], nullptr);
  pthread_mutex_lock(&pool.lock);
  for (int32_t i = 0; i < pool.workers; i++) sem_destroy(&pool.wake[i]);
  pool.workers = 0;
  pool.quitting = false;
  pool.published.store(pool.pass);  // workers started later look for the pass after it
  pthread_mutex_unlock(&pool.lock);
}

void resetWorkerPool() { stopBandWorkers(); }

void setBandThreads(int32_t threads) {
  if (threads < 1) threads = 1;
  if (threads > kMaxBandThreads) threads = kMaxBandThreads;
  if (threads == pool.count) return;
  stopBandWorkers();
  pool.count = threads;
  if (!pool.forkedChild) startWorkers(threads);
}

int32_t bandThreads() { return pool.count; }

int32_t bandWorkersRunning() { return pool.workers; }

// Asked of the system once: the host asks every frame.
int32_t automaticBandThreads() {
  if (pool.automatic > 0) return pool.automatic;
  cpu_set_t set;
  long processors = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
  if (processors < 1) processors = sysconf(_SC_NPROCESSORS_ONLN);
  if (processors < 1) processors = 1;
  pool.automatic =
      processors > kAutoBandThreads ? kAutoBandThreads : static_cast<int32_t>(processors);
  return pool.automatic;
}

void runInBands(BandFunction fn, void* context, int32_t rows) {
  if (rows <= 0) return;
  if (pool.workers == 0 || rows == 1) {
    fn(context, 0, rows);
    return;
  }
  int32_t most = (pool.workers + 1) * kBandsPerThread;
  int32_t bands = rows < most ? rows : most;
  pthread_mutex_lock(&pool.lock);
  // A worker that woke late for the last pass must leave it before the
  // counter is reset for this one.
  while (pool.busy > 0) pthread_cond_wait(&pool.finished, &pool.lock);
  pool.fn = fn;
  pool.context = context;
  pool.rows = rows;
  pool.bands = bands;
  pool.nextBand.store(0, std::memory_order_relaxed);
  pool.bandsLeft = bands;
  pool.pass++;
  pool.published.store(pool.pass);
  int32_t workers = pool.workers;
  pthread_mutex_unlock(&pool.lock);
  wakeBelow(-1, workers);
  int32_t done = takeBands(fn, context, rows, bands);
  pthread_mutex_lock(&pool.lock);
  pool.bandsLeft -= done;
  while (pool.bandsLeft > 0) pthread_cond_wait(&pool.finished, &pool.lock);
  pthread_mutex_unlock(&pool.lock);
}

// Unloading the module, or the process's exit, ends the workers before
// their code goes away.
__attribute__((destructor)) static void stopWorkersAtUnload() { stopBandWorkers(); }

}  // namespace gloam
