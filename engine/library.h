// The four script libraries: loaded once from their directories with the
// built-in defaults, and the choice of each layer's next script, by a name
// posted through the shared block or by a random pick biased toward the
// scripts picked longest ago.
#pragma once

#include <cstddef>

#include "gloam/module.h"
#include "script/script.h"

namespace gloam {

// The kinds as the public header numbers them, its kGloamKinds giving each
// one's folder and pattern.
enum ScriptKind : int {
  Move = GLOAM_KIND_MOVE,
  Color = GLOAM_KIND_COLOR,
  Waveform = GLOAM_KIND_WAVEFORM,
  Particle = GLOAM_KIND_PARTICLE,
  ScriptKindCount = GLOAM_KIND_COUNT,
};

constexpr int kMaxLibraryScripts = 1024;  // entries of one library
// Script text one library may hold in all, so that a folder of large files
// cannot exhaust memory (compiled, a script takes about fifteen times its
// text): the files past it, in the order they are found, are passed over
// with a report.
constexpr int kMaxLibraryMegabytes = 16;
constexpr size_t kMaxLibraryText = static_cast<size_t>(kMaxLibraryMegabytes) << 20;
constexpr int kPendingNameSize = 256;     // buffer for a posted name

void loadAllLibraries();
void loadLibrary(ScriptKind kind);
// The number of scripts in the kind's library.
int libraryCount(ScriptKind kind);
// Script i of the kind's library, in the library's current order.
Script* libraryScript(ScriptKind kind, int i);

// Looks commands travel through the kind's slot of the shared block like a
// posted name, as the byte kLookCommandMark and a word; a visualiser that
// does not know them takes one as a name that fails to compile.
constexpr char kLookCommandMark = '\x01';
enum LookCommand : int { LookLock = 0, LookUnlock = 1, LookPrevious = 2, LookCommandCount = 3 };
// The text posted for a command ("\x01lock"), or null.
const char* lookCommandText(LookCommand command);
// The command a posted text carries (a LookCommand), or -1 for a name or
// an unknown command.
int lookCommandOf(const char* text);
// Carries out a looks command from any thread of the visualiser's process:
// a lock or unlock holds at once, a "previous" is queued by the layer's
// next frame. Commands from another process come through the slot.
void applyLookCommand(ScriptKind kind, LookCommand command);

// True when a script name is waiting for the kind's next pick: a posted
// name, or the script shown before the current one after a "previous".
// Looks commands found in the slot are carried out on the way (lock,
// unlock, previous) and are not names.
bool hasPendingName(ScriptKind kind);
// Copies the pending name into buffer (kPendingNameSize bytes) and counts it
// taken: true, or false when nothing is pending.
bool takePendingName(ScriptKind kind, char* buffer);

// A locked layer keeps its script: its hold never ends by time. A posted
// name still replaces the script, and the new one stays locked.
bool kindLocked(ScriptKind kind);
void setKindLocked(ScriptKind kind, bool locked);
// Queues the script shown before the current one as the kind's next pick;
// -1 when the kind has shown no earlier script. Going back again steps
// further back, up to kLookHistory scripts.
constexpr int kLookHistory = 32;
int requestPreviousScript(ScriptKind kind);
// Notes the script a layer of the kind now shows, for "previous" and for
// what GloamLayerLook reports.
void noteShownScript(ScriptKind kind, const char* name);
// Copies the name of the script the kind's layer shows ("" before its
// first) into buffer (size bytes, cut to fit, terminated), from any thread.
void copyShownName(ScriptKind kind, char* buffer, size_t size);

// The kind's next script, or null when it has none at all. *owned (when
// given) says whether the caller owns it: true for a script compiled from a
// posted name, which the caller releases; false for a library script.
Script* pickScript(ScriptKind kind, bool* owned = nullptr);
// An index in 0 to n - 1, biased toward the front.
int biasedIndex(int n);

// The built-in default source of a kind, or null (Particle).
const char* builtinDefaultSource(ScriptKind kind);
// The kind's built-in default, compiled on first use and kept by the
// library outside its table, so no pick returns it; null for Particle.
Script* builtinScript(ScriptKind kind);

// Releases every library and forgets the looks: locks, history and a
// pending "previous" (tests).
void resetLibraries();

}  // namespace gloam
