// Tests of the large blocks the maps and pictures live in: zeroed as the
// warp's guard bytes and the first map need, huge-page aligned above the
// small sizes, and each size usable to its last byte.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "platform/large_block.h"

namespace gloam {
namespace {

TEST(LargeBlockTest, BlocksAreZeroedWritableAndAlignedAboveAHugePage) {
  const size_t kHugePage = size_t{2} << 20;
  const size_t sizes[] = {0, 1, 4097, kHugePage - 1, kHugePage, 3 * kHugePage + 12345};
  for (size_t bytes : sizes) {
    SCOPED_TRACE(bytes);
    uint8_t* block = static_cast<uint8_t*>(allocateLargeBlock(bytes));
    ASSERT_NE(block, nullptr);
    if (bytes >= kHugePage) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kHugePage, 0u);
    }
    size_t nonZero = 0;
    for (size_t i = 0; i < bytes; i++) nonZero += block[i] != 0;
    EXPECT_EQ(nonZero, 0u);
    if (bytes > 0) block[0] = block[bytes - 1] = 0xAB;
    releaseLargeBlock(block);
  }
  releaseLargeBlock(nullptr);
}

}  // namespace
}  // namespace gloam
