// The user's private folder: the runtime folder where the session has one of
// the user's own, else a folder made under the user's cache folder.
#include "platform/user_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gloam {

constexpr char kCacheFolderName[] = "gloam";  // Gloam's folder inside the user's cache folder
constexpr char kSessionFolders[] = "/run/user";  // where the login manager makes each user's runtime folder
constexpr size_t kMaxFolderPath = 4096;       // paths longer than this are refused

static char madeReason[kMaxFolderPath + 64];  // why a folder could not be made, for *why

static void tell(const char** why, const char* text) {
  if (why) *why = text;
}

// Makes the folder at path private to the user when it is missing: 0, or
// -1 with *why naming the folder and the system's reason.
static int makeFolder(const char* path, const char** why) {
  if (mkdir(path, 0700) == 0 || errno == EEXIST) return 0;
  snprintf(madeReason, sizeof madeReason, "cannot make %s: %s", path, strerror(errno));
  tell(why, madeReason);
  return -1;
}

int openPrivateFolder(const char* path, const char** why) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    tell(why, errno == ELOOP || errno == ENOTDIR ? "not a folder" : strerror(errno));
    return -1;
  }
  struct stat st;
  const char* problem = nullptr;
  if (fstat(fd, &st) != 0)
    problem = strerror(errno);
  else if (st.st_uid != geteuid())
    problem = "a folder of another user";
  else if ((st.st_mode & 077) != 0)
    problem = "a folder open to other users";
  if (problem) {
    close(fd);
    tell(why, problem);
    return -1;
  }
  return fd;
}

// True when the folder at path is private to the user; closes what it opened.
static bool privateFolder(const char* path, const char** why) {
  int fd = openPrivateFolder(path, why);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The user's cache folder: $XDG_CACHE_HOME when absolute, else .cache in
// $HOME or in the home folder of the account. 0, or -1.
static int cacheFolder(char* path, size_t size) {
  const char* cache = secure_getenv("XDG_CACHE_HOME");
  if (cache && cache[0] == '/') {
    int n = snprintf(path, size, "%s", cache);
    return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
  }
  const char* home = secure_getenv("HOME");
  if (!home || home[0] != '/') {
    const struct passwd* account = getpwuid(geteuid());
    home = account ? account->pw_dir : nullptr;
  }
  if (!home || home[0] != '/') return -1;
  int n = snprintf(path, size, "%s/.cache", home);
  return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

int userFolderPath(char* path, size_t size, const char** why) {
  const char* runtime = secure_getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/' && strlen(runtime) < size && privateFolder(runtime, nullptr)) {
    snprintf(path, size, "%s", runtime);
    return 0;
  }
  // The login manager's folder for the user's sessions, which a process
  // started outside them (by cron, say) shares with the desktop's when the
  // variable is not set.
  char session[64];
  snprintf(session, sizeof session, "%s/%u", kSessionFolders, static_cast<unsigned>(geteuid()));
  if (!runtime && strlen(session) < size && privateFolder(session, nullptr)) {
    snprintf(path, size, "%s", session);
    return 0;
  }
  char cache[kMaxFolderPath];
  if (cacheFolder(cache, sizeof cache) != 0) {
    tell(why, "no home or cache folder");
    return -1;
  }
  int n = snprintf(path, size, "%s/%s", cache, kCacheFolderName);
  if (n <= 0 || static_cast<size_t>(n) >= size) {
    tell(why, "the cache folder's path is too long");
    return -1;
  }
  // Made where missing: the cache folder as the user's own, Gloam's closed to others.
  if (makeFolder(cache, why) != 0 || makeFolder(path, why) != 0) return -1;
  return privateFolder(path, why) ? 0 : -1;
}

}  // namespace gloam
