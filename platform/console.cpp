// Non-blocking lines on standard error: poll for room, then one write.
#include "platform/console.h"

#include <poll.h>
#include <unistd.h>

namespace gloam {

constexpr size_t kAtomicWrite = 4096;  // PIPE_BUF on Linux: a pipe with room takes a write this size whole

int writeErrorLineWithoutWaiting(const char* text, size_t length) {
  if (length == 0) return 0;
  if (length > kAtomicWrite) return -1;
  // The descriptor's flags are shared with every process that holds the
  // stream, so they stay as they are; poll says whether there is room now.
  struct pollfd p = {STDERR_FILENO, POLLOUT, 0};
  if (poll(&p, 1, 0) != 1) return -1;
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 || (p.revents & POLLOUT) == 0) return -1;
  ssize_t n = write(STDERR_FILENO, text, length);
  return n == static_cast<ssize_t>(length) ? 0 : -1;
}

}  // namespace gloam
