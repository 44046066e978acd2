// The INI reader and writer behind the settings file. The whole file is read
// into memory once and scanned by length, so binary bytes and very long lines
// are only text; a save takes the user's lock for the file, applies all its
// changes to the text read under the lock, and writes it to a temporary file
// beside the target, renamed over.
#include "platform/ini.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/files.h"
#include "platform/user_folder.h"

namespace gloam {

constexpr char kTempInfix[] = ".saving-";  // a save's temporary file: the target's name, this, six characters
constexpr int kTempRandom = 6;             // the characters mkostemp fills in
constexpr int64_t kSaveLockWaitNs = 2000000000;  // a save waits this long for another save of the file
constexpr int64_t kSaveLockPollNs = 5000000;     // between two tries of the lock

// Where a key stands in a file, as the reader and the writer both see it.
struct IniMatch {
  bool sectionFound;
  size_t sectionEnd;  // just after the last key line (or the header) of the first matching section
  bool keyFound;
  size_t valueBegin, valueEnd;  // the trimmed value of the first matching key
};

static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

static char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True when bytes[begin, end) is name, without regard to ASCII case.
static bool sameName(const char* bytes, size_t begin, size_t end, const char* name) {
  size_t n = strlen(name);
  if (end - begin != n) return false;
  for (size_t i = 0; i < n; i++)
    if (lowerAscii(bytes[begin + i]) != lowerAscii(name[i])) return false;
  return true;
}

// Narrows [*begin, *end) past the blanks at both ends.
static void trimSpan(const char* bytes, size_t* begin, size_t* end) {
  while (*begin < *end && isBlank(bytes[*begin])) (*begin)++;
  while (*end > *begin && isBlank(bytes[*end - 1])) (*end)--;
}

// Reads the open file whole (at most kMaxIniFile bytes) into text: 0, or -1
// with errno set. *cut tells whether the file was longer.
static int readOpenFile(int fd, IniText* text, bool* cut) {
  text->bytes = nullptr;
  text->length = 0;
  *cut = false;
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  size_t size = static_cast<size_t>(st.st_size);
  if (size > kMaxIniFile) {
    size = kMaxIniFile;
    *cut = true;
  }
  if (size == 0) return 0;
  text->bytes = static_cast<char*>(malloc(size));
  if (!text->bytes) {
    errno = ENOMEM;
    return -1;
  }
  while (text->length < size) {
    ssize_t n = pread(fd, text->bytes + text->length, size - text->length, static_cast<off_t>(text->length));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      releaseIniText(text);
      errno = saved;
      return -1;
    }
    if (n == 0) break;  // the file shrank while being read
    text->length += static_cast<size_t>(n);
  }
  return 0;
}

// Scans the file's lines for section and key. A line is a section header
// when its first non-blank is "[" (the name runs to "]" or the line's end), a
// comment when it is ";", and a key line when it holds "="; others are ignored.
static void locateKey(const char* bytes, size_t length, const char* section, const char* key,
                      IniMatch* m) {
  *m = IniMatch{};
  bool inSection = false;    // the current section has the wanted name
  bool firstSection = false; // ... and is the first of that name
  size_t start = 0;
  while (start < length) {
    const char* newline = static_cast<const char*>(memchr(bytes + start, '\n', length - start));
    size_t end = newline ? static_cast<size_t>(newline - bytes) : length;
    size_t next = newline ? end + 1 : length;
    size_t b = start, e = end;
    trimSpan(bytes, &b, &e);
    if (b < e && bytes[b] == '[') {
      const char* close = static_cast<const char*>(memchr(bytes + b + 1, ']', e - b - 1));
      size_t nameBegin = b + 1, nameEnd = close ? static_cast<size_t>(close - bytes) : e;
      trimSpan(bytes, &nameBegin, &nameEnd);
      inSection = sameName(bytes, nameBegin, nameEnd, section);
      firstSection = inSection && !m->sectionFound;
      if (firstSection) {
        m->sectionFound = true;
        m->sectionEnd = next;
      }
    } else if (b < e && bytes[b] != ';' && inSection) {
      const char* equals = static_cast<const char*>(memchr(bytes + b, '=', e - b));
      if (equals) {
        size_t keyBegin = b, keyEnd = static_cast<size_t>(equals - bytes);
        trimSpan(bytes, &keyBegin, &keyEnd);
        if (firstSection) m->sectionEnd = next;
        if (sameName(bytes, keyBegin, keyEnd, key)) {
          m->keyFound = true;
          m->valueBegin = static_cast<size_t>(equals - bytes) + 1;
          m->valueEnd = e;
          trimSpan(bytes, &m->valueBegin, &m->valueEnd);
          return;
        }
      }
    }
    start = next;
  }
}

int loadIniText(const char* path, IniText* text) {
  *text = IniText{nullptr, 0};
  int fd = path ? openRegularFile(path) : -1;
  if (fd < 0) return -1;
  bool cut;
  int result = readOpenFile(fd, text, &cut);
  close(fd);
  return result;
}

void releaseIniText(IniText* text) {
  free(text->bytes);
  *text = IniText{nullptr, 0};
}

int iniTextValue(const IniText& text, const char* section, const char* key, const char* fallback,
                 char* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return -1;
  const char* found = fallback ? fallback : "";
  size_t n = strlen(found);
  int result = -1;
  if (section && key) {
    IniMatch m;
    locateKey(text.bytes, text.length, section, key, &m);
    if (m.keyFound) {
      found = text.bytes + m.valueBegin;
      n = m.valueEnd - m.valueBegin;
      result = 0;
    }
  }
  if (n > capacity - 1) n = capacity - 1;
  memmove(buffer, found, n);
  buffer[n] = '\0';
  return result;
}

int readIniString(const char* path, const char* section, const char* key, const char* fallback,
                  char* buffer, size_t capacity) {
  IniText text;
  (void)loadIniText(path, &text);  // a file that cannot be read has no keys
  int result = iniTextValue(text, section, key, fallback, buffer, capacity);
  releaseIniText(&text);
  return result;
}

// A text being built: bytes appended to a malloc'd buffer.
struct TextBuilder {
  char* bytes;
  size_t length;
  size_t capacity;
  bool failed;
};

static void append(TextBuilder* b, const char* bytes, size_t n) {
  if (b->failed || n == 0) return;
  if (b->length + n > b->capacity) {
    size_t grown = b->capacity ? b->capacity : 256;
    while (grown < b->length + n) grown *= 2;
    char* more = static_cast<char*>(realloc(b->bytes, grown));
    if (!more) {
      b->failed = true;
      return;
    }
    b->bytes = more;
    b->capacity = grown;
  }
  memcpy(b->bytes + b->length, bytes, n);
  b->length += n;
}

static void appendText(TextBuilder* b, const char* text) { append(b, text, strlen(text)); }

// Replaces *text by the text with the key's line changed or added: 0, or -1
// when memory ran out and *text is unchanged.
static int changeText(IniText* text, const char* section, const char* key, const char* value) {
  const char* bytes = text->bytes ? text->bytes : "";
  size_t length = text->length;
  IniMatch m;
  locateKey(bytes, length, section, key, &m);
  TextBuilder b = {nullptr, 0, 0, false};
  if (m.keyFound) {
    append(&b, bytes, m.valueBegin);
    appendText(&b, value);
    append(&b, bytes + m.valueEnd, length - m.valueEnd);
  } else {
    size_t cut = m.sectionFound ? m.sectionEnd : length;  // where the old text is split for the new line
    append(&b, bytes, cut);
    if (cut > 0 && bytes[cut - 1] != '\n') appendText(&b, "\n");
    if (!m.sectionFound) {
      appendText(&b, "[");
      appendText(&b, section);
      appendText(&b, "]\n");
    }
    appendText(&b, key);
    appendText(&b, "=");
    appendText(&b, value);
    appendText(&b, "\n");
    append(&b, bytes + cut, length - cut);
  }
  if (b.failed) {
    free(b.bytes);
    return -1;
  }
  free(text->bytes);
  *text = IniText{b.bytes, b.length};
  return 0;
}

// True when text can stand in a line without changing how the file reads.
static bool fitsOnLine(const char* text) { return !strpbrk(text, "\r\n"); }

static bool validEntry(const char* section, const char* key, const char* value) {
  return section && key && value && fitsOnLine(section) && fitsOnLine(key) && fitsOnLine(value) &&
         !strchr(section, ']') && !strchr(key, '=') && key[0] != '\0' && key[0] != '[' && key[0] != ';';
}

static int64_t monotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

constexpr size_t kLockNameSize = 40;  // "gloam-save-", sixteen hex digits, ".lock"

// The lock of saves to one file while a save holds it.
struct SaveLock {
  int folder;  // the user's private folder, -1 while no lock is held
  int fd;      // the lock file, locked
  char name[kLockNameSize];
};

// The name of the lock file of saves to target: the FNV-1a hash of its path.
static void lockFileName(const char* target, char* name, size_t size) {
  uint64_t hash = 14695981039346656037ull;
  for (const char* p = target; *p; p++) hash = (hash ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
  snprintf(name, size, "gloam-save-%016llx.lock", static_cast<unsigned long long>(hash));
}

// Opens the lock file name in folder, made when missing: the descriptor,
// or -1 when it cannot be had or is not a regular file of the user's own.
static int openLockFile(int folder, const char* name) {
  int fd = openat(folder, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// True when the name in folder is still the file fd holds.
static bool stillNamed(int folder, const char* name, int fd) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Takes the lock that serialises this user's saves to target: 0, or -1
// when there is none to be had. The lock is a file in the user's private
// folder, not the target, which anyone who can read it could hold for
// ever; another save of the user's own that holds it longer than
// kSaveLockWaitNs (stopped, or stuck on a slow disk) is not waited for. The
// holder removes the file when it is done, so a lock won on a file removed
// meanwhile is let go, and the file now under the name is taken instead.
static int lockSaves(const char* target, SaveLock* lock) {
  lock->folder = -1;
  char folderPath[PATH_MAX];
  if (userFolderPath(folderPath, sizeof folderPath) != 0) return -1;
  int folder = openPrivateFolder(folderPath);
  if (folder < 0) return -1;
  lockFileName(target, lock->name, sizeof lock->name);
  int64_t deadline = monotonicNs() + kSaveLockWaitNs;
  int fd = -1;
  for (;;) {
    if (fd < 0 && (fd = openLockFile(folder, lock->name)) < 0) break;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (stillNamed(folder, lock->name, fd)) {
        lock->folder = folder;
        lock->fd = fd;
        return 0;
      }
      close(fd);
      fd = -1;
    } else if (errno != EWOULDBLOCK && errno != EINTR) {
      break;
    }
    if (monotonicNs() >= deadline) break;
    if (fd >= 0) {
      struct timespec pause = {0, kSaveLockPollNs};
      nanosleep(&pause, nullptr);
    }
  }
  if (fd >= 0) close(fd);
  close(folder);
  return -1;
}

// Removes the lock file, while it is still locked so that nobody holds the
// name's file meanwhile, and lets the next save in.
static void unlockSaves(SaveLock* lock) {
  if (lock->folder < 0) return;
  unlinkat(lock->folder, lock->name, 0);
  close(lock->fd);
  close(lock->folder);
  lock->folder = -1;
}

int iniSaveLockFile(const char* path, char* file, size_t size) {
  char resolved[PATH_MAX], folder[PATH_MAX], name[kLockNameSize];
  const char* target = realpath(path, resolved) ? resolved : path;
  if (userFolderPath(folder, sizeof folder) != 0) return -1;
  lockFileName(target, name, sizeof name);
  int n = snprintf(file, size, "%s/%s", folder, name);
  return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

// True for name when it is base followed by the temporary infix and the six
// characters mkostemp puts there.
static bool isTempOf(const char* name, const char* base) {
  size_t n = strlen(base), infix = sizeof kTempInfix - 1;
  if (strncmp(name, base, n) != 0 || strncmp(name + n, kTempInfix, infix) != 0) return false;
  const char* tail = name + n + infix;
  if (strlen(tail) != kTempRandom) return false;
  for (const char* p = tail; *p; p++)
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9'))) return false;
  return true;
}

// Removes the temporary files that saves killed before their rename left
// beside target. Runs under the lock, so no save still in progress owns one.
static void removeStaleTemps(const char* target) {
  char dir[PATH_MAX];
  const char* slash = strrchr(target, '/');
  const char* base = slash ? slash + 1 : target;
  if (slash)
    snprintf(dir, sizeof dir, "%.*s", slash == target ? 1 : static_cast<int>(slash - target), target);
  else
    snprintf(dir, sizeof dir, ".");
  DIR* d = opendir(dir);
  if (!d) return;
  int dfd = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (!isTempOf(e->d_name, base)) continue;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid())
      unlinkat(dfd, e->d_name, 0);
  }
  closedir(d);
}

// Writes text to a temporary file beside target and renames it over, with
// the target's permission bits: 0, or -1 with the target untouched.
static int replaceFile(const char* target, const IniText& text, mode_t mode) {
  char temp[PATH_MAX + sizeof kTempInfix + kTempRandom];
  int n = snprintf(temp, sizeof temp, "%s%sXXXXXX", target, kTempInfix);
  if (n < 0 || static_cast<size_t>(n) >= sizeof temp) return -1;
  int fd = mkostemp(temp, O_CLOEXEC);
  if (fd < 0) return -1;
  if (fchmod(fd, mode & 07777) != 0) {
    // The new file keeps the private mode it was made with.
  }
  int result = writeWhole(fd, text.bytes ? text.bytes : "", text.length);
  if (result == 0 && fsync(fd) != 0) result = -1;
  if (close(fd) != 0) result = -1;
  if (result == 0 && rename(temp, target) != 0) result = -1;
  if (result != 0) unlink(temp);
  return result;
}

int writeIniStrings(const char* path, const char* section, const IniEntry* entries, int count) {
  if (!path || !entries || count <= 0) return -1;
  for (int i = 0; i < count; i++)
    if (!validEntry(section, entries[i].key, entries[i].value)) return -1;
  // A settings file reached through a link is rewritten where it really lives.
  char resolved[PATH_MAX];
  const char* target = realpath(path, resolved) ? resolved : path;
  // Without the lock the save still goes on: the rename never leaves the
  // file half-written, and only a save racing this one could lose its keys.
  SaveLock lock;
  bool locked = lockSaves(target, &lock) == 0;
  int fd = open(target, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  bool missing = fd < 0 && errno == ENOENT;
  struct stat st;
  IniText text = {nullptr, 0};
  bool cut = false;
  int result = -1;
  // A file its owner made read-only is theirs to keep as it is; one that
  // could not be read whole is never replaced, or what was not read is lost.
  if (missing) {
    st.st_mode = S_IFREG | 0600;
    result = 0;
  } else if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) != 0 &&
             access(target, W_OK) == 0 && readOpenFile(fd, &text, &cut) == 0 && !cut) {
    result = 0;
  }
  for (int i = 0; i < count && result == 0; i++)
    result = changeText(&text, section, entries[i].key, entries[i].value);
  if (result == 0) {
    // Leftovers are only removed under the lock, where no save in progress owns one.
    if (locked) removeStaleTemps(target);
    result = replaceFile(target, text, st.st_mode);
  }
  releaseIniText(&text);
  if (fd >= 0) close(fd);
  unlockSaves(&lock);
  return result;
}

int writeIniString(const char* path, const char* section, const char* key, const char* value) {
  IniEntry entry = {key, value};
  return writeIniStrings(path, section, &entry, 1);
}

}  // namespace gloam
