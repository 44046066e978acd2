// INI files of sections and "key=value" lines, read and written by the
// private-profile rules the settings file needs: names compare without regard
// to case, blanks around names and values are trimmed, and a write changes
// one value in place and keeps every other line as it was.
#pragma once

#include <cstddef>

namespace gloam {

constexpr size_t kMaxIniFile = 4u << 20;  // larger files are read only this far and never rewritten

// A file's text as read once, to look up any number of keys in.
struct IniText {
  char* bytes;  // malloc'd, not terminated; null when the file is empty
  size_t length;
};

// One key and its new value for writeIniStrings.
struct IniEntry {
  const char* key;
  const char* value;
};

// Reads the file at path (at most kMaxIniFile bytes): 0, or -1 when it is
// missing, not a regular file or unreadable, and the text is empty. A FIFO
// or a device is never waited on.
int loadIniText(const char* path, IniText* text);
void releaseIniText(IniText* text);
// Copies the trimmed value of key in section of the text into buffer
// (capacity bytes, cut to fit and always terminated): 0 when the key was
// found, -1 when the section or the key is missing and fallback was copied.
int iniTextValue(const IniText& text, const char* section, const char* key, const char* fallback,
                 char* buffer, size_t capacity);

// As iniTextValue, reading the file at path for the one key.
int readIniString(const char* path, const char* section, const char* key, const char* fallback,
                  char* buffer, size_t capacity);

// Sets each key of entries in section, replacing the value of the first
// matching key where it stands, or adding the key (and the section) when
// missing, in one write. The user's saves of one file are serialised by a
// lock file in the user's private folder (never a lock on the file itself,
// which another user who can read it could hold for ever), and the file is
// read afresh under the lock, so a concurrent save loses nothing. A save
// waits at most two seconds for the lock, then goes on without it. The new
// text is written beside the file and renamed over, so it is never left
// half-written, and what interrupted saves left beside it is removed. A file
// without write permission, or one that is not a regular file, is left
// alone. 0, or -1 when nothing was changed.
int writeIniStrings(const char* path, const char* section, const IniEntry* entries, int count);
// The lock file that serialises the user's saves of the file at path, there
// only while a save holds it: its path into file (size bytes), 0, or -1
// when the user has no private folder. For a test that must stand in for a
// save that never ends.
int iniSaveLockFile(const char* path, char* file, size_t size);
// writeIniStrings with one entry.
int writeIniString(const char* path, const char* section, const char* key, const char* value);

}  // namespace gloam
