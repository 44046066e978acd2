// Wildcard file search and the working directory: names in a directory that
// match a pattern's name part with * and ?, returned sorted by name so every
// run lists them in the same order.
#pragma once

#include <cstddef>

namespace gloam {

// Called for each entry found; the name is the entry's bare name.
using FileVisitor = void (*)(const char* name, void* context);

// Visits every entry of the pattern's directory (the part up to its last
// "/", or the working directory) whose name matches the rest; the result is
// the number of entries visited, 0 when nothing matched or the directory
// cannot be read.
int findFiles(const char* pattern, FileVisitor visit, void* context);

// 1 when path names a directory, 0 when it names something else, -1 when its
// attributes cannot be read.
int isDirectory(const char* path);

// The size in bytes of what path names: 0 with *size set, -1 when its
// attributes cannot be read.
int fileSize(const char* path, size_t* size);

// 0 when the working directory is now path, -1 otherwise.
int changeDirectory(const char* path);

// Remembers the working directory: a handle of 0 or more, or -1.
int saveDirectory();
// Returns to a remembered directory and forgets it: 0, or -1.
int restoreDirectory(int handle);

}  // namespace gloam
