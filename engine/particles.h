// The particle layer: up to three particle systems start by chance, fade in,
// hold, fade out and draw one mark per particle.
#pragma once

#include <cstdint>

#include "engine/layer_slot.h"
#include "script/script.h"

namespace gloam {

constexpr int kParticleSlots = 3;

struct ParticleSlot {
  int32_t state;    // 0 free, 1 fading in, 2 holding, 3 fading out
  LayerSlot layer;  // the system's script and its phase; meaningful while not free
};

void bindParticleScript(Script* script);
// f: the system's fade factor, 0 full intensity to 1 invisible.
void drawParticleScript(Script* script, int32_t width, int32_t height, double f);
// The particle step of a frame.
void runParticleStep();
const ParticleSlot* particleSlot(int i);
int particleActiveCount();
void resetParticles();

}  // namespace gloam
