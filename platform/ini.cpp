// The INI reader and writer behind the settings file. The whole file is read
// into memory and scanned by length, so binary bytes and very long lines are
// only text; a write goes to a temporary file beside the target, renamed over.
#include "platform/ini.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gloam {

constexpr char kTempSuffix[] = ".XXXXXX";  // mkostemp's pattern, appended to the target's name

struct IniText {
  char* bytes;  // malloc'd, not terminated; null when the file is empty
  size_t length;
};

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

// Reads a regular file whole (at most kMaxIniFile bytes): 0, or -1 with errno
// set when it cannot be opened or read. *cut tells whether the file was longer.
static int loadFile(const char* path, IniText* text, bool* cut) {
  text->bytes = nullptr;
  text->length = 0;
  *cut = false;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return -1;
  }
  size_t size = static_cast<size_t>(st.st_size);
  if (size > kMaxIniFile) {
    size = kMaxIniFile;
    *cut = true;
  }
  if (size > 0) {
    text->bytes = static_cast<char*>(malloc(size));
    if (!text->bytes) {
      close(fd);
      errno = ENOMEM;
      return -1;
    }
  }
  while (text->length < size) {
    ssize_t n = read(fd, text->bytes + text->length, size - text->length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      free(text->bytes);
      text->bytes = nullptr;
      close(fd);
      errno = saved;
      return -1;
    }
    if (n == 0) break;  // the file shrank while being read
    text->length += static_cast<size_t>(n);
  }
  close(fd);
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

int readIniString(const char* path, const char* section, const char* key, const char* fallback,
                  char* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return -1;
  const char* found = fallback ? fallback : "";
  size_t n = strlen(found);
  int result = -1;
  IniText text = {nullptr, 0};
  bool cut;
  if (path && section && key && loadFile(path, &text, &cut) == 0) {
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
  free(text.bytes);
  return result;
}

// Writes all of length bytes: 0, or -1.
static int writeAll(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

// True when text can stand in a line without changing how the file reads.
static bool fitsOnLine(const char* text) { return !strpbrk(text, "\r\n"); }

// Writes the new file contents to fd: the old text with the key's line
// changed or added.
static int writeContents(int fd, const IniText& text, const IniMatch& m, const char* section,
                         const char* key, const char* value) {
  const char* bytes = text.bytes ? text.bytes : "";
  size_t length = text.length;
  size_t cut = length;  // where the old text is split for the new part
  if (m.keyFound) {
    return writeAll(fd, bytes, m.valueBegin) || writeAll(fd, value, strlen(value)) ||
                   writeAll(fd, bytes + m.valueEnd, length - m.valueEnd)
               ? -1
               : 0;
  }
  if (m.sectionFound) cut = m.sectionEnd;
  bool needNewline = cut > 0 && bytes[cut - 1] != '\n';
  if (writeAll(fd, bytes, cut) != 0) return -1;
  if (needNewline && writeAll(fd, "\n", 1) != 0) return -1;
  if (!m.sectionFound && (writeAll(fd, "[", 1) || writeAll(fd, section, strlen(section)) ||
                          writeAll(fd, "]\n", 2)))
    return -1;
  if (writeAll(fd, key, strlen(key)) || writeAll(fd, "=", 1) || writeAll(fd, value, strlen(value)) ||
      writeAll(fd, "\n", 1))
    return -1;
  return writeAll(fd, bytes + cut, length - cut);
}

// Writes contents to a temporary file beside target and renames it over,
// keeping the target's permission bits: 0, or -1 with the target untouched.
static int replaceFile(const char* target, const IniText& text, const IniMatch& m,
                       const char* section, const char* key, const char* value) {
  char temp[PATH_MAX + sizeof kTempSuffix];
  size_t n = strlen(target);
  if (n >= PATH_MAX) return -1;
  memcpy(temp, target, n);
  memcpy(temp + n, kTempSuffix, sizeof kTempSuffix);
  int fd = mkostemp(temp, O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (stat(target, &st) == 0 && fchmod(fd, st.st_mode & 07777) != 0) {
    // The new file keeps the private mode it was made with.
  }
  int result = writeContents(fd, text, m, section, key, value);
  if (result == 0 && fsync(fd) != 0) result = -1;
  if (close(fd) != 0) result = -1;
  if (result == 0 && rename(temp, target) != 0) result = -1;
  if (result != 0) unlink(temp);
  return result;
}

int writeIniString(const char* path, const char* section, const char* key, const char* value) {
  if (!path || !section || !key || !value) return -1;
  if (!fitsOnLine(section) || !fitsOnLine(key) || !fitsOnLine(value) || strchr(section, ']') ||
      strchr(key, '=') || key[0] == '\0' || key[0] == '[' || key[0] == ';')
    return -1;
  // A settings file reached through a link is rewritten where it really lives.
  char resolved[PATH_MAX];
  const char* target = realpath(path, resolved) ? resolved : path;
  IniText text;
  bool cut;
  if (loadFile(target, &text, &cut) != 0) {
    if (errno != ENOENT) return -1;  // never replace a file that could not be read
    text = IniText{nullptr, 0};
  } else if (cut) {
    free(text.bytes);
    return -1;  // rewriting would lose the part never read
  }
  IniMatch m;
  locateKey(text.bytes, text.length, section, key, &m);
  int result = replaceFile(target, text, m, section, key, value);
  free(text.bytes);
  return result;
}

}  // namespace gloam
