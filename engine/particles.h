// The particle layer: up to three particle systems start by chance, fade in,
// hold, fade out and draw one mark per particle.
#pragma once

#include <cstdint>

#include "engine/layer_slot.h"
#include "engine/sound.h"
#include "script/script.h"

namespace gloam {

constexpr int kParticleSlots = 3;  // systems that run at once, each in a LayerSlot of its own

// What the particle layer binds in a particle script.
struct ParticleBindings {
  Script* script;  // the script bound, or null
  double* x;
  double* y;
  double* xEnd;
  double* yEnd;
  double* fade;
  double* size;
  double* style;
  double* time;
  double* particle;
  int32_t useAspect;
  int32_t relativeTime;
  int32_t count;
  int32_t blend;  // BlendType
  TimeOrigin origin;
  CallNode* newFrameBlock;
  CallNode* particleBlock;
  SoundBinding sound;
};

// Runs the script's "init" and binds it into p.
void bindParticleScript(ParticleBindings* p, Script* script);
// Draws one frame of the bound script; f: the system's fade factor, 0 full
// intensity to 1 invisible.
void drawParticleScript(ParticleBindings* p, int32_t width, int32_t height, double f);
// The particle step of a frame.
void runParticleStep();
// System i's slot: its script, and its phase (Idle while it is free), or
// null for no such system.
const LayerSlot* particleSlot(int i);
int particleActiveCount();
void resetParticles();

}  // namespace gloam
