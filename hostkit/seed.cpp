// A render's seed drawn from its song: FNV-1a over its first seconds as
// 16-bit samples, then its tags.
#include "hostkit/seed.h"

#include <cmath>

namespace gloam {

constexpr uint32_t kFnvOffset = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;

static void addByte(SeedHash* hash, uint8_t byte) {
  hash->state = (hash->state ^ byte) * kFnvPrime;
}

void beginSeed(SeedHash* hash) { hash->state = kFnvOffset; }

void addSeedSamples(SeedHash* hash, const float* samples, size_t count) {
  for (size_t i = 0; i < count; i++) {
    float x = samples[i];
    long v = std::isfinite(x) ? lrintf(x * 32767.0f) : 0;
    if (v > 32767) v = 32767;
    if (v < -32768) v = -32768;
    uint16_t sample = static_cast<uint16_t>(static_cast<int16_t>(v));
    addByte(hash, static_cast<uint8_t>(sample));
    addByte(hash, static_cast<uint8_t>(sample >> 8));
  }
}

void addSeedText(SeedHash* hash, const char* text) {
  for (const char* p = text ? text : ""; *p; p++) addByte(hash, static_cast<uint8_t>(*p));
  addByte(hash, 0);
}

uint32_t seedOf(const SeedHash* hash) { return hash->state; }

}  // namespace gloam
