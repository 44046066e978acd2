// The slot a layer holds its scripts in: the script in use and whether the
// layer owns it, the incoming script of a cross-fade, the phase with its
// start and end, and the name the script-name overlay shows. Picking,
// binding, entering a phase, the fade weights, the hold-and-fade advance and
// releasing work the same for every layer; what a layer binds into a script
// stays in the layer, in records beside its slot.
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
// records (a null script empties the record), the settings of its hold and
// fade lengths, and its hold under total mayhem (0: mayhem leaves its holds
// alone, as the movemap's, which handles mayhem in its own schedule).
struct LayerOps {
  void (*bind)(Script* script, int32_t record);
  SettingKey hold;
  SettingKey fade;
  int32_t mayhemHold;  // ms
};

// The phases of every layer's schedule, one list for the four. Colour and
// waveform run Holding, Fading, Holding...; a particle system Idle,
// FadingIn, Holding, FadingOut, Idle; the movemap Title or Computing, then
// Holding once its map is complete, Fading, Computing again (under merge
// Computing, Holding, Computing, its maps blending all along). The first
// four keep the numbers a particle system's state has always had.
enum SlotPhase : int32_t {
  Idle = 0,       // no script running: before a layer's first frame, a free particle system
  FadingIn = 1,   // a particle system appearing
  Holding = 2,    // the script in use alone; the movemap's next map complete, waiting
  FadingOut = 3,  // a particle system vanishing
  Fading = 4,     // the cross-fade from the script (or map) in use to the incoming one
  Computing = 5,  // the movemap computing its next map
  Title = 6,      // the movemap's first map computed behind the title screen
};

// Where a layer's schedule stands: the phase, the tick it began and the
// tick it ends (the movemap's hold end while it computes or holds).
struct LayerPhase {
  SlotPhase state;
  int32_t start;
  int32_t end;
};

struct LayerSlot {
  ScriptKind kind;
  const LayerOps* ops;
  HeldScript current;
  HeldScript next;  // the incoming script while fading
  LayerPhase phase;
  // A post ended the phase and its script is not picked yet: a locked
  // layer moves on for it.
  bool postWaiting;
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

// Enters a phase at now that lasts length ms: the one way every layer
// changes phase.
void enterSlotPhase(LayerSlot* slot, SlotPhase phase, int32_t now, int32_t length);
inline bool slotFading(const LayerSlot* slot) { return slot->phase.state == Fading; }
// True while the layer's lock keeps its phase from ending by time: the
// kind is locked, no post is waiting and no cross-fade is under way.
bool slotHeldByLock(const LayerSlot* slot);
// True when the phase is over at now: its end reached and no lock holding it.
bool slotPhaseOver(const LayerSlot* slot, int32_t now);

// The lengths of a layer's phases in ms, each jittered from the setting its
// LayerOps row names with one draw of the generator. A hold is 50% to 149%
// of its setting, or the layer's mayhem hold under total mayhem (without a
// draw); a short hold, the movemap's first and each of its merged ones, is
// 25% to 74.5% and never shortened by mayhem; a fade is 50% to 149% of its
// setting, and mayhem never shortens it.
int32_t holdLength(const LayerSlot* slot);
int32_t shortHoldLength(const LayerSlot* slot);
int32_t fadeLength(const LayerSlot* slot);

// The hold-and-fade step of a frame, for a layer that cross-fades between
// two scripts: a posted name ends the phase at once, the first frame picks
// and binds the first script and starts a hold, and a phase that is over
// turns hold into fade (picking and binding the incoming script) or fade
// into hold (the incoming script becomes the one in use). 1 when a phase
// began in this frame, 0 when none did, -1 when there is no script at all.
int stepSlotPhase(LayerSlot* slot, int32_t now);
// Which part of a phase a fade weight measures: the time gone since its
// start, the incoming share, or the time left to its end, the outgoing one.
enum FadeSide : int32_t { TimeGone, TimeLeft };
// part ms of a span of span ms as a weight out of kFullFade, truncated
// toward zero and clamped to 0..kFullFade; each side truncates on its own,
// so the two need not sum to kFullFade. A span of no length is a complete
// fade rather than a division by zero: all of it gone, none of it left.
int32_t spanWeight(FadeSide side, int64_t part, int64_t span);
// The phase's weight at now, over its own length.
int32_t fadeWeight(const LayerSlot* slot, FadeSide side, int32_t now);
// The same share unrounded, a fraction 0 to 1 (particles dim by it).
double fadeFraction(const LayerSlot* slot, FadeSide side, int32_t now);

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
