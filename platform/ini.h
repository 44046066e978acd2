// INI files of sections and "key=value" lines, read and written by the
// private-profile rules the settings file needs: names compare without regard
// to case, blanks around names and values are trimmed, and a write changes
// one value in place and keeps every other line as it was.
#pragma once

#include <cstddef>

namespace gloam {

constexpr size_t kMaxIniFile = 4u << 20;  // larger files are read only this far and never rewritten

// Copies the trimmed value of key in section into buffer (capacity bytes,
// cut to fit and always terminated): 0 when the key was found, -1 when the
// file, the section or the key is missing and fallback was copied instead.
int readIniString(const char* path, const char* section, const char* key, const char* fallback,
                  char* buffer, size_t capacity);

// Sets key in section to value, replacing the value of the first matching
// key where it stands, or adding the key (and the section) when missing.
// The file is written beside itself and renamed over, so it is never left
// half-written: 0, or -1 when nothing was changed.
int writeIniString(const char* path, const char* section, const char* key, const char* value);

}  // namespace gloam
