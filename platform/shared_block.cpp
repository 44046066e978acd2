// The control block as a file in the user's private folder, or as POSIX
// shared memory under a name a test chose. Every process holding it keeps a
// shared flock on it, so an opener that can lock it exclusively is alone: it
// zeroes stale contents, and a closer that is alone removes the name. Each
// process closes its view at exit, so the block goes with the last
// visualiser. Posts and takes meet through a sequence and a poster lock in
// the block itself.
#include "platform/shared_block.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/user_folder.h"

namespace gloam {

constexpr char kBlockFileName[] = "gloam-control";  // the block's file in the user's private folder
constexpr size_t kMaxBlockName = 64;  // ample for "/name"; longer names are cut
constexpr int kOpenAttempts = 8;      // tries when a closer removes the block while it is opened
constexpr char kBlockNameVariable[] = "GLOAM_CONTROL_BLOCK";  // a test's own block, for it and its children
constexpr int64_t kPosterPatienceNs = 250000000;  // a poster lock unchanged this long was left by a poster gone
constexpr int64_t kPosterWaitNs = 2000000000;     // no post waits longer than this for the lock
constexpr int kTakeAttempts = 64;  // copies of a name that moved meanwhile before a take gives up for now

struct ControlBlockState {
  char name[kMaxBlockName];  // the shared-memory name in use, or "" for the file in folder
  char folder[PATH_MAX];     // the user's private folder the block lives in when name is ""
  bool chosen;               // name or folder holds the place of the next open
  const char* noPlace;       // why there is no place, while neither holds one
  bool refusalReported;      // a refused block of this place was reported
  int fd;                    // the block's descriptor, -1 while none
  uint8_t* view;             // the mapped block, null while none
  bool forkHandlerSet;       // the child-side fork handler is registered
  bool exitHandlerSet;       // the view is closed when the process exits
};

static ControlBlockState state = {"", "", false, nullptr, false, -1, nullptr, false, false};  // chosen at the first open

// Tells once, on standard error, that external control is off and why: the
// module goes on without it, and gloam-ctl could not reach it.
static void reportRefusal(const char* why) {
  if (state.refusalReported) return;
  state.refusalReported = true;
  if (state.name[0])
    fprintf(stderr, "Gloam: control block refused (shared memory %s: %s); gloam-ctl cannot reach this visualiser\n",
            state.name, why);
  else if (state.folder[0])
    fprintf(stderr, "Gloam: control block refused (%s/%s: %s); gloam-ctl cannot reach this visualiser\n",
            state.folder, kBlockFileName, why);
  else
    fprintf(stderr, "Gloam: no control block (%s); gloam-ctl cannot reach this visualiser\n", why);
}

// Chooses where the next open goes, unless the process named a block itself:
// GLOAM_CONTROL_BLOCK when it is set, so that a test, the module it loads and
// the gloam-ctl or player it starts all meet at a block of the test's own
// (a set variable that is not "/name" within the size gives no block, rather
// than the usual one a test meant to keep away from); else the file in the
// user's private folder, where no other user can make a name.
static void chooseUsualBlock() {
  state.chosen = true;
  state.name[0] = '\0';
  state.folder[0] = '\0';
  state.noPlace = nullptr;
  state.refusalReported = false;
  const char* name = secure_getenv(kBlockNameVariable);
  if (name) {
    if (name[0] != '/' || name[1] == '\0' || strchr(name + 1, '/') ||
        strnlen(name, kMaxBlockName) == kMaxBlockName) {
      state.noPlace = "GLOAM_CONTROL_BLOCK is not a \"/name\" of at most 63 characters";
      return;
    }
    memcpy(state.name, name, strlen(name) + 1);
    return;
  }
  if (userFolderPath(state.folder, sizeof state.folder, &state.noPlace) != 0) state.folder[0] = '\0';
}

// Keeps a shared-memory name for the next open.
static void chooseBlockName(const char* name) {
  size_t n = strnlen(name, kMaxBlockName - 1);
  memcpy(state.name, name, n);
  state.name[n] = '\0';
  state.folder[0] = '\0';
  state.noPlace = nullptr;
  state.refusalReported = false;
  state.chosen = true;
}

static bool haveBlockPlace() { return state.name[0] || state.folder[0]; }

// Opens the chosen block with extra flags (O_CREAT | O_EXCL, or none): the
// descriptor, or -1 with errno set and *why saying what was wrong. Links
// are not followed, and a FIFO planted under the name cannot block the open.
static int openBlockObject(int flags, const char** why) {
  *why = nullptr;
  int fd;
  if (state.name[0]) {
    fd = shm_open(state.name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | flags, 0600);
  } else {
    int folder = openPrivateFolder(state.folder, why);
    if (folder < 0) {
      errno = EACCES;
      return -1;
    }
    fd = openat(folder, kBlockFileName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags, 0600);
    int saved = errno;
    close(folder);
    errno = saved;
  }
  if (fd < 0 && !*why) *why = errno == ELOOP ? "a link" : strerror(errno);
  return fd;
}

static void removeBlockObject() {
  if (state.name[0]) {
    shm_unlink(state.name);
    return;
  }
  int folder = openPrivateFolder(state.folder);
  if (folder < 0) return;
  unlinkat(folder, kBlockFileName, 0);
  close(folder);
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

// Null for a block this user may trust with posts, a regular file of the
// user's own that nobody else can read or write; else what is wrong with it.
static const char* blockProblem(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != geteuid()) return "owned by another user";
  if ((st.st_mode & 077) != 0) return "open to other users";
  return nullptr;
}

// One attempt to open and map the block: 0 when mapped, 1 when the block
// found was removed meanwhile (try again), -1 when it is unavailable (and
// reported, unless the place itself could not be reached).
static int attachBlock() {
  // Made afresh where the name is free; only an existing block of the
  // user's own is opened instead, and only after it is checked.
  const char* why = nullptr;
  int fd = openBlockObject(O_CREAT | O_EXCL, &why);
  if (fd < 0 && errno == EEXIST) fd = openBlockObject(0, &why);
  if (fd < 0) {
    if (errno == ENOENT) return 1;
    reportRefusal(why);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || (why = blockProblem(st)) != nullptr) {
    reportRefusal(why ? why : strerror(errno));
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
  why = blockProblem(st);
  off_t size = st.st_size;
  if (!why && alone) {
    // A fresh block, or one a process gone left (of another version, it may
    // be): its size, and read and write for its owner whatever the umask.
    if (size != kControlBlockSize && ftruncate(fd, kControlBlockSize) == 0) size = kControlBlockSize;
    if ((st.st_mode & 0777) != 0600 && fchmod(fd, 0600) != 0) why = "its mode cannot be set";
  }
  if (!why && size != kControlBlockSize) why = "of the wrong size";
  if (why) {
    reportRefusal(why);
    close(fd);
    return -1;
  }
  void* view = mmap(nullptr, kControlBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    reportRefusal(strerror(errno));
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
  if (!haveBlockPlace()) {
    reportRefusal(state.noPlace ? state.noPlace : "no place for it");
    return -1;
  }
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
  if (!haveBlockPlace()) {
    reportRefusal(state.noPlace ? state.noPlace : "no place for it");
    return 0;
  }
  const char* why = nullptr;
  int fd = openBlockObject(0, &why);
  if (fd < 0) {
    if (errno != ENOENT) reportRefusal(why);
    return 0;
  }
  struct stat st;
  int held = 0;
  // A holder keeps a shared lock: an exclusive one is refused while any
  // process holds the block, and is let go again at once by the close.
  if (fstat(fd, &st) != 0) {
    why = strerror(errno);
  } else if ((why = blockProblem(st)) == nullptr && st.st_size != kControlBlockSize) {
    why = "of the wrong size";
  }
  if (why)
    reportRefusal(why);
  else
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

// The mailbox. Every byte another process may be writing is read and
// written with atomic operations; the sequence's release and acquire order
// the name's bytes around it.

static ControlBlockLayout* blockLayout() { return reinterpret_cast<ControlBlockLayout*>(state.view); }

static int64_t monotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Takes the slot's poster lock for token. A holder is waited for while the
// lock changes hands; one that keeps it unchanged past the patience (a
// poster killed halfway) or past the whole wait is taken over, so no post
// waits for ever on another.
static void lockPoster(uint32_t* lock, uint32_t token) {
  int64_t start = monotonicNs(), since = start;
  uint32_t seen = __atomic_load_n(lock, __ATOMIC_RELAXED);
  for (;;) {
    uint32_t expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, token, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    int64_t now = monotonicNs();
    if (expected != seen) {
      seen = expected;
      since = now;
    } else if (now - since >= kPosterPatienceNs || now - start >= kPosterWaitNs) {
      if (__atomic_compare_exchange_n(lock, &expected, token, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return;
      seen = expected;
      since = now;
    }
    sched_yield();
  }
}

static void unlockPoster(uint32_t* lock, uint32_t token) {
  // Only this poster's own lock: one taken over meanwhile stays its new holder's.
  __atomic_compare_exchange_n(lock, &token, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

int postControlName(int slot, const char* name) {
  ControlBlockLayout* block = blockLayout();
  if (!block || slot < 0 || slot >= kControlSlotCount || !name) return -1;
  size_t length = strnlen(name, kControlNameSize);
  if (length >= static_cast<size_t>(kControlNameSize)) return -1;
  ControlSlot* s = &block->slots[slot];
  ControlSlotGuard* guard = &block->guards[slot];
  uint32_t token = static_cast<uint32_t>(gettid());
  lockPoster(&guard->posterLock, token);
  // Odd while the name is written; a poster that died halfway left it odd already.
  uint32_t sequence = __atomic_load_n(&guard->sequence, __ATOMIC_RELAXED);
  if ((sequence & 1) == 0) __atomic_store_n(&guard->sequence, ++sequence, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  for (size_t i = 0; i <= length; i++) __atomic_store_n(&s->scriptName[i], name[i], __ATOMIC_RELAXED);
  __atomic_store_n(&guard->sequence, sequence + 1, __ATOMIC_RELEASE);
  // Counted only once the name is whole, so a take never finds a name still coming.
  __atomic_fetch_add(&s->pendingCount, static_cast<uint8_t>(1), __ATOMIC_RELEASE);  // wraps from 255 to 0
  unlockPoster(&guard->posterLock, token);
  return 0;
}

static int pendingCount(const ControlSlot* s) {
  return static_cast<int8_t>(__atomic_load_n(&s->pendingCount, __ATOMIC_ACQUIRE));
}

bool controlNamePending(int slot) {
  ControlBlockLayout* block = blockLayout();
  if (!block || slot < 0 || slot >= kControlSlotCount) return false;
  return pendingCount(&block->slots[slot]) > 0 &&
         (__atomic_load_n(&block->guards[slot].sequence, __ATOMIC_ACQUIRE) & 1) == 0;
}

// Copies the slot's pending name as takeControlName does; counts it taken
// only when take is set.
static int copyControlName(int slot, char* buffer, size_t size, bool take) {
  ControlBlockLayout* block = blockLayout();
  if (!block || slot < 0 || slot >= kControlSlotCount || !buffer || size == 0) return -1;
  ControlSlot* s = &block->slots[slot];
  const uint32_t* sequence = &block->guards[slot].sequence;
  for (int attempt = 0; attempt < kTakeAttempts; attempt++) {
    int count = pendingCount(s);
    if (count <= 0) return -1;
    uint32_t before = __atomic_load_n(sequence, __ATOMIC_ACQUIRE);
    if (before & 1) {
      sched_yield();  // a post is being written
      continue;
    }
    // The bytes are another process's: at most the field, always terminated.
    size_t n = 0;
    while (n < static_cast<size_t>(kControlNameSize) && n < size - 1) {
      char c = __atomic_load_n(&s->scriptName[n], __ATOMIC_RELAXED);
      if (c == '\0') break;
      buffer[n++] = c;
    }
    buffer[n] = '\0';
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(sequence, __ATOMIC_RELAXED) != before) continue;  // overwritten while copied
    if (!take) return 0;
    // Counted taken only if no other take or post moved the count meanwhile.
    uint8_t expected = static_cast<uint8_t>(count);
    if (__atomic_compare_exchange_n(&s->pendingCount, &expected, static_cast<uint8_t>(count - 1), false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      return 0;
  }
  return -1;
}

int takeControlName(int slot, char* buffer, size_t size) { return copyControlName(slot, buffer, size, true); }

int peekControlName(int slot, char* buffer, size_t size) { return copyControlName(slot, buffer, size, false); }

}  // namespace gloam
