// The control block as POSIX shared memory, private to the user. Every
// process holding it keeps a shared flock on it, so an opener that can lock it
// exclusively is alone: it zeroes stale contents, and a closer that is alone
// removes the name.
#include "platform/shared_block.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace gloam {

constexpr char kDefaultBlockName[] = "/gloamMemory";  // the name every visualiser and companion tool meet at
constexpr size_t kMaxBlockName = 64;  // ample for "/name"; longer names are cut
constexpr int kOpenAttempts = 8;      // tries when a closer removes the block while it is opened
constexpr char kBlockNameVariable[] = "GLOAM_CONTROL_BLOCK";  // a test's own block, for it and its children

struct ControlBlockState {
  char name[kMaxBlockName];
  int fd;                  // the block's descriptor, -1 while none
  uint8_t* view;           // the mapped 1024 bytes, null while none
  bool forkHandlerSet;     // the child-side fork handler is registered
};

static ControlBlockState state = {"", -1, nullptr, false};  // the name is chosen at the first open

// The name a process uses unless it names one itself: the usual name, or
// GLOAM_CONTROL_BLOCK when it is set, so that a test, the module it loads and
// the gloam-ctl or player it starts all meet at a block of the test's own.
// A set variable that is not "/name" within the size gives null: no block,
// rather than the usual one a test meant to keep away from.
static const char* usualBlockName() {
  const char* name = secure_getenv(kBlockNameVariable);
  if (!name) return kDefaultBlockName;
  if (name[0] != '/' || name[1] == '\0' || strchr(name + 1, '/') ||
      strnlen(name, kMaxBlockName) == kMaxBlockName)
    return nullptr;
  return name;
}

// Keeps the name for the next open; null leaves none, and opens fail.
static void chooseBlockName(const char* name) {
  size_t n = name ? strnlen(name, kMaxBlockName - 1) : 0;
  if (n) memcpy(state.name, name, n);
  state.name[n] = '\0';
}

// A forked child inherits the view and a descriptor sharing the parent's
// lock; it lets go of both without touching the lock, and opens its own
// when it needs the block.
static void forgetInheritedBlock() {
  if (state.view) munmap(state.view, kControlBlockSize);
  if (state.fd >= 0) close(state.fd);
  state.view = nullptr;
  state.fd = -1;
}

// flock that retries when a signal interrupts a blocking wait.
static int lockBlock(int fd, int operation) {
  int result;
  do {
    result = flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

// One attempt to open and map the block: 0 when mapped, 1 when the block
// found was removed meanwhile (try again), -1 when it is unavailable.
static int attachBlock() {
  int fd = shm_open(state.name, O_RDWR | O_CREAT, 0600);
  if (fd < 0) return -1;
  bool alone = lockBlock(fd, LOCK_EX | LOCK_NB) == 0;
  if (!alone && lockBlock(fd, LOCK_SH) != 0) {
    close(fd);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  if (st.st_nlink == 0) {
    close(fd);
    return 1;
  }
  // Only a block of our own, closed to everyone else, is trusted with posts.
  bool trusted = st.st_uid == geteuid() && (st.st_mode & 077) == 0;
  off_t size = st.st_size;
  if (trusted && alone) {
    // A fresh block: its size, and read and write for its owner whatever the umask.
    if (size == 0 && ftruncate(fd, kControlBlockSize) == 0) size = kControlBlockSize;
    if ((st.st_mode & 0777) != 0600 && fchmod(fd, 0600) != 0) trusted = false;
  }
  if (!trusted || size != kControlBlockSize) {
    close(fd);
    return -1;
  }
  void* view = mmap(nullptr, kControlBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    close(fd);
    return -1;
  }
  if (alone) {
    // Nobody else holds the block: what it holds was left by a process gone.
    memset(view, 0, kControlBlockSize);
    if (lockBlock(fd, LOCK_SH) != 0) {
      munmap(view, kControlBlockSize);
      close(fd);
      return -1;
    }
  }
  state.fd = fd;
  state.view = static_cast<uint8_t*>(view);
  return 0;
}

int openControlBlock() {
  if (state.view) return 0;
  if (!state.name[0]) chooseBlockName(usualBlockName());
  if (!state.name[0]) return -1;
  if (!state.forkHandlerSet) {
    if (pthread_atfork(nullptr, nullptr, forgetInheritedBlock) != 0) return -1;
    state.forkHandlerSet = true;
  }
  for (int attempt = 0; attempt < kOpenAttempts; attempt++) {
    int result = attachBlock();
    if (result != 1) return result;
  }
  return -1;
}

void closeControlBlock() {
  if (!state.view) return;
  munmap(state.view, kControlBlockSize);
  // The exclusive lock is granted only when no other process holds the
  // block; then its name goes with this last holder.
  struct stat st;
  if (lockBlock(state.fd, LOCK_EX | LOCK_NB) == 0 && fstat(state.fd, &st) == 0 && st.st_nlink > 0)
    shm_unlink(state.name);
  close(state.fd);
  state.view = nullptr;
  state.fd = -1;
}

uint8_t* controlBlock() { return state.view; }

void setControlBlockName(const char* name) {
  closeControlBlock();
  chooseBlockName(name ? name : usualBlockName());
}

}  // namespace gloam
