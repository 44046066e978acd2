// The process-wide generator: the classic linear congruential rule, whose
// 15-bit output and sequence are fixed, unlike the C library's rand().
#include "script/random.h"

namespace gloam {

static uint32_t randomState = 1;

void seedRandom(uint32_t seed) { randomState = seed; }

void resetRandom() { randomState = 1; }

int drawRandom() {
  randomState = randomState * 214013u + 2531011u;
  return static_cast<int>((randomState >> 16) & 0x7FFF);
}

}  // namespace gloam
