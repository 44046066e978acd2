// A script file's kind by its extension, from the kinds' rows in the public
// header.
#include "common/script_kind.h"

#include <cstring>

#include "gloam/module.h"

namespace gloam {

// True when a and b are equal ignoring the case of ASCII letters.
static bool sameIgnoringCase(const char* a, const char* b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (; *a && *b; a++, b++)
    if (lower(*a) != lower(*b)) return false;
  return *a == *b;
}

int scriptKindOfPath(const char* path) {
  const char* slash = strrchr(path, '/');
  const char* dot = strrchr(slash ? slash + 1 : path, '.');
  if (!dot) return -1;
  for (int kind = 0; kind < GLOAM_KIND_COUNT; kind++)
    if (sameIgnoringCase(dot, kGloamKinds[kind].extension)) return kind;
  return -1;
}

}  // namespace gloam
