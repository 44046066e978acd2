// The layers' script slot: who holds which script and who releases it, the
// hold-and-fade phases the colormap and waveform layers share, the shown
// name and the script time. The layers call it from their frame steps.
#include "engine/layer_slot.h"

#include <cstring>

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
}

int32_t holdLength(const LayerSlot* slot) {
  if (settingOn(TotalMayhem)) return kMayhemHold;
  return jitteredDuration(setting(slot->ops->hold), 100);
}

int32_t fadeLength(const LayerSlot* slot) { return jitteredDuration(setting(slot->ops->fade), 100); }

void runScriptInit(Script* script) {
  setVariable(script, exchangeName(Exchange::Pi), kPi);
  (void)runBlock(script, exchangeName(Exchange::InitBlock));
}

// Hold to fade, or fade to hold, at the end of a phase. A fade that finds
// no incoming script stays a hold.
static void advanceSlotPhase(LayerSlot* slot, int32_t now) {
  slot->phaseStart = now;
  slot->fading = !slot->fading;
  if (slot->fading) {
    if (!pickSlotScript(slot, &slot->next)) {
      slot->fading = false;
      slot->phaseEnd = tickAfter(now, holdLength(slot));
      return;
    }
    bindSlotScript(slot, &slot->next);
    slot->phaseEnd = tickAfter(now, fadeLength(slot));
    return;
  }
  releaseSlotScript(slot, &slot->current);
  slot->current = slot->next;
  slot->next = HeldScript{};
  showScriptName(slot, slot->current.script);
  slot->phaseEnd = tickAfter(now, holdLength(slot));
}

int stepSlotPhase(LayerSlot* slot, int32_t now) {
  int began = 0;
  if (hasPendingName(slot->kind)) slot->phaseEnd = now;
  if (!slot->current.script) {
    if (!pickSlotScript(slot, &slot->current)) return -1;
    bindSlotScript(slot, &slot->current);
    showScriptName(slot, slot->current.script);
    slot->fading = false;
    slot->phaseStart = now;
    slot->phaseEnd = tickAfter(now, holdLength(slot));
    began = 1;
  }
  if (tickReached(now, slot->phaseEnd)) {
    advanceSlotPhase(slot, now);
    began = 1;
  }
  return began;
}

int32_t fadeWeight(const LayerSlot* slot, int32_t now) {
  int64_t length = ticksSince(slot->phaseEnd, slot->phaseStart);
  int64_t gone = ticksSince(now, slot->phaseStart);
  if (length <= 0) return kFullFade;
  int64_t t = gone * kFullFade / length;
  if (t < 0) t = 0;
  if (t > kFullFade) t = kFullFade;
  return static_cast<int32_t>(t);
}

double scriptSeconds(TimeOrigin* origin, bool relative, int32_t now) {
  if (!origin->set) {
    origin->tick = relative ? now : 0;
    origin->set = true;
  }
  return static_cast<uint32_t>(ticksSince(now, origin->tick)) / 1000.0;
}

}  // namespace gloam
