// Reading the files the programs are handed (scripts, settings) without
// letting one hang or exhaust them: opened without blocking, refused unless
// regular, and read whole up to a bound.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace gloam {

// Opens path for reading without waiting on a FIFO or a device, and keeps it
// only when it is a regular file: the descriptor (blocking again), or -1
// with errno set, EISDIR for a directory and EINVAL for any other
// non-regular file.
[[nodiscard]] int openRegularFile(const char* path);

// Reads the regular file at path whole into a malloc'd buffer (*bytes, null
// when empty; the caller frees it): 0, or -1 with errno set as by
// openRegularFile, and EFBIG when it holds more than limit bytes.
[[nodiscard]] int readRegularFile(const char* path, size_t limit, char** bytes, size_t* length);

// A short reason for the errno of a refused file, for messages.
const char* fileProblem(int error);

// Writes all size bytes to fd, going on after interrupted and short writes:
// 0, or -1. Inline, so the player uses it without linking the platform.
inline int writeWhole(int fd, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace gloam
