// Millisecond ticks from the monotonic clock, replaceable for offline
// rendering and tests.
#include "platform/clock.h"

#include <sched.h>
#include <time.h>

namespace gloam {

// While this is null, tickCount reads the system clock; it is tested on every call, so a new
// source counts from the next reading.
static TickSource tickSource = nullptr;

static uint32_t systemTicks() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // Keeping the low 32 bits makes the count wrap after 2^32 ms, about 49.7 days.
  return static_cast<uint32_t>(ms);
}

int64_t steadyMilliseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint32_t tickCount() { return tickSource ? tickSource() : systemTicks(); }

void setTickSource(TickSource source) { tickSource = source; }

void resetClock() { tickSource = nullptr; }

void yieldThread() { sched_yield(); }

void sleepMilliseconds(int32_t ms) {
  if (ms <= 0) return;
  struct timespec wait = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // A signal can end nanosleep early; it then leaves the unslept time in wait, so the next pass
  // sleeps only the remainder.
  while (nanosleep(&wait, &wait) != 0) {
  }
}

}  // namespace gloam
