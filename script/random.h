// The one process-wide random sequence: whole numbers 0 to 32767, the same on
// every platform. Script RND, the picks, the schedules, the particle starts
// and the decay table all draw from it.
#pragma once

#include <cstdint>

namespace gloam {

constexpr int kRandomMax = 32767;

void seedRandom(uint32_t seed);
// The next number of the sequence, 0 to 32767.
int drawRandom();
// The sequence back to its start before any seed, as at load (tests).
void resetRandom();

}  // namespace gloam
