// Opening the visualisation module's shared library for a host: the file is
// seen to be a regular file before dlopen reads it, so a pipe or a device
// given as the module cannot hold the host up for ever.
#pragma once

#include <cstddef>

namespace gloam {

// 0 when path is a regular file that may be handed to dlopen, else -1 with
// a one-line reason in error, "cannot load the module PATH: WHY".
[[nodiscard]] int checkModuleFile(const char* path, char* error, size_t errorSize);

// dlopens the module file at path (a bare name is taken in the working
// folder, as for any file named on a command line), resolving every symbol
// now and keeping it loaded for the process's life, after checkModuleFile:
// the handle, or null with a one-line reason in error.
[[nodiscard]] void* openModuleFile(const char* path, char* error, size_t errorSize);

}  // namespace gloam
