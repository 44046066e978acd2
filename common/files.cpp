// Opening the files the programs are handed: O_NONBLOCK so a FIFO or a
// device cannot hold up the open, then fstat on the descriptor itself so the
// check and the read see the same file.
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace gloam {

// What the mode says the file is.
static FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Folder;
  if (S_ISFIFO(mode)) return FileType::Pipe;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return FileType::Device;
  if (S_ISSOCK(mode)) return FileType::Socket;
  return FileType::Other;
}

int openRegularFile(const char* path, FileType* type) {
  if (type) *type = FileType::Unknown;
  if (!path) {
    errno = ENOENT;
    return -1;
  }
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  int problem = 0;
  if (fstat(fd, &st) != 0) {
    problem = errno;
  } else {
    if (type) *type = typeOf(st.st_mode);
    if (S_ISDIR(st.st_mode))
      problem = EISDIR;
    else if (!S_ISREG(st.st_mode))
      problem = EINVAL;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
      problem = errno;
  }
  if (problem) {
    close(fd);
    errno = problem;
    return -1;
  }
  return fd;
}

int checkRegularFile(const char* path, FileType* type) {
  int fd = openRegularFile(path, type);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

int readRegularFile(const char* path, size_t limit, char** bytes, size_t* length) {
  *bytes = nullptr;
  *length = 0;
  int fd = openRegularFile(path);
  if (fd < 0) return -1;
  struct stat st;
  size_t size = fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  if (size > limit) {
    close(fd);
    errno = EFBIG;
    return -1;
  }
  // One byte more than the bound is asked for, so a file that grew past it
  // while being read is caught too.
  size_t capacity = size + 1;
  char* buffer = static_cast<char*>(malloc(capacity));
  int problem = buffer ? 0 : ENOMEM;
  size_t used = 0;
  while (!problem) {
    if (used == capacity) {
      size_t grown = capacity * 2 > limit + 1 ? limit + 1 : capacity * 2;
      if (grown <= capacity) {
        problem = EFBIG;
        break;
      }
      char* more = static_cast<char*>(realloc(buffer, grown));
      if (!more) {
        problem = ENOMEM;
        break;
      }
      buffer = more;
      capacity = grown;
    }
    ssize_t n = read(fd, buffer + used, capacity - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) problem = errno;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
    if (used > limit) problem = EFBIG;
  }
  close(fd);
  if (problem) {
    free(buffer);
    errno = problem;
    return -1;
  }
  if (used == 0) {
    free(buffer);
    buffer = nullptr;
  }
  *bytes = buffer;
  *length = used;
  return 0;
}

const char* fileProblem(int error) {
  switch (error) {
    case EISDIR: return "is a directory";
    case EINVAL: return "not a regular file";
    case EFBIG: return "too large";
    default: return strerror(error);
  }
}

int writeWhole(int fd, const void* data, size_t size) {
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
