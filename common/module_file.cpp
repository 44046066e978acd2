// Opening the module's shared library: a non-blocking open and fstat first,
// then dlopen of the same path.
#include "common/module_file.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/files.h"

namespace gloam {

constexpr size_t kModuleNameSize = 4096;  // the longest path the system opens

// Why a path that is not a regular file cannot be loaded, or null when the
// errno says more.
static const char* notModuleReason(FileType type) {
  switch (type) {
    case FileType::Folder: return "it is a directory, not a module file";
    case FileType::Pipe: return "it is a pipe, not a module file; give the module's file";
    case FileType::Device: return "it is a device, not a module file";
    case FileType::Socket: return "it is a socket, not a module file";
    case FileType::Other: return "it is not a regular file";
    default: return nullptr;
  }
}

// path as a file name for dlopen: a bare name gets "./", since dlopen
// would search the system's folders for it. 0, or -1 when it does not fit.
static int moduleFileName(const char* path, char* out, size_t size) {
  int n = snprintf(out, size, "%s%s", strchr(path, '/') ? "" : "./", path);
  return n >= 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

int checkModuleFile(const char* path, char* error, size_t errorSize) {
  char file[kModuleNameSize];
  if (moduleFileName(path, file, sizeof file) != 0) {
    snprintf(error, errorSize, "cannot load the module %.60s...: name too long", path);
    return -1;
  }
  FileType type = FileType::Unknown;
  if (checkRegularFile(file, &type) != 0) {
    const char* why = notModuleReason(type);
    snprintf(error, errorSize, "cannot load the module %s: %s", path, why ? why : strerror(errno));
    return -1;
  }
  return 0;
}

void* openModuleFile(const char* path, char* error, size_t errorSize) {
  char file[kModuleNameSize];
  if (checkModuleFile(path, error, errorSize) != 0 ||
      moduleFileName(path, file, sizeof file) != 0)
    return nullptr;
  // The module keeps process-wide state and releases none of it, so once
  // loaded it stays: a later load in the process finds the same module, its
  // state still reachable, rather than a fresh copy beside a lost one.
  void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = dlerror();
    snprintf(error, errorSize, "cannot load the module %s: %s", path, why ? why : "unknown error");
    return nullptr;
  }
  return handle;
}

}  // namespace gloam
