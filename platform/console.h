// Standard error for what scripts print: a line is written only when it can
// go at once, so a reader that stops draining the stream never holds up the
// frame.
#pragma once

#include <cstddef>

namespace gloam {

// Writes text (at most 4096 bytes, so that a pipe takes it whole or not at
// all) to standard error when the stream can take it without waiting: 0
// when written, -1 when dropped (the stream full, closed or in error).
int writeErrorLineWithoutWaiting(const char* text, size_t length);

}  // namespace gloam
