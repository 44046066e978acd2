// The millisecond tick count every schedule runs on: CLOCK_MONOTONIC as a
// 32-bit count that wraps, or a tick source the host installs.
#pragma once

#include <cstdint>

namespace gloam {

using TickSource = uint32_t (*)();

uint32_t tickCount();
// Replaces the clock (null restores the system clock).
void setTickSource(TickSource source);

}  // namespace gloam
