// Helpers the layer schedules share: jittered phase lengths from settings in
// tenths of a second.
#pragma once

#include <cstdint>

namespace gloam {

// T x 100 x (50 + (r mod 100)) / d milliseconds, r one draw of the generator:
// 50% to 149% of the setting with d = 100.
int32_t jitteredDuration(int32_t tenths, int32_t divisor);

}  // namespace gloam
