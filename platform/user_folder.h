// The user's own folder for what Gloam keeps between its processes: the
// control block and the settings saves' lock files. It is closed to every
// other user, so nobody else can make, replace or hold a name in it.
#pragma once

#include <cstddef>

namespace gloam {

// Puts the path of the user's private folder into path (size bytes):
// $XDG_RUNTIME_DIR when that is a folder of the user's own closed to
// everyone else; when the variable is not set, /run/user/UID if it is such
// a folder; else the folder "gloam" in $XDG_CACHE_HOME (or in ~/.cache),
// made with mode 0700 when missing. 0, or -1 when the user has neither; *why
// (when given) then says what was wrong.
int userFolderPath(char* path, size_t size, const char** why = nullptr);

// Opens the folder at path for openat, unless the last step is a link or
// the folder is not the user's own and closed to others: the descriptor, or
// -1 with *why (when given) saying what was wrong. The checks are made on
// the opened descriptor, so the folder cannot be swapped after them.
int openPrivateFolder(const char* path, const char** why = nullptr);

}  // namespace gloam
