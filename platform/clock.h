// The millisecond tick count every schedule runs on: CLOCK_MONOTONIC as a
// 32-bit count that wraps, or a tick source the host installs. Ticks and
// the spans between them are signed 32-bit numbers on the wrapping clock.
#pragma once

#include <cstdint>

namespace gloam {

using TickSource = uint32_t (*)();

uint32_t tickCount();
// Replaces the clock (null restores the system clock).
void setTickSource(TickSource source);
// The system clock again, as at load (tests).
void resetClock();

// Milliseconds of the monotonic clock, never the installed tick source: the
// real time that bounds work, also in an offline render on a virtual clock.
int64_t steadyMilliseconds();

// The tick count as the signed number the schedules compare.
inline int32_t tickNow() { return static_cast<int32_t>(tickCount()); }

// The tick ms milliseconds after tick, wrapping.
inline int32_t tickAfter(int32_t tick, int32_t ms) {
  return static_cast<int32_t>(static_cast<uint32_t>(tick) + static_cast<uint32_t>(ms));
}

// now - then on the wrapping clock: positive when now is later.
inline int32_t ticksSince(int32_t now, int32_t then) {
  return static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(then));
}

// Sleeps this thread for ms milliseconds of real time, whatever the tick source.
void sleepMilliseconds(int32_t ms);
// Lets another thread run for a moment (a reader waiting out a writer).
void yieldThread();

// True once now is at or past when.
inline bool tickReached(int32_t now, int32_t when) { return ticksSince(now, when) >= 0; }

}  // namespace gloam
