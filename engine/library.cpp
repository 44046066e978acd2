// The four script libraries, loaded once at module init from their
// directories (or the built-in default), and the pick of each layer's next
// script: a name posted through the shared block, else a biased random pick.
#include "engine/library.h"

#include <cmath>
#include <cstring>

#include "gloam/module.h"
#include "platform/clock.h"
#include "platform/filesearch.h"
#include "platform/shared_block.h"
#include "script/compiler.h"
#include "script/diagnostics.h"
#include "script/random.h"
#include "script/reader.h"

namespace gloam {

// Each kind's built-in default, in ScriptKind order, null where it has none.
// The folders and patterns are the public header's kGloamKinds.
static const char* const kBuiltinSources[] = {
    // Move
    "(declare init (set $usePolar 1) (set $useAspect 1) (set $a0 (+ 2 (rnd 16))) (set $a1 (+ "
    ".002 (rnd .02))) (set $a2 (+ .002 (rnd .006)))) (declare move (set $srcRadius (pos (- "
    "$radius $a2))) (set $srcTheta (+ $theta (* $a1 (sin (* $a0 $radius))))))",
    // Color
    "(declare init (set $useHSV 1) (set $useTime 1)) (declare color (set $h (* $time 0.05)) "
    "(set $v (* $value 2.0)) (set $s (* 2 (- 1 $value))))",
    // Waveform
    "(declare init (set $paths 1) (set $steps 256)) (declare newline (set $angle (+ $angle "
    "0.015))) (declare waveform (polar $radius $theta (- (* $step 2.0) 1.0) $mid) (cart $x0 $y0 "
    "$radius (+ $theta $angle)))",
    nullptr,  // Particle
};
static_assert(sizeof(kBuiltinSources) / sizeof(kBuiltinSources[0]) == ScriptKindCount, "one row a kind");

struct ScriptLibrary {
  Script* scripts[kMaxLibraryScripts];
  int32_t count;
  size_t text;  // bytes of script text its scripts were compiled from
};

// What a kind's layer shows and has shown, and where its looks stand.
struct KindLooks {
  bool locked;       // read and written atomically: any thread of the process may lock
  int previousAsked;  // "previous" asked from any thread, not yet queued (atomic)
  char shown[kPendingNameSize];  // the script shown now: written by the frame only, byte by byte atomically
  uint32_t shownSequence;        // odd while the frame writes shown (atomic)
  char history[kLookHistory][kPendingNameSize];  // the ones shown before it, the latest last
  int historyCount;
  char pending[kPendingNameSize];  // a name taken from the slot, or queued by "previous"
  bool havePending;
  bool goingBack;  // the pending name is a "previous": showing it adds no history
};

struct LibraryState {
  ScriptLibrary libraries[ScriptKindCount];
  Script* builtins[ScriptKindCount];  // the fallbacks of builtinScript, compiled on demand
  KindLooks looks[ScriptKindCount];
};

static LibraryState state;

static bool validKind(ScriptKind kind) { return kind >= 0 && kind < ScriptKindCount; }

// Compiles one directory entry into the library being loaded; directories,
// unreadable entries and failed compiles are left out, and so is everything
// once the table is full. A file whose text would take the library past
// kMaxLibraryText is passed over with a report (one past the limit of a
// single script is left to the compile, which refuses it with its own).
static void addLibraryFile(const char* name, void* context) {
  ScriptLibrary* library = static_cast<ScriptLibrary*>(context);
  if (library->count >= kMaxLibraryScripts) return;
  if (isDirectory(name) != 0) return;
  size_t size = 0;
  if (fileSize(name, &size) != 0) size = 0;
  if (size <= kMaxScriptText && size > kMaxLibraryText - library->text) {
    setCurrentScriptName(name);
    resetReaderFromText("", 0);
    reportCompileError("Passed over: the library's scripts would exceed %d MB", kMaxLibraryMegabytes);
    return;
  }
  Script* script = compileScript(name);
  if (!script) return;
  library->scripts[library->count++] = script;
  library->text += size;
}

void loadLibrary(ScriptKind kind) {
  if (!validKind(kind)) return;
  const GloamKindInfo& where = kGloamKinds[kind];
  const char* builtin = kBuiltinSources[kind];
  ScriptLibrary* library = &state.libraries[kind];
  // The way back is remembered rather than taken as "..", which would land
  // elsewhere when the script directory is a symbolic link.
  int previous = saveDirectory();
  if (previous >= 0 && changeDirectory(where.folder) == 0) findFiles(where.pattern, addLibraryFile, library);
  restoreDirectory(previous);
  if (library->count == 0 && builtin) {
    setBuiltinSource(builtin);
    Script* script = compileScript(nullptr);
    if (script) library->scripts[library->count++] = script;
  }
}

void loadAllLibraries() {
  loadLibrary(Move);
  loadLibrary(Color);
  loadLibrary(Waveform);
  loadLibrary(Particle);
}

int libraryCount(ScriptKind kind) { return validKind(kind) ? state.libraries[kind].count : 0; }

Script* libraryScript(ScriptKind kind, int i) {
  if (!validKind(kind) || i < 0 || i >= state.libraries[kind].count) return nullptr;
  return state.libraries[kind].scripts[i];
}

static_assert(kControlSlotCount == ScriptKindCount, "one slot of the block a kind");

static const char* const kLookCommandTexts[] = {"\x01lock", "\x01unlock", "\x01previous"};
static_assert(sizeof(kLookCommandTexts) / sizeof(kLookCommandTexts[0]) == LookCommandCount, "one text a command");

const char* lookCommandText(LookCommand command) {
  return command >= 0 && command < LookCommandCount ? kLookCommandTexts[command] : nullptr;
}

static void copyName(char* to, const char* from) {
  size_t n = strnlen(from, kPendingNameSize - 1);
  memcpy(to, from, n);
  to[n] = '\0';
}

int lookCommandOf(const char* text) {
  if (!text || text[0] != kLookCommandMark) return -1;
  for (int c = 0; c < LookCommandCount; c++)
    if (strcmp(text, kLookCommandTexts[c]) == 0) return c;
  return -1;
}

void applyLookCommand(ScriptKind kind, LookCommand command) {
  if (!validKind(kind)) return;
  if (command == LookLock || command == LookUnlock) setKindLocked(kind, command == LookLock);
  if (command == LookPrevious) __atomic_fetch_add(&state.looks[kind].previousAsked, 1, __ATOMIC_RELEASE);
}

// Queues the "previous" steps asked since the last frame, one step each.
static void queueAskedPrevious(ScriptKind kind) {
  int asked = __atomic_exchange_n(&state.looks[kind].previousAsked, 0, __ATOMIC_ACQ_REL);
  for (; asked > 0; asked--) (void)requestPreviousScript(kind);
}

// Carries out a looks command taken from the slot; false when text is none.
static bool runLookCommand(ScriptKind kind, const char* text) {
  if (text[0] != kLookCommandMark) return false;
  int command = lookCommandOf(text);
  if (command >= 0) applyLookCommand(kind, static_cast<LookCommand>(command));
  return true;  // an unknown command is dropped, never compiled as a name
}

// Carries out the looks commands waiting in the kind's slot, leaving a name
// there for the pick; true when a name waits (a command posted meanwhile
// turns up at the take, which carries it out too).
static bool runPendingCommands(ScriptKind kind) {
  char text[kPendingNameSize];
  while (controlNamePending(kind) && peekControlName(kind, text, sizeof text) == 0) {
    if (text[0] != kLookCommandMark) return true;
    if (takeControlName(kind, text, sizeof text) != 0) return controlNamePending(kind);
    if (runLookCommand(kind, text)) continue;
    // A name posted over the command came with the take: it waits beside the slot.
    KindLooks& looks = state.looks[kind];
    copyName(looks.pending, text);
    looks.havePending = true;
    looks.goingBack = false;
    return true;
  }
  return false;
}

bool hasPendingName(ScriptKind kind) {
  if (!validKind(kind)) return false;
  bool posted = runPendingCommands(kind);
  queueAskedPrevious(kind);
  return posted || state.looks[kind].havePending;
}

bool takePendingName(ScriptKind kind, char* buffer) {
  if (!validKind(kind)) return false;
  KindLooks& looks = state.looks[kind];
  runPendingCommands(kind);
  queueAskedPrevious(kind);
  // A posted name replaces what waited beside the slot: a "previous" queued
  // earlier, or a name posted before it.
  while (controlNamePending(kind) && takeControlName(kind, buffer, kPendingNameSize) == 0) {
    if (runLookCommand(kind, buffer)) {
      queueAskedPrevious(kind);
      continue;
    }
    looks.havePending = false;
    looks.goingBack = false;
    return true;
  }
  if (!looks.havePending) return false;
  copyName(buffer, looks.pending);
  looks.havePending = false;
  return true;
}

bool kindLocked(ScriptKind kind) {
  return validKind(kind) && __atomic_load_n(&state.looks[kind].locked, __ATOMIC_ACQUIRE);
}

void setKindLocked(ScriptKind kind, bool locked) {
  if (validKind(kind)) __atomic_store_n(&state.looks[kind].locked, locked, __ATOMIC_RELEASE);
}

int requestPreviousScript(ScriptKind kind) {
  if (!validKind(kind)) return -1;
  KindLooks& looks = state.looks[kind];
  if (looks.historyCount == 0) return -1;
  looks.historyCount--;
  copyName(looks.pending, looks.history[looks.historyCount]);
  looks.havePending = true;
  looks.goingBack = true;
  return 0;
}

void noteShownScript(ScriptKind kind, const char* name) {
  if (!validKind(kind) || !name) return;
  KindLooks& looks = state.looks[kind];
  bool back = looks.goingBack && !looks.havePending;
  looks.goingBack = looks.havePending && looks.goingBack;
  if (strcmp(looks.shown, name) == 0) return;
  if (!back && looks.shown[0]) {
    if (looks.historyCount == kLookHistory) {
      memmove(looks.history[0], looks.history[1], sizeof looks.history[0] * (kLookHistory - 1));
      looks.historyCount--;
    }
    copyName(looks.history[looks.historyCount++], looks.shown);
  }
  // A host may read the name on another thread (GloamLayerLook): the
  // sequence is odd while it changes, so a reader never keeps a torn name.
  uint32_t sequence = looks.shownSequence;
  __atomic_store_n(&looks.shownSequence, sequence + 1, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  size_t n = strnlen(name, kPendingNameSize - 1);
  for (size_t i = 0; i < n; i++) __atomic_store_n(&looks.shown[i], name[i], __ATOMIC_RELAXED);
  __atomic_store_n(&looks.shown[n], '\0', __ATOMIC_RELAXED);
  __atomic_store_n(&looks.shownSequence, sequence + 2, __ATOMIC_RELEASE);
}

void copyShownName(ScriptKind kind, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  buffer[0] = '\0';
  if (!validKind(kind)) return;
  const KindLooks& looks = state.looks[kind];
  constexpr int kAttempts = 1000;
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    uint32_t before = __atomic_load_n(&looks.shownSequence, __ATOMIC_ACQUIRE);
    if (before & 1) {
      yieldThread();  // the frame is writing it
      continue;
    }
    size_t n = 0;
    while (n + 1 < size && n < static_cast<size_t>(kPendingNameSize) - 1) {
      char c = __atomic_load_n(&looks.shown[n], __ATOMIC_RELAXED);
      if (c == '\0') break;
      buffer[n++] = c;
    }
    buffer[n] = '\0';
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(&looks.shownSequence, __ATOMIC_RELAXED) == before) return;
  }
  buffer[0] = '\0';  // never held still: nothing rather than a torn name
}

// The library script of that name, or null.
static Script* libraryScriptNamed(ScriptKind kind, const char* name) {
  ScriptLibrary* library = &state.libraries[kind];
  for (int i = 0; i < library->count; i++)
    if (library->scripts[i]->name && strcmp(library->scripts[i]->name, name) == 0) return library->scripts[i];
  return nullptr;
}

int biasedIndex(int n) {
  if (n < 1) return 0;
  // One draw for every pick, even of a one-script library, so the sequence
  // that follows is the same whatever the library sizes.
  int r = drawRandom() % (n * n);
  int k = static_cast<int>(std::sqrt(static_cast<double>(r)));
  int b = n - k - 1;
  if (b < 0) b = 0;
  if (b >= n) b = n - 1;
  return b;
}

Script* pickScript(ScriptKind kind, bool* owned) {
  if (owned) *owned = false;
  if (!validKind(kind)) return nullptr;
  char name[kPendingNameSize];
  if (takePendingName(kind, name)) {
    // A library script's own name (as shown, and as "previous" and the
    // favourites post it) picks that script; any other name is compiled as
    // handed in, and one that fails falls back on the library.
    Script* known = libraryScriptNamed(kind, name);
    if (known) return known;
    Script* posted = compileScript(name);
    if (posted) {
      if (owned) *owned = true;
      return posted;
    }
  }
  ScriptLibrary* library = &state.libraries[kind];
  if (library->count == 0) return nullptr;
  int i = biasedIndex(library->count);
  Script* s = library->scripts[i];
  // The picked script goes to the end, so the front holds the least recent.
  int last = library->count - 1;
  if (i < last) {
    std::memmove(&library->scripts[i], &library->scripts[i + 1],
                 sizeof(Script*) * static_cast<size_t>(last - i));
    library->scripts[last] = s;
  }
  return s;
}

const char* builtinDefaultSource(ScriptKind kind) {
  return validKind(kind) ? kBuiltinSources[kind] : nullptr;
}

Script* builtinScript(ScriptKind kind) {
  if (!validKind(kind) || !kBuiltinSources[kind]) return nullptr;
  if (!state.builtins[kind]) {
    setBuiltinSource(kBuiltinSources[kind]);
    state.builtins[kind] = compileScript(nullptr);
  }
  return state.builtins[kind];
}

void resetLibraries() {
  for (ScriptLibrary& library : state.libraries) {
    for (int i = 0; i < library.count; i++) releaseScript(library.scripts[i]);
    library.count = 0;
    library.text = 0;
  }
  for (Script*& builtin : state.builtins) {
    releaseScript(builtin);
    builtin = nullptr;
  }
  for (KindLooks& looks : state.looks) looks = KindLooks{};
}

}  // namespace gloam
