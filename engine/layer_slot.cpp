// The layers' script slot: who holds which script and who releases it, the
// phases every layer enters and the weights of its fades, the hold-and-fade
// advance the colormap and waveform layers share, the shown name and the
// script time. The layers call it from their frame steps.
#include "engine/layer_slot.h"

#include <cstring>

#include "engine/music.h"
#include "engine/schedule.h"
#include "platform/clock.h"
#include "script/diagnostics.h"
#include "script/eval.h"
#include "script/exchange.h"

namespace gloam {

// The other script the slot holds beside held.
static const HeldScript* otherHeld(const LayerSlot* slot, const HeldScript* held) {
  return held == &slot->current ? &slot->next : &slot->current;
}

LayerSlot newSlot(ScriptKind kind, const LayerOps* ops) {
  LayerSlot slot;
  memset(&slot, 0, sizeof slot);
  slot.kind = kind;
  slot.ops = ops;
  return slot;
}

void resetSlot(LayerSlot* slot) {
  releaseSlotScript(slot, &slot->next);
  releaseSlotScript(slot, &slot->current);
  int32_t record = slot->current.record;  // a layer may give each of its slots a record
  *slot = newSlot(slot->kind, slot->ops);
  slot->current.record = record;
}

void releaseSlotScript(LayerSlot* slot, HeldScript* held) {
  if (held->owned && held->script && otherHeld(slot, held)->script != held->script)
    releaseScript(held->script);
  held->script = nullptr;
  held->owned = false;
}

Script* pickSlotScript(LayerSlot* slot, HeldScript* held) {
  releaseSlotScript(slot, held);
  if (hasPendingName(slot->kind)) slot->postWaiting = false;  // this pick takes the post
  held->script = pickScript(slot->kind, &held->owned);
  if (held == &slot->next) {
    // The same script picked again shares the record of the one in use, so
    // binding it again acts on both, as it would on the one script.
    const HeldScript& current = slot->current;
    held->record = held->script == current.script ? current.record : kSlotRecords - 1 - current.record;
  }
  return held->script;
}

void bindSlotScript(LayerSlot* slot, const HeldScript* held) {
  if (held->script) beginReportTurn(held->script->name);
  if (slot->ops && slot->ops->bind) slot->ops->bind(held->script, held->record);
}

int abandonScriptOverBudget(LayerSlot* slot) {
  const Script* over = scriptOverBudget();
  if (!over || (slot->current.script != over && slot->next.script != over)) return 0;
  reportRuntimeError("Sciprt: %s\n\nScript took too long", over->name ? over->name : "");
  // The fallback's init runs on a budget of its own.
  startEvalBudget();
  if (slot->current.script == over) abandonSlotScript(slot, &slot->current);
  if (slot->next.script == over) abandonSlotScript(slot, &slot->next);
  return 1;
}

void abandonSlotScript(LayerSlot* slot, HeldScript* held) {
  releaseSlotScript(slot, held);
  // A record shared with the other script stays with it.
  const HeldScript* other = otherHeld(slot, held);
  if (other->script && other->record == held->record) held->record = kSlotRecords - 1 - other->record;
  held->script = builtinScript(slot->kind);
  bindSlotScript(slot, held);
}

void showScriptName(LayerSlot* slot, const Script* script) {
  const char* name = script && script->name ? script->name : "None";
  size_t n = strlen(name);
  if (n >= sizeof slot->shownName) n = sizeof slot->shownName - 1;
  memcpy(slot->shownName, name, n);
  slot->shownName[n] = '\0';
  if (script) noteShownScript(slot->kind, slot->shownName);
}

bool slotHeldByLock(const LayerSlot* slot) {
  return kindLocked(slot->kind) && !slot->postWaiting && slot->phase.state != Fading;
}

bool slotPhaseOver(const LayerSlot* slot, int32_t now) {
  return tickReached(now, slot->phase.end) && !slotHeldByLock(slot);
}

void enterSlotPhase(LayerSlot* slot, SlotPhase phase, int32_t now, int32_t length) {
  slot->phase.state = phase;
  slot->phase.start = now;
  slot->phase.end = tickAfter(now, length);
}

int32_t holdLength(const LayerSlot* slot) {
  if (slot->ops->mayhemHold > 0 && settingOn(TotalMayhem)) return slot->ops->mayhemHold;
  return jitteredDuration(setting(slot->ops->hold), 100);
}

int32_t shortHoldLength(const LayerSlot* slot) { return jitteredDuration(setting(slot->ops->hold), 200); }

int32_t fadeLength(const LayerSlot* slot) { return jitteredDuration(setting(slot->ops->fade), 100); }

void runScriptInit(Script* script) {
  setVariable(script, exchangeName(Exchange::Pi), kPi);
  (void)runBlock(script, exchangeName(Exchange::InitBlock));
}

// Hold to fade, or fade to hold, at the end of a phase. A fade that finds
// no incoming script stays a hold.
static void advanceSlotPhase(LayerSlot* slot, int32_t now) {
  if (!slotFading(slot)) {
    if (!pickSlotScript(slot, &slot->next)) {
      enterSlotPhase(slot, Holding, now, holdLength(slot));
      return;
    }
    bindSlotScript(slot, &slot->next);
    enterSlotPhase(slot, Fading, now, fadeLength(slot));
    return;
  }
  releaseSlotScript(slot, &slot->current);
  slot->current = slot->next;
  slot->next = HeldScript{};
  showScriptName(slot, slot->current.script);
  enterSlotPhase(slot, Holding, now, holdLength(slot));
}

int stepSlotPhase(LayerSlot* slot, int32_t now) {
  int began = 0;
  bool pending = hasPendingName(slot->kind);
  if (pending) {
    slot->phase.end = now;
    slot->postWaiting = true;
  }
  if (!slot->current.script) {
    if (!pickSlotScript(slot, &slot->current)) return -1;
    bindSlotScript(slot, &slot->current);
    showScriptName(slot, slot->current.script);
    enterSlotPhase(slot, Holding, now, holdLength(slot));
    began = 1;
  }
  // A hold that is over may wait for the beat; a posted name never waits.
  if (slotPhaseOver(slot, now) &&
      (slot->phase.state != Holding || pending || holdMayEnd(slot->phase.end, now))) {
    advanceSlotPhase(slot, now);
    began = 1;
  }
  return began;
}

int32_t spanWeight(FadeSide side, int64_t part, int64_t span) {
  if (span <= 0) return side == TimeGone ? kFullFade : 0;
  int64_t t = part * kFullFade / span;
  if (t < 0) t = 0;
  if (t > kFullFade) t = kFullFade;
  return static_cast<int32_t>(t);
}

// The time gone since the phase began, or left to its end, at now.
static int32_t phasePart(const LayerSlot* slot, FadeSide side, int32_t now) {
  return side == TimeGone ? ticksSince(now, slot->phase.start) : ticksSince(slot->phase.end, now);
}

int32_t fadeWeight(const LayerSlot* slot, FadeSide side, int32_t now) {
  return spanWeight(side, phasePart(slot, side, now), ticksSince(slot->phase.end, slot->phase.start));
}

double fadeFraction(const LayerSlot* slot, FadeSide side, int32_t now) {
  int32_t span = ticksSince(slot->phase.end, slot->phase.start);
  if (span <= 0) return side == TimeGone ? 1.0 : 0.0;
  double f = static_cast<double>(phasePart(slot, side, now)) / span;
  if (!(f >= 0.0)) f = 0.0;
  if (f > 1.0) f = 1.0;
  return f;
}

double scriptSeconds(TimeOrigin* origin, bool relative, int32_t now) {
  if (!origin->set) {
    origin->tick = relative ? now : 0;
    origin->set = true;
  }
  return static_cast<uint32_t>(ticksSince(now, origin->tick)) / 1000.0;
}

}  // namespace gloam
