// A render's folder of PNG frames, compressed on worker threads while the
// render goes on with the next frame. The k-th frame handed over goes to
// writer k mod N, and each takes its name only after every frame before it
// has: the folder
// always holds frames 0 to k and nothing past a gap, and the files are the
// same bytes for every number of writers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gloam {

// Sets up count writers (1 to kMaxFrameWriters; 1 writes on the calling
// thread) for frames of width x height: 0, or -1 when out of memory or
// threads.
[[nodiscard]] int startFrameWriters(int count, int width, int height);
// Hands the next frame, to be written at path, to its writer, waiting while
// that writer is busy with its last one; the pixels are copied. 0, or -1
// when a write has failed (its path in failedPath).
[[nodiscard]] int queueFrameWrite(const char* path, const uint32_t* pixels, char* failedPath,
                                  size_t failedSize);
// Waits for every frame handed over and stops the writers: 0, or -1 when a
// write failed (its path in failedPath).
[[nodiscard]] int finishFrameWriters(char* failedPath, size_t failedSize);
// The writers a render gets when the command line does not say.
int automaticFrameWriters();

}  // namespace gloam
