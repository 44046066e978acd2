// A render's seed drawn from its song, so that the same song gives the same
// pictures and different songs open with different looks: a 32-bit FNV-1a
// hash of the first kSeedSeconds of the sound, as 16-bit samples (what a
// 16-bit decode gives, so the last bits of a float decoder do not count),
// followed by the title and the artist.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gloam {

constexpr int kSeedSeconds = 10;

struct SeedHash {
  uint32_t state;
};

void beginSeed(SeedHash* hash);
// Adds count samples (any channel layout, full scale at 1).
void addSeedSamples(SeedHash* hash, const float* samples, size_t count);
// Adds a text with its terminating zero, so "ab" + "c" differs from "a" + "bc".
void addSeedText(SeedHash* hash, const char* text);
uint32_t seedOf(const SeedHash* hash);

}  // namespace gloam
