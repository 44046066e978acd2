// Reading the files the programs are handed (scripts, settings, sound files,
// the module) without letting one hang or exhaust them: opened without
// blocking, refused unless regular, and read whole up to a bound.
#pragma once

#include <cstddef>

namespace gloam {

// What a path turned out to be when it was opened.
enum class FileType { Unknown, Regular, Folder, Pipe, Device, Socket, Other };

// Opens path for reading without waiting on a FIFO or a device, and keeps it
// only when it is a regular file: the descriptor (blocking again), or -1
// with errno set, EISDIR for a directory and EINVAL for any other
// non-regular file. *type, when given, says what the path was (Unknown when
// it could not be opened at all).
[[nodiscard]] int openRegularFile(const char* path, FileType* type = nullptr);

// Reads the regular file at path whole into a malloc'd buffer (*bytes, null
// when empty; the caller frees it): 0, or -1 with errno set as by
// openRegularFile, and EFBIG when it holds more than limit bytes.
[[nodiscard]] int readRegularFile(const char* path, size_t limit, char** bytes, size_t* length);

// 0 when path is a regular file that can be opened for reading, else -1 with
// errno set as by openRegularFile; nothing is left open.
[[nodiscard]] int checkRegularFile(const char* path, FileType* type = nullptr);

// A short reason for the errno of a refused file, for messages.
const char* fileProblem(int error);

// Writes all size bytes to fd, going on after interrupted and short writes:
// 0, or -1.
[[nodiscard]] int writeWhole(int fd, const void* data, size_t size);

}  // namespace gloam
