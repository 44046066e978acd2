// Blocks of memory for the frame's large buffers (the move maps, the
// pictures): zeroed, aligned to a huge page, and marked for the kernel to
// back with huge pages where it can. The warp streams through several of
// them at once, and on small pages each stream would miss the address
// cache every few kilobytes.
#pragma once

#include <cstddef>

namespace gloam {

// A zeroed block of bytes bytes, or null when there is no room. Blocks below
// a huge page come from the plain heap.
void* allocateLargeBlock(size_t bytes);
// Releases a block allocateLargeBlock gave (null is ignored).
void releaseLargeBlock(void* block);

}  // namespace gloam
