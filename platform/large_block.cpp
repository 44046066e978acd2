// Large blocks on the C heap, aligned to 2 MB and advised for huge pages.
// The advice is a hint: where the kernel has huge pages off, or none free,
// the block is the same memory on small pages.
#include "platform/large_block.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace gloam {

constexpr size_t kHugePage = size_t{2} << 20;

void* allocateLargeBlock(size_t bytes) {
  if (bytes < kHugePage) return std::calloc(bytes > 0 ? bytes : 1, 1);
  void* block = nullptr;
  if (posix_memalign(&block, kHugePage, bytes) != 0) return nullptr;
  // The advice goes before the first touch, so the zeroing faults the
  // block in as huge pages.
  madvise(block, bytes, MADV_HUGEPAGE);
  std::memset(block, 0, bytes);
  return block;
}

void releaseLargeBlock(void* block) { std::free(block); }

}  // namespace gloam
