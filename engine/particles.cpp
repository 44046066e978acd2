// The particle layer: up to three particle systems, started by chance at most
// once a second, fade in, hold and fade out; each frame every running system
// runs its script once a particle and draws one mark for each.
#include "engine/particles.h"

#include <cstring>

#include "engine/draw.h"
#include "engine/frame.h"
#include "engine/library.h"
#include "engine/settings.h"
#include "engine/sound.h"
#include "platform/clock.h"
#include "script/eval.h"
#include "script/random.h"
#include "script/exchange.h"

namespace gloam {

constexpr int32_t kMaxParticles = 255;   // particles of one system a frame
constexpr uint32_t kTryInterval = 1000;  // ms between random start attempts

struct ParticleState {
  LayerSlot slots[kParticleSlots];  // one system each: Idle, FadingIn, Holding, FadingOut
  ParticleBindings bindings[kParticleSlots];  // slot i's script is bound in record i
  int32_t active;   // slots not free
  int32_t lastTry;  // tick of the last start attempt
};

static void bindRecord(Script* script, int32_t record);

static const LayerOps kParticleOps = {bindRecord, ParticleHold, ParticleFade, kMayhemHold};

// All slots free at load, none tried yet.
static ParticleState initialState() {
  ParticleState s;
  memset(&s, 0, sizeof s);
  for (int i = 0; i < kParticleSlots; ++i) {
    s.slots[i] = newSlot(Particle, &kParticleOps);
    s.slots[i].current.record = i;
  }
  return s;
}

static ParticleState state = initialState();

static void bindRecord(Script* script, int32_t record) {
  bindParticleScript(&state.bindings[record], script);
}

void bindParticleScript(ParticleBindings* binding, Script* script) {
  *binding = ParticleBindings{};
  if (!script) return;
  ParticleBindings& p = *binding;
  p.script = script;
  runScriptInit(script);
  int32_t count = toInteger(getVariable(script, exchangeName(Exchange::ParticleCount)));
  if (count <= 0) count = 1;
  if (count > kMaxParticles) count = kMaxParticles;
  p.count = count;
  p.particle = findVariable(script, exchangeName(Exchange::ParticleNumber));
  p.x = findVariable(script, exchangeName(Exchange::ParticleX));
  p.y = findVariable(script, exchangeName(Exchange::ParticleY));
  p.xEnd = findVariable(script, exchangeName(Exchange::ParticleXEnd));
  p.yEnd = findVariable(script, exchangeName(Exchange::ParticleYEnd));
  p.fade = findVariable(script, exchangeName(Exchange::ParticleFade));
  p.size = findVariable(script, exchangeName(Exchange::ParticleSize));
  p.style = findVariable(script, exchangeName(Exchange::ParticleStyle));
  p.time = findVariable(script, exchangeName(Exchange::Time));
  bindSoundVariables(script, &p.sound);
  p.useAspect = flagOf(getVariable(script, exchangeName(Exchange::UseAspect)));
  p.relativeTime = flagOf(getVariable(script, exchangeName(Exchange::RelativeTime)));
  clearTimeOrigin(&p.origin);
  p.blend = blendTypeFromValue(getVariable(script, exchangeName(Exchange::UseBlendType)));
  p.newFrameBlock = findBlock(script, exchangeName(Exchange::NewFrameBlock));
  p.particleBlock = findBlock(script, exchangeName(Exchange::ParticleBlock));
}

void drawParticleScript(ParticleBindings* binding, int32_t width, int32_t height, double f) {
  if (!binding || !binding->script) return;
  ParticleBindings& p = *binding;
  Script* script = p.script;
  if (!p.particleBlock) return;
  refreshSoundVariables(&p.sound);
  *p.time = scriptSeconds(&p.origin, p.relativeTime, tickNow());
  if (p.newFrameBlock) evalCall(script, p.newFrameBlock);
  const ScriptScale scale = scriptScale(width, height, p.useAspect);
  const double centreX = scale.centreX, centreY = scale.centreY;
  const double halfW = scale.halfW, halfH = scale.halfH;
  for (int32_t i = 0; i < p.count; ++i) {
    *p.particle = i;
    refreshMusicVariables(&p.sound);
    evalCall(script, p.particleBlock);
    int32_t base = clampIntensity(toInteger((1.0 - *p.fade) * 255.0));
    int32_t v = clampIntensity(toInteger((1.0 - f) * base));
    int32_t x0 = toInteger(halfW * *p.x + centreX);
    int32_t y0 = toInteger(halfH * *p.y + centreY);
    int32_t x1 = toInteger(halfW * *p.xEnd + centreX);
    int32_t y1 = toInteger(halfH * *p.yEnd + centreY);
    int32_t sizeX = toInteger(halfW * *p.size * 256.0);
    int32_t sizeY = toInteger(halfH * *p.size * 256.0);
    drawParticleMark(x0, y0, x1, y1, sizeX, sizeY, v, toInteger(*p.style), p.blend);
  }
}

// Frees slot i, releasing its script when the layer owns it.
static void freeSlot(int i) {
  LayerSlot& s = state.slots[i];
  releaseSlotScript(&s, &s.current);
  s.phase.state = Idle;
}

// True when the last attempt lies more than kTryInterval ms back. The span
// is read unsigned, so the first attempt after load, against lastTry 0, is
// never refused, whatever the clock reads.
static bool tryDue(int32_t now) {
  return static_cast<uint32_t>(ticksSince(now, state.lastTry)) > kTryInterval;
}

// One start attempt: a chance draw, a free slot, a pick, the one-script rule.
static void tryStart(int32_t now, bool forced) {
  double r = (drawRandom() % kRandomMax) / static_cast<double>(kRandomMax);
  state.lastTry = now;
  if (!forced && !(r < settings().particleChance)) return;
  int i = 0;
  while (i < kParticleSlots && state.slots[i].phase.state != Idle) ++i;
  if (i == kParticleSlots) return;
  freeSlot(i);
  LayerSlot& slot = state.slots[i];
  Script* s = pickSlotScript(&slot, &slot.current);
  if (!s) return;
  for (int k = 0; k < kParticleSlots; ++k)
    if (k != i && state.slots[k].phase.state != Idle && state.slots[k].current.script == s) return;
  bindSlotScript(&slot, &slot.current);
  if (s->name) noteShownScript(Particle, s->name);
  enterSlotPhase(&slot, FadingIn, now, fadeLength(&slot));
  state.active += 1;
}

// The system's fade factor: 1 down to 0 fading in, 0 holding, 0 up to 1
// fading out; a phase of no length is complete.
static double fadeFactor(const LayerSlot& s, int32_t now) {
  if (s.phase.state == FadingIn) return fadeFraction(&s, TimeLeft, now);
  if (s.phase.state == FadingOut) return fadeFraction(&s, TimeGone, now);
  return 0.0;
}

// Moves slot i on when its phase is over, strictly after its end: false
// when the system has ended.
static bool advanceSlot(int i, int32_t now) {
  LayerSlot& s = state.slots[i];
  if (ticksSince(now, s.phase.end) <= 0) return true;
  switch (s.phase.state) {
    case FadingIn:
      enterSlotPhase(&s, Holding, now, holdLength(&s));
      return true;
    case Holding:
      if (kindLocked(Particle)) return true;  // a locked system holds on
      enterSlotPhase(&s, FadingOut, now, fadeLength(&s));
      return true;
    default:
      freeSlot(i);
      state.active -= 1;
      return false;
  }
}

void runParticleStep() {
  bool forced = false;
  if (hasPendingName(Particle)) {
    forced = true;
    state.active = 0;
    for (int i = 0; i < kParticleSlots; ++i) freeSlot(i);
  }
  int32_t now = tickNow();
  startEvalBudget();
  if (settingOn(TotalMayhem) && state.active == 0) forced = true;
  // Locked, only a post starts a system.
  bool chance = !kindLocked(Particle) && state.active < kParticleSlots && tryDue(now);
  if (forced || chance) tryStart(now, forced);
  const FrameGeometry& g = frameGeometry();
  for (int i = 0; i < kParticleSlots; ++i) {
    if (state.slots[i].phase.state == Idle) continue;
    if (!advanceSlot(i, now)) continue;
    drawParticleScript(&state.bindings[state.slots[i].current.record], g.width, g.pictureHeight,
                       fadeFactor(state.slots[i], now));
  }
  // A runaway system draws nothing for the rest of its turn: particles have
  // no default script.
  for (int i = 0; i < kParticleSlots; ++i) (void)abandonScriptOverBudget(&state.slots[i]);
}

const LayerSlot* particleSlot(int i) {
  if (i < 0 || i >= kParticleSlots) return nullptr;
  return &state.slots[i];
}

int particleActiveCount() { return state.active; }

void resetParticles() {
  for (int i = 0; i < kParticleSlots; ++i) freeSlot(i);
  state = initialState();
}

}  // namespace gloam
