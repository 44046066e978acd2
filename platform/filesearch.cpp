// Wildcard search over one directory with fnmatch (a backslash is an
// ordinary name character here), in name order, and the
// working-directory changes the script libraries make.
#include "platform/filesearch.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace gloam {

// qsort hands over pointers to the array's elements, hence the extra dereference; strcmp orders by
// byte value, so "B" comes before "a".
static int compareEntryNames(const void* a, const void* b) {
  return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

// The name pattern with every "[" made literal ("[[]"), so that only * and ?
// are wildcards and a name holding brackets can be named as it stands.
static char* literalBrackets(const char* namePattern) {
  // Sized before copying: "a[1]" becomes "a[[]1]", 6 bytes plus the terminator.
  size_t n = 0;
  for (const char* p = namePattern; *p; p++) n += *p == '[' ? 3 : 1;
  char* out = static_cast<char*>(malloc(n + 1));
  if (!out) return nullptr;
  char* q = out;
  for (const char* p = namePattern; *p; p++) {
    if (*p == '[') {
      memcpy(q, "[[]", 3);
      q += 3;
    } else {
      *q++ = *p;
    }
  }
  *q = '\0';
  return out;
}

int findFiles(const char* pattern, FileVisitor visit, void* context) {
  const char* slash = strrchr(pattern, '/');
  char* namePattern = literalBrackets(slash ? slash + 1 : pattern);
  if (!namePattern) return 0;
  char* dir = nullptr;
  if (slash) {
    size_t n = static_cast<size_t>(slash - pattern) + 1;
    dir = static_cast<char*>(malloc(n + 1));
    if (!dir) {
      free(namePattern);
      return 0;
    }
    memcpy(dir, pattern, n);
    dir[n] = '\0';
  }
  DIR* d = opendir(dir ? dir : ".");
  free(dir);
  if (!d) {
    free(namePattern);
    return 0;
  }

  char** names = nullptr;
  int count = 0, capacity = 0;
  while (struct dirent* e = readdir(d)) {
    // Without FNM_PERIOD a leading dot is not special, so "*" also matches "." and "..".
    if (fnmatch(namePattern, e->d_name, FNM_NOESCAPE) != 0) continue;
    if (count == capacity) {
      int grown = capacity ? capacity * 2 : 16;
      char** more = static_cast<char**>(realloc(names, sizeof(char*) * grown));
      // A failed realloc leaves the old array valid, so the names gathered so far are still
      // visited and freed.
      if (!more) break;
      names = more;
      capacity = grown;
    }
    names[count] = strdup(e->d_name);
    // A failed strdup is not counted, and the next match reuses its slot.
    if (names[count]) count++;
  }
  closedir(d);
  free(namePattern);

  if (count > 1) qsort(names, count, sizeof(char*), compareEntryNames);
  // Visits start only after the directory is closed, so a visitor's own file changes cannot
  // disturb the scan.
  for (int i = 0; i < count; i++) visit(names[i], context);
  for (int i = 0; i < count; i++) free(names[i]);
  free(names);
  return count;
}

int isDirectory(const char* path) {
  struct stat st;
  // stat follows links, so a link to a directory yields 1 and a dangling one -1.
  if (stat(path, &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

int fileSize(const char* path, size_t* size) {
  struct stat st;
  if (stat(path, &st) != 0 || st.st_size < 0) return -1;
  *size = static_cast<size_t>(st.st_size);
  return 0;
}

int changeDirectory(const char* path) { return chdir(path) == 0 ? 0 : -1; }

// An open descriptor, unlike a stored path, still leads back after the directory is renamed.
int saveDirectory() { return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

int restoreDirectory(int handle) {
  if (handle < 0) return -1;
  int rc = fchdir(handle);
  // Closed even when fchdir failed, so a handle serves for one restore only.
  close(handle);
  return rc == 0 ? 0 : -1;
}

}  // namespace gloam
