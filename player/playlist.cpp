// What `gloam play` plays in turn: the command line's files, folders and
// .m3u/.m3u8 playlists expanded into one list of absolute paths.
#include "player/playlist.h"

#include <dirent.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/files.h"

namespace gloam {

constexpr size_t kPlaylistFileLimit = 4 << 20;  // a playlist larger than this is surely no playlist
constexpr int kMaxFolderDepth = 8;               // subfolders followed below a folder given

static const char* const kSoundExtensions[] = {
    ".mp3", ".flac", ".ogg", ".oga", ".opus", ".m4a", ".m4b", ".aac", ".wav", ".wma",
    ".aif", ".aiff", ".ape", ".wv", ".mka", ".mpc", ".ac3", ".dts", ".spx"};
static const char* const kPlaylistExtensions[] = {".m3u", ".m3u8"};

static struct {
  char** paths;  // malloc'd, each malloc'd
  int count;
  int capacity;
  int* order;    // playing order: indices into paths
} list;

static bool endsWithAny(const char* name, const char* const* extensions, size_t count) {
  size_t n = strlen(name);
  for (size_t i = 0; i < count; i++) {
    size_t m = strlen(extensions[i]);
    if (n > m && strcasecmp(name + n - m, extensions[i]) == 0) return true;
  }
  return false;
}

bool isSoundFileName(const char* name) {
  return endsWithAny(name, kSoundExtensions, sizeof kSoundExtensions / sizeof kSoundExtensions[0]);
}

bool isPlaylistName(const char* name) {
  return endsWithAny(name, kPlaylistExtensions,
                     sizeof kPlaylistExtensions / sizeof kPlaylistExtensions[0]);
}

int naturalCompare(const char* a, const char* b) {
  while (*a && *b) {
    if (isdigit(static_cast<unsigned char>(*a)) && isdigit(static_cast<unsigned char>(*b))) {
      while (*a == '0') a++;
      while (*b == '0') b++;
      size_t na = 0, nb = 0;
      while (isdigit(static_cast<unsigned char>(a[na]))) na++;
      while (isdigit(static_cast<unsigned char>(b[nb]))) nb++;
      if (na != nb) return na < nb ? -1 : 1;  // more digits, a larger number
      int c = strncmp(a, b, na);
      if (c != 0) return c;
      a += na;
      b += nb;
      continue;
    }
    int ca = tolower(static_cast<unsigned char>(*a)), cb = tolower(static_cast<unsigned char>(*b));
    if (ca != cb) return ca < cb ? -1 : 1;
    a++;
    b++;
  }
  if (*a || *b) return *a ? 1 : -1;
  return 0;
}

void resetPlaylist() {
  for (int i = 0; i < list.count; i++) free(list.paths[i]);
  free(list.paths);
  free(list.order);
  list = {};
}

// Appends a path: 0, or -1 when the list is full or memory is out.
static int addEntry(const char* path) {
  if (list.count == kMaxPlaylistEntries) return -1;
  if (list.count == list.capacity) {
    int capacity = list.capacity ? list.capacity * 2 : 64;
    char** grown = static_cast<char**>(realloc(list.paths, capacity * sizeof(char*)));
    if (!grown) return -1;
    list.paths = grown;
    list.capacity = capacity;
  }
  char* copy = strdup(path);
  if (!copy) return -1;
  list.paths[list.count++] = copy;
  return 0;
}

static int compareNames(const void* a, const void* b) {
  return naturalCompare(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

static int addFolder(const char* folder, int depth);

// Adds one path found in a folder or a playlist: a sound file as it is, a
// folder with what it holds; anything else is passed over.
static int addFound(const char* path, int depth) {
  struct stat info;
  if (stat(path, &info) != 0) return 0;
  if (S_ISDIR(info.st_mode)) return depth < kMaxFolderDepth ? addFolder(path, depth + 1) : 0;
  if (S_ISREG(info.st_mode) && isSoundFileName(path)) return addEntry(path);
  return 0;
}

// Adds a folder's sound files and subfolders, in natural order of their names.
static int addFolder(const char* folder, int depth) {
  DIR* dir = opendir(folder);
  if (!dir) return 0;
  char** names = nullptr;
  int count = 0, capacity = 0, result = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;  // ., .. and hidden files
    if (count == capacity) {
      capacity = capacity ? capacity * 2 : 32;
      char** grown = static_cast<char**>(realloc(names, capacity * sizeof(char*)));
      if (!grown) break;
      names = grown;
    }
    names[count] = strdup(entry->d_name);
    if (names[count]) count++;
  }
  closedir(dir);
  if (count > 1) qsort(names, count, sizeof(char*), compareNames);
  for (int i = 0; i < count; i++) {
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/%s", folder, names[i]);
    if (result == 0 && n > 0 && static_cast<size_t>(n) < sizeof path) result = addFound(path, depth);
    free(names[i]);
  }
  free(names);
  return result;
}

// Turns a playlist line into a path: "file://" URIs percent-decoded,
// relative paths against the playlist's folder. 0, or -1 for a line that
// names no local file (a stream's URL).
static int entryPath(const char* line, const char* folder, char* out, size_t size) {
  if (strncasecmp(line, "file://", 7) == 0) {
    const char* p = line + 7;
    size_t n = 0;
    for (; *p && n + 1 < size; p++) {
      if (*p == '%' && isxdigit(static_cast<unsigned char>(p[1])) &&
          isxdigit(static_cast<unsigned char>(p[2]))) {
        char hex[3] = {p[1], p[2], 0};
        out[n++] = static_cast<char>(strtol(hex, nullptr, 16));
        p += 2;
      } else {
        out[n++] = *p;
      }
    }
    out[n] = '\0';
    return out[0] == '/' ? 0 : -1;
  }
  if (strstr(line, "://")) return -1;
  int n = line[0] == '/' ? snprintf(out, size, "%s", line) : snprintf(out, size, "%s/%s", folder, line);
  return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

// Adds a playlist's entries in its order: 0, or -1 with error set.
static int addPlaylist(const char* path, char* error, size_t errorSize) {
  char* text = nullptr;
  size_t length = 0;
  if (readRegularFile(path, kPlaylistFileLimit, &text, &length) != 0) {
    snprintf(error, errorSize, "%s: %s", path, fileProblem(errno));
    return -1;
  }
  char folder[PATH_MAX];
  snprintf(folder, sizeof folder, "%s", path);
  char* slash = strrchr(folder, '/');
  if (slash) *slash = '\0';
  char* cursor = text;
  const char* end = text + length;
  // A UTF-8 byte-order mark some editors put first is no part of a path.
  if (length >= 3 && memcmp(cursor, "\xEF\xBB\xBF", 3) == 0) cursor += 3;
  int result = 0;
  while (cursor && cursor < end && result == 0) {
    char* newline = static_cast<char*>(memchr(cursor, '\n', end - cursor));
    size_t n = newline ? static_cast<size_t>(newline - cursor) : static_cast<size_t>(end - cursor);
    while (n > 0 && (cursor[n - 1] == '\r' || cursor[n - 1] == ' ' || cursor[n - 1] == '\t')) n--;
    char line[PATH_MAX];
    if (n > 0 && n < sizeof line && cursor[0] != '#') {
      memcpy(line, cursor, n);
      line[n] = '\0';
      char entry[PATH_MAX];
      struct stat info;
      if (entryPath(line, folder, entry, sizeof entry) != 0) {
        fprintf(stderr, "gloam: %s: passing over %s: not a local file\n", path, line);
      } else if (stat(entry, &info) != 0) {
        fprintf(stderr, "gloam: %s: passing over %s: %s\n", path, line, strerror(errno));
      } else if (S_ISDIR(info.st_mode)) {
        result = addFolder(entry, 1);
      } else {
        result = addEntry(entry);  // named in a playlist: played whatever its extension
      }
    }
    cursor = newline ? newline + 1 : nullptr;
  }
  free(text);
  if (result != 0) snprintf(error, errorSize, "more than %d entries to play", kMaxPlaylistEntries);
  return result;
}

int buildPlaylist(const char* const* inputs, int count, char* error, size_t errorSize) {
  resetPlaylist();
  for (int i = 0; i < count; i++) {
    char path[PATH_MAX];
    if (!realpath(inputs[i], path)) {
      snprintf(error, errorSize, "%s: %s", inputs[i], strerror(errno));
      return -1;
    }
    struct stat info;
    int result = 0;
    if (stat(path, &info) == 0 && S_ISDIR(info.st_mode)) {
      result = addFolder(path, 0);
    } else if (isPlaylistName(path)) {
      if (addPlaylist(path, error, errorSize) != 0) return -1;
    } else {
      result = addEntry(path);  // named on the command line: the decoder says whether it plays
    }
    if (result != 0) {
      snprintf(error, errorSize, "more than %d entries to play", kMaxPlaylistEntries);
      return -1;
    }
  }
  if (list.count == 0) {
    snprintf(error, errorSize, "%s holds no sound files", count == 1 ? inputs[0] : "the command line");
    return -1;
  }
  list.order = static_cast<int*>(malloc(list.count * sizeof(int)));
  if (!list.order) {
    snprintf(error, errorSize, "out of memory for the playlist");
    return -1;
  }
  for (int i = 0; i < list.count; i++) list.order[i] = i;
  return 0;
}

int playlistCount() { return list.count; }

const char* playlistEntry(int i) {
  return i >= 0 && i < list.count ? list.paths[list.order[i]] : nullptr;
}

void shufflePlaylist(uint32_t seed) {
  uint32_t state = seed | 1u;
  for (int i = list.count - 1; i > 0; i--) {
    state ^= state << 13;  // xorshift32
    state ^= state >> 17;
    state ^= state << 5;
    int j = static_cast<int>(state % static_cast<uint32_t>(i + 1));
    int t = list.order[i];
    list.order[i] = list.order[j];
    list.order[j] = t;
  }
}

int playlistStep(int current, int step, bool repeat) {
  if (list.count == 0) return -1;
  int next = current + step;
  if (next >= 0 && next < list.count) return next;
  if (!repeat) return -1;
  return ((next % list.count) + list.count) % list.count;
}

}  // namespace gloam
