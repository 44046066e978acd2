// The slot a layer holds its scripts in: the script in use and whether the
// layer owns it, the incoming script of a cross-fade, the phase's start and
// end, and the name the script-name overlay shows. Picking, binding, the
// hold-and-fade advance and releasing work the same for every layer; what a
// layer binds into a script stays in the layer, in records beside its slot.
#pragma once

#include <cstdint>

#include "engine/library.h"
#include "engine/settings.h"
#include "script/script.h"

namespace gloam {

constexpr int kShownNameSize = 256;  // room for a posted name and its NUL
constexpr int32_t kFullFade = 256;   // the two weights of a cross-fade sum to this
constexpr int kSlotRecords = 2;      // binding records: the script in use and the incoming one
constexpr int32_t kMayhemHold = 250;  // hold length under total mayhem, ms
constexpr double kPi = 3.141592653589793;  // the value scripts read as "Pi"

// The tick a bound script's "Time" counts from; binding clears it and the
// script's first run after that sets it.
struct TimeOrigin {
  int32_t tick;
  bool set;
};

// One script as a slot holds it.
struct HeldScript {
  Script* script;  // null when there is none
  bool owned;      // compiled from a posted name: the slot releases it
  int32_t record;  // which of the layer's binding records holds its bindings
};

// What a layer gives its slot: how it binds a script into one of its
// records (a null script empties the record), and the settings of its hold
// and fade lengths.
struct LayerOps {
  void (*bind)(Script* script, int32_t record);
  SettingKey hold;
  SettingKey fade;
};

struct LayerSlot {
  ScriptKind kind;
  const LayerOps* ops;
  HeldScript current;
  HeldScript next;  // the incoming script while fading
  bool fading;
  int32_t phaseStart;
  int32_t phaseEnd;
  char shownName[kShownNameSize];
};

// An empty slot for a layer of the kind: no script, shown name "".
LayerSlot newSlot(ScriptKind kind, const LayerOps* ops);
// Releases what the slot owns and empties it; the kind, the operations
// and the record of the script in use stay.
void resetSlot(LayerSlot* slot);
// Replaces held's script by the kind's next pick, releasing the one it
// owned: the new script, or null when the kind has none.
Script* pickSlotScript(LayerSlot* slot, HeldScript* held);
// Binds held's script into its record through the layer; no script
// empties the record.
void bindSlotScript(LayerSlot* slot, const HeldScript* held);
// Releases held's script when the slot owns it; held becomes empty.
void releaseSlotScript(LayerSlot* slot, HeldScript* held);
// Gives up held's script for the rest of its turn: it is released if
// owned, and the kind's built-in default, bound afresh, takes its place
// (none for a kind without one). The phase and the shown name stay.
void abandonSlotScript(LayerSlot* slot, HeldScript* held);

// After a frame's evaluation: when the evaluation budget ran out in a script
// the slot holds, that script is reported once ("Script took too long") and
// abandoned for the rest of its turn, and the budget starts afresh. 1 when
// a script was abandoned, 0 otherwise.
int abandonScriptOverBudget(LayerSlot* slot);

// The name shown for script: its name, or "None" without a script.
void showScriptName(LayerSlot* slot, const Script* script);

// A hold's length in ms: kMayhemHold under total mayhem, else jittered from
// the layer's hold setting (one draw of the generator).
int32_t holdLength(const LayerSlot* slot);
// A fade's length in ms, jittered from the layer's fade setting; mayhem
// never shortens it (one draw).
int32_t fadeLength(const LayerSlot* slot);

// The hold-and-fade step of a frame, for a layer that cross-fades between
// two scripts: a posted name ends the phase at once, the first frame picks
// and binds the first script and starts a hold, and a phase that is over
// turns hold into fade (picking and binding the incoming script) or fade
// into hold (the incoming script becomes the one in use). 1 when a phase
// began in this frame, 0 when none did, -1 when there is no script at all.
int stepSlotPhase(LayerSlot* slot, int32_t now);
// The incoming script's share of a cross-fade, 0 to kFullFade; a phase of
// no length counts as complete rather than dividing by zero.
int32_t fadeWeight(const LayerSlot* slot, int32_t now);

// A flag a layer reads from a script: 1 when the value is not 0; a NaN
// counts as 0.
inline int32_t flagOf(double value) { return (value < 0.0 || value > 0.0) ? 1 : 0; }

// Sets the script's "Pi" and runs its "init" block, as every layer does
// before it binds a script; a script without "init" is left as it is.
void runScriptInit(Script* script);

// Clears a bound script's time origin.
inline void clearTimeOrigin(TimeOrigin* origin) { *origin = TimeOrigin{}; }
// The seconds a script reads as "Time": the span since its origin, read as
// an unsigned number of ms. The first call after binding sets the origin,
// at now with relative time, else at 0, the clock's start.
double scriptSeconds(TimeOrigin* origin, bool relative, int32_t now);

}  // namespace gloam
