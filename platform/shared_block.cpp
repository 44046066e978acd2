// The control block as POSIX shared memory or a file in the user's runtime
// folder, private to the user. Every process holding it keeps a shared flock
// on it, so an opener that can lock it exclusively is alone: it zeroes stale
// contents, and a closer that is alone removes the name. Each process closes
// its view at exit, so the block goes with the last visualiser.
#include "platform/shared_block.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gloam {

constexpr char kDefaultBlockName[] = "/gloamMemory";  // the shared-memory name, followed by "-" and the user id
constexpr char kRuntimeFileName[] = "gloam-control";  // the block's file in the user's runtime folder
constexpr size_t kMaxBlockName = 64;  // ample for "/name"; longer names are cut
constexpr int kOpenAttempts = 8;      // tries when a closer removes the block while it is opened
constexpr char kBlockNameVariable[] = "GLOAM_CONTROL_BLOCK";  // a test's own block, for it and its children

struct ControlBlockState {
  char name[kMaxBlockName];  // the shared-memory name in use, or "" for the runtime file
  char runtimeFile[PATH_MAX];  // the file the block lives in when name is ""
  bool chosen;             // name or runtimeFile holds the place of the next open
  int fd;                  // the block's descriptor, -1 while none
  uint8_t* view;           // the mapped 1024 bytes, null while none
  bool forkHandlerSet;     // the child-side fork handler is registered
  bool exitHandlerSet;     // the view is closed when the process exits
};

static ControlBlockState state = {"", "", false, -1, nullptr, false, false};  // chosen at the first open

// The runtime folder's file for the block: 0, or -1 when XDG_RUNTIME_DIR is
// unset or is not a folder of this user's own, closed to everyone else.
// Nobody else can make a name there, so no one can take the block's place.
static int runtimeFilePath(char* path, size_t size) {
  const char* dir = secure_getenv("XDG_RUNTIME_DIR");
  if (!dir || dir[0] != '/') return -1;
  struct stat st;
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
    return -1;
  int n = snprintf(path, size, "%s/%s", dir, kRuntimeFileName);
  return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

// Chooses where the next open goes, unless the process named a block itself:
// GLOAM_CONTROL_BLOCK when it is set, so that a test, the module it loads and
// the gloam-ctl or player it starts all meet at a block of the test's own
// (a set variable that is not "/name" within the size gives no block, rather
// than the usual one a test meant to keep away from); else the file in the
// user's runtime folder; else the shared memory "/gloamMemory-UID".
static void chooseUsualBlock() {
  state.chosen = true;
  state.name[0] = '\0';
  state.runtimeFile[0] = '\0';
  const char* name = secure_getenv(kBlockNameVariable);
  if (name) {
    if (name[0] != '/' || name[1] == '\0' || strchr(name + 1, '/') ||
        strnlen(name, kMaxBlockName) == kMaxBlockName)
      return;
    memcpy(state.name, name, strlen(name) + 1);
    return;
  }
  if (runtimeFilePath(state.runtimeFile, sizeof state.runtimeFile) == 0) return;
  state.runtimeFile[0] = '\0';
  snprintf(state.name, sizeof state.name, "%s-%u", kDefaultBlockName, static_cast<unsigned>(geteuid()));
}

// Keeps a shared-memory name for the next open.
static void chooseBlockName(const char* name) {
  size_t n = strnlen(name, kMaxBlockName - 1);
  memcpy(state.name, name, n);
  state.name[n] = '\0';
  state.runtimeFile[0] = '\0';
  state.chosen = true;
}

static bool haveBlockPlace() { return state.name[0] || state.runtimeFile[0]; }

// Opens the chosen block with extra flags (O_CREAT | O_EXCL, or none). Links
// are not followed, and a FIFO planted under the name cannot block the open.
static int openBlockObject(int flags) {
  if (state.runtimeFile[0])
    return open(state.runtimeFile, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0600);
  return shm_open(state.name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | flags, 0600);
}

static void removeBlockObject() {
  if (state.runtimeFile[0])
    unlink(state.runtimeFile);
  else
    shm_unlink(state.name);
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

// True for a block this user may trust with posts: a regular file of the
// user's own that nobody else can read or write.
static bool trustedBlock(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// One attempt to open and map the block: 0 when mapped, 1 when the block
// found was removed meanwhile (try again), -1 when it is unavailable.
static int attachBlock() {
  // Made afresh where the name is free; only an existing block of the
  // user's own is opened instead, and only after it is checked.
  int fd = openBlockObject(O_CREAT | O_EXCL);
  if (fd < 0 && errno == EEXIST) fd = openBlockObject(0);
  if (fd < 0) return errno == ENOENT ? 1 : -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !trustedBlock(st)) {
    close(fd);
    return -1;
  }
  bool alone = lockBlock(fd, LOCK_EX | LOCK_NB) == 0;
  if (!alone && lockBlock(fd, LOCK_SH) != 0) {
    close(fd);
    return -1;
  }
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  if (st.st_nlink == 0) {
    close(fd);
    return 1;
  }
  bool trusted = trustedBlock(st);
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

static void closeAtExit() { closeControlBlock(); }

int openControlBlock() {
  if (state.view) return 0;
  if (!state.chosen) chooseUsualBlock();
  if (!haveBlockPlace()) return -1;
  if (!state.forkHandlerSet) {
    if (pthread_atfork(nullptr, nullptr, forgetInheritedBlock) != 0) return -1;
    state.forkHandlerSet = true;
  }
  if (!state.exitHandlerSet) {
    // Registered against this module, so it also runs when the module is unloaded.
    if (atexit(closeAtExit) != 0) return -1;
    state.exitHandlerSet = true;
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
    removeBlockObject();
  close(state.fd);
  state.view = nullptr;
  state.fd = -1;
}

int controlBlockHeld() {
  if (state.view) return 1;
  if (!state.chosen) chooseUsualBlock();
  if (!haveBlockPlace()) return 0;
  int fd = openBlockObject(0);
  if (fd < 0) return 0;
  struct stat st;
  int held = 0;
  // A holder keeps a shared lock: an exclusive one is refused while any
  // process holds the block, and is let go again at once by the close.
  if (fstat(fd, &st) == 0 && trustedBlock(st) && st.st_size == kControlBlockSize)
    held = lockBlock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

uint8_t* controlBlock() { return state.view; }

void setControlBlockName(const char* name) {
  closeControlBlock();
  if (name)
    chooseBlockName(name);
  else
    chooseUsualBlock();
}

}  // namespace gloam
