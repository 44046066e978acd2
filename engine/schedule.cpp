// Jittered hold and fade lengths, one random draw each.
#include "engine/schedule.h"

#include "script/random.h"

namespace gloam {

int32_t jitteredDuration(int32_t tenths, int32_t divisor) {
  int32_t r = drawRandom();
  if (divisor == 0) return 0;
  int64_t ms = static_cast<int64_t>(tenths) * 100 * (50 + (r % 100)) / divisor;
  return static_cast<int32_t>(ms);
}

}  // namespace gloam
