// Where the hosts find their parts: the module, the script library and the
// settings file, for a build tree and for an installed program; and paths
// from the command line made absolute.
#include "common/paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gloam {

static int exists(const char* path) {
  struct stat info;
  return stat(path, &info) == 0;
}

static int isFolder(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Writes the formatted path and checks that it fits: 0 or -1.
static int formatPath(char* out, size_t size, const char* first, const char* second,
                      const char* third) {
  int n = snprintf(out, size, "%s%s%s", first, second, third);
  return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

int programFolder(char* out, size_t size) {
  ssize_t n = readlink("/proc/self/exe", out, size - 1);
  if (n <= 0) return -1;
  out[n] = '\0';
  char* slash = strrchr(out, '/');
  if (!slash) return -1;
  *slash = '\0';
  return 0;
}

// The installed module and script library, whatever the program's folder.
static int installedModule(char* out, size_t size) {
  return formatPath(out, size, GLOAM_COMMON_FULL_LIBDIR, "/gloam/gloam.so", "") == 0 && exists(out)
             ? 0
             : -1;
}

static int installedLibrary(char* out, size_t size) {
  return formatPath(out, size, GLOAM_COMMON_FULL_DATADIR, "/gloam/library", "") == 0 &&
                 isFolder(out)
             ? 0
             : -1;
}

// 1 when the program runs from a build tree: the module lies beside it.
static int inBuildTree(const char* folder) {
  char module[kHostPathSize];
  return formatPath(module, sizeof module, folder, "/../lib/gloam.so", "") == 0 && exists(module);
}

int defaultModulePath(const char* folder, char* out, size_t size) {
  if (inBuildTree(folder)) return formatPath(out, size, folder, "/../lib/gloam.so", "");
  if (formatPath(out, size, folder, "/../" GLOAM_COMMON_INSTALL_LIBDIR, "/gloam/gloam.so") == 0 &&
      exists(out))
    return 0;
  return installedModule(out, size);
}

int defaultLibraryPath(const char* folder, char* out, size_t size) {
  if (inBuildTree(folder) && isFolder(GLOAM_COMMON_SOURCE_LIBRARY))
    return formatPath(out, size, GLOAM_COMMON_SOURCE_LIBRARY, "", "");
  if (formatPath(out, size, folder, "/../" GLOAM_COMMON_INSTALL_DATADIR, "/gloam/library") == 0 &&
      isFolder(out))
    return 0;
  return installedLibrary(out, size);
}

// 1 when the plug-in lies in a build tree: the module is one folder up.
static int pluginInBuildTree(const char* folder) {
  char module[kHostPathSize];
  return formatPath(module, sizeof module, folder, "/../gloam.so", "") == 0 && exists(module);
}

int pluginModulePath(const char* folder, char* out, size_t size) {
  if (pluginInBuildTree(folder)) return formatPath(out, size, folder, "/../gloam.so", "");
  if (formatPath(out, size, folder, "/../gloam/gloam.so", "") == 0 && exists(out)) return 0;
  return installedModule(out, size);
}

int pluginLibraryPath(const char* folder, char* out, size_t size) {
  if (pluginInBuildTree(folder) && isFolder(GLOAM_COMMON_SOURCE_LIBRARY))
    return formatPath(out, size, GLOAM_COMMON_SOURCE_LIBRARY, "", "");
  // An install moved elsewhere, with the plug-in in <prefix>/lib/gstreamer-1.0.
  if (formatPath(out, size, folder, "/../../" GLOAM_COMMON_INSTALL_DATADIR, "/gloam/library") == 0 &&
      isFolder(out))
    return 0;
  return installedLibrary(out, size);
}

// Makes the folder and every missing folder above it: 0, or -1.
static int makeFolder(const char* path) {
  char partial[kHostPathSize];
  if (formatPath(partial, sizeof partial, path, "", "") != 0) return -1;
  for (char* p = partial + 1; *p; p++) {
    if (*p != '/') continue;
    *p = '\0';
    if (mkdir(partial, 0755) != 0 && errno != EEXIST) return -1;
    *p = '/';
  }
  if (mkdir(partial, 0755) != 0 && errno != EEXIST) return -1;
  return isFolder(partial) ? 0 : -1;
}

int defaultSettingsPath(char* out, size_t size) {
  char folder[kHostPathSize];
  const char* config = getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') {
    if (formatPath(folder, sizeof folder, config, "", "") != 0) return -1;
  } else {
    // A relative XDG_CONFIG_HOME is invalid and is ignored, as for unset.
    const char* home = getenv("HOME");
    if (!home || !*home || formatPath(folder, sizeof folder, home, "/.config", "") != 0) return -1;
  }
  if (makeFolder(folder) != 0) return -1;
  if (formatPath(out, size, folder, "/gloam", "") != 0 || makeFolder(out) != 0) return -1;
  return formatPath(out, size, folder, "/gloam/gloam.ini", "");
}

int absolutePath(const char* path, char* out, size_t size) {
  if (path[0] == '/') return formatPath(out, size, path, "", "");
  char here[kHostPathSize];
  if (!getcwd(here, sizeof here)) return -1;
  return formatPath(out, size, here, "/", path);
}

int resolvedFilePath(const char* file, char* out, size_t size) {
  const char* slash = strrchr(file, '/');
  const char* base = slash ? slash + 1 : file;
  if (*base == '\0') {
    errno = EISDIR;
    return -1;
  }
  char folder[PATH_MAX];
  if (slash) {
    size_t n = slash == file ? 1 : static_cast<size_t>(slash - file);
    snprintf(folder, sizeof folder, "%.*s", static_cast<int>(n), file);
  } else {
    snprintf(folder, sizeof folder, ".");
  }
  char real[PATH_MAX];
  if (!realpath(folder, real)) return -1;
  if (formatPath(out, size, strcmp(real, "/") == 0 ? "" : real, "/", base) != 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

}  // namespace gloam
