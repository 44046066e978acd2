// Where the hosts (the player, the plug-ins, gloam-ctl) find their
// parts: the module, the script library and the settings file, for a build
// tree and for an installed program; and paths from the command line made
// absolute before the player changes directory or a name is posted.
#pragma once

#include <cstddef>

namespace gloam {

constexpr int kHostPathSize = 4096;

// The running program's own folder: 0, or -1.
[[nodiscard]] int programFolder(char* out, size_t size);
// The default module: <folder>/../lib/gloam.so in a build tree, else the
// installed libdir/gloam/gloam.so. 0, or -1 when neither exists.
[[nodiscard]] int defaultModulePath(const char* folder, char* out, size_t size);
// The default script library: the source tree's library/ for a build tree,
// else the installed share folder. 0, or -1 when neither exists.
[[nodiscard]] int defaultLibraryPath(const char* folder, char* out, size_t size);
// The same two for the GStreamer and OBS plug-ins, from the plug-in's own folder:
// <folder>/../gloam.so and the source tree's library/ in a build tree, else
// <folder>/../gloam/gloam.so (the plug-in folder sits in libdir) or the
// installed module, and <folder>/../../share/gloam/library or the installed
// share folder. 0, or -1 when none exists.
[[nodiscard]] int pluginModulePath(const char* folder, char* out, size_t size);
[[nodiscard]] int pluginLibraryPath(const char* folder, char* out, size_t size);
// $XDG_CONFIG_HOME/gloam/gloam.ini, or ~/.config/gloam/gloam.ini when it is
// unset or empty, creating the folders: 0, or -1 with neither variable set
// or a folder that cannot be made.
[[nodiscard]] int defaultSettingsPath(char* out, size_t size);
// path made absolute against the working directory, whether or not it
// exists yet: 0, or -1 when it does not fit.
[[nodiscard]] int absolutePath(const char* path, char* out, size_t size);
// The absolute path of file with its folder's links resolved, whether or not
// the file itself exists yet: 0, or -1 with errno set, EISDIR when file
// names a folder (ends in "/"), ENAMETOOLONG when it does not fit, and as by
// realpath when the folder cannot be reached.
[[nodiscard]] int resolvedFilePath(const char* file, char* out, size_t size);

}  // namespace gloam
