// The band workers: a pool of threads, made once and reused, that runs a
// pass over the rows of a picture in horizontal bands. The calling thread
// takes bands too and returns only when every band is done; between passes
// the workers wait blocked, or, while passes come back to back, look for
// the next one for up to a millisecond first.
#pragma once

#include <cstdint>

namespace gloam {

constexpr int32_t kMaxBandThreads = 64;  // the calling thread and up to 63 workers
constexpr int32_t kAutoBandThreads = 8;  // the automatic count stops here: memory bandwidth does

// One band: rows first to end - 1 of the pass described by context.
using BandFunction = void (*)(void* context, int32_t first, int32_t end);

// Sets how many threads run a pass, the calling thread included: 1 means no
// workers, n above 1 starts n - 1 workers (the first time, or after a change
// of count, and never during a pass). Counts are clamped to 1 to 64. In a
// process forked while workers ran, passes stay on the calling thread.
void setBandThreads(int32_t threads);
// The count last set (1 before any).
int32_t bandThreads();
// Workers alive now.
int32_t bandWorkersRunning();
// One thread a processor the process may run on, at most kAutoBandThreads.
int32_t automaticBandThreads();

// Runs fn over rows 0 to rows - 1 in bands, on the workers and the calling
// thread, and returns when all are done. Each row is in exactly one band and
// bands never overlap, so a pass whose rows are independent gives the same
// bytes for any count.
void runInBands(BandFunction fn, void* context, int32_t rows);

// Ends and joins every worker; the count drops to 1. Safe to call at any
// time between passes, and again.
void stopBandWorkers();
// The pool as at load: no workers, one thread a pass (tests). What the
// process is (its processor count, whether it was forked while workers
// ran) stays.
void resetWorkerPool();

}  // namespace gloam
