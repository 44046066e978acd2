// The external control function a companion tool calls: a test compile whose
// diagnostics go into the caller's reply buffer, or a post of the next
// script of a kind into the shared block that the running visualiser reads.
#include "host/control.h"

#include <cstdio>
#include <cstring>

#include "gloam/module.h"
#include "platform/clock.h"
#include "platform/shared_block.h"
#include "script/compiler.h"
#include "script/diagnostics.h"
#include "script/exchange.h"
#include "script/functions.h"
#include "script/lint.h"

namespace gloam {

constexpr size_t kReplySize = GLOAM_REPLY_SIZE;  // what every caller's reply buffer holds
constexpr size_t kMaxPostedName = GLOAM_MAX_SCRIPT_NAME;
static_assert(kMaxPostedName == kControlNameSize - 1, "a slot's name field holds the longest name and its NUL");

// The reply text of each post request, in ScriptKind order.
static const char* const kPostReplies[] = {
    "Next Move Script Set",
    "Next Color Script Set",
    "Next Waveform Script Set",
    "Next Particle Script Set",
};
static_assert(sizeof(kPostReplies) / sizeof(kPostReplies[0]) == ScriptKindCount, "one reply a kind");

// The reply text of each looks request, in LookCommand order.
static const char* const kLookReplies[] = {"Layer Locked", "Layer Unlocked", "Previous Script Set"};
static_assert(sizeof(kLookReplies) / sizeof(kLookReplies[0]) == LookCommandCount, "one reply a command");
static_assert(GLOAM_REQUEST_UNLOCK_MOVE == GLOAM_REQUEST_LOCK_MOVE + LookUnlock * GLOAM_KIND_COUNT &&
                  GLOAM_REQUEST_PREVIOUS_MOVE == GLOAM_REQUEST_LOCK_MOVE + LookPrevious * GLOAM_KIND_COUNT,
              "the looks requests run in LookCommand order, a kind each");

// Appends text to the reply, never past kReplySize bytes; null is no reply.
// Every write into a caller's buffer goes through here or through the
// diagnostics with the same bound.
static void appendReply(char* reply, const char* text) { appendBounded(reply, kReplySize, text); }

static bool replyEmpty(const char* reply) { return reply && reply[0] == '\0'; }

// Request 0: compiles the file with diagnostics into the reply; 0 when it
// compiled, -1 otherwise.
static int32_t testCompile(const char* path, char* reply) {
  if (!path) {
    appendReply(reply, "Invalid File (could not open)");
    return -1;
  }
  // The report mode and buffer in force are put back afterwards: a host
  // that set the console (a checker, a tool) keeps it.
  ReportMode mode = reportMode();
  size_t capacity = 0;
  char* buffer = callerBuffer(&capacity);
  setReportMode(CallerBuffer);
  setCallerBuffer(reply, reply ? kReplySize : 0);
  Script* script = compileScript(path);
  setReportMode(mode);
  setCallerBuffer(buffer, capacity);
  if (script) {
    releaseScript(script);  // a test compile goes no further
    if (!reply || replyEmpty(reply)) appendReply(reply, "File Passed");
    return 0;
  }
  if (replyEmpty(reply)) appendReply(reply, "Invalid File (could not open)");
  return -1;
}

struct LintCaller {
  GloamLintCallback callback;
  void* context;
  bool reported;  // an error was handed on
};

static void passError(void* context, int line, int column, const char* message) {
  LintCaller* caller = static_cast<LintCaller*>(context);
  GloamLintNote note = {GLOAM_LINT_ERROR, line, column, 0, nullptr, message};
  caller->reported = true;
  caller->callback(&note, caller->context);
}

static void passNote(void* context, const LintNote* n) {
  LintCaller* caller = static_cast<LintCaller*>(context);
  int32_t kind = n->kind == LintWarning       ? GLOAM_LINT_WARNING
                 : n->kind == LintVariableSet ? GLOAM_LINT_VARIABLE_SET
                                              : GLOAM_LINT_BLOCK;
  GloamLintNote note = {kind, n->line, n->column, n->length, n->name, n->message};
  caller->callback(&note, caller->context);
}

int32_t lintForCaller(const char* path, const char* text, uint32_t length, int32_t symbols,
                      GloamLintCallback callback, void* context) {
  if (!path || !callback) return -1;
  LintCaller caller = {callback, context, false};
  ReportMode mode = reportMode();
  setReportMode(Console);
  setCompileErrorHook(passError, &caller);
  int warnings = text ? lintText(text, length, path, -1, symbols != 0, passNote, &caller)
                      : lintFile(path, -1, symbols != 0, passNote, &caller);
  setCompileErrorHook(nullptr, nullptr);
  setReportMode(mode);
  if (warnings < 0 && !caller.reported) passError(&caller, 0, 0, "Cannot read the file");
  return warnings;
}

// What a variable or block is to its layer, in GloamWords' detail.
static const char* roleText(ExchangeRole role) {
  switch (role) {
    case LayerSets: return "set by the layer before each run; the script reads it";
    case LayerReads: return "the script sets it; the layer reads it after each run";
    case LayerFlag: return "set in init; the layer reads it once, after init";
    case MainBlock: return "the block the layer runs for its work";
    case ExtraBlock: return "run by the layer when the script declares it";
  }
  return "";
}

// The numbered names a row gives ("X0" ... "X14"), kept for the module's life.
static const char* numberedName(const ExchangeRow* row, int i) {
  constexpr int kMaxNumbered = 16;  // numbered rows run to 15 names
  static char names[static_cast<int>(Exchange::Count)][kMaxNumbered][32];
  char* name = names[static_cast<int>(row->id)][i];
  if (!name[0]) snprintf(name, 32, row->name, i);
  return name;
}

int32_t listWords(int32_t kind, GloamWordCallback callback, void* context) {
  if (!callback) return 0;
  int32_t count = 0;
  for (const FunctionDef* row = functionTable(); row->id != FunctionId::None; row++) {
    const FunctionDoc* doc = functionDoc(row->id);
    GloamWord word = {GLOAM_WORD_FUNCTION, row->name, doc ? doc->use : nullptr, doc ? doc->result : "",
                      row->minArgs, row->maxArgs};
    callback(&word, context);
    count++;
  }
  for (const FunctionAlias* alias = functionAliases(); alias->id != FunctionId::None; alias++) {
    const FunctionDef* row = functionById(alias->id);
    const FunctionDoc* doc = functionDoc(alias->id);
    if (!row) continue;
    GloamWord word = {GLOAM_WORD_FUNCTION, alias->name, doc ? doc->use : nullptr, doc ? doc->result : "",
                      row->minArgs, row->maxArgs};
    callback(&word, context);
    count++;
  }
  if (kind < 0 || kind >= GLOAM_KIND_COUNT) return count;
  for (const ExchangeRow* row = exchangeRows(); row->name; row++) {
    if (!(row->kinds & kindBit(kind))) continue;
    int32_t category = row->block ? GLOAM_WORD_BLOCK : GLOAM_WORD_VARIABLE;
    for (int i = 0; i < (row->numbered ? row->numbered : 1); i++) {
      GloamWord word = {category, row->numbered ? numberedName(row, i) : row->name, nullptr, roleText(row->role),
                        0, 0};
      callback(&word, context);
      count++;
    }
  }
  return count;
}

int32_t gloamApi(uint32_t type, const char* data, char* reply) {
  if (reply) reply[0] = '\0';
  if (type == GLOAM_REQUEST_TEST) return testCompile(data, reply);
  if (type >= GLOAM_REQUEST_NEXT_MOVE && type <= GLOAM_REQUEST_NEXT_PARTICLE) {
    ScriptKind kind = static_cast<ScriptKind>(type - GLOAM_REQUEST_NEXT_MOVE);
    if (data) postScriptName(kind, data);
    appendReply(reply, kPostReplies[kind]);
    return 0;
  }
  if (type >= GLOAM_REQUEST_LOCK_MOVE && type < GLOAM_REQUEST_LOCK_MOVE + 3 * GLOAM_KIND_COUNT) {
    uint32_t offset = type - GLOAM_REQUEST_LOCK_MOVE;
    ScriptKind kind = static_cast<ScriptKind>(offset % GLOAM_KIND_COUNT);
    LookCommand command = static_cast<LookCommand>(offset / GLOAM_KIND_COUNT);
    postScriptName(kind, lookCommandText(command));
    appendReply(reply, kLookReplies[command]);
    return 0;
  }
  if (type == GLOAM_REQUEST_RUNNING) {
    bool running = controlBlockHeld() == 1;
    appendReply(reply, running ? "Gloam is running" : "No Gloam is running");
    return running ? 0 : -1;
  }
  appendReply(reply, "Unknown API function");
  return -1;
}

// A slot holds one entry, the latest post. From another process, a looks
// command and a name must not overwrite each other, nor two commands: the
// post waits a little for the visualiser to take what the slot holds (a
// frame or so). Names over names keep the latest, as before.
static void awaitLookCommand(ScriptKind kind, const char* name) {
  constexpr int kWaitSteps = 50;
  constexpr int32_t kWaitStepMs = 5;  // 250 ms in all
  char pending[kControlNameSize + 1];
  bool command = name[0] == kLookCommandMark;
  for (int i = 0; i < kWaitSteps; i++) {
    if (!controlNamePending(kind) || peekControlName(kind, pending, sizeof pending) != 0) return;
    if (!command && pending[0] != kLookCommandMark) return;
    sleepMilliseconds(kWaitStepMs);
  }
}

// Inside the visualiser's own process no frame can come between two posts
// of one turn (a key, a button, the demo's looks), so a wait would be for
// nothing: a looks command is carried out at once and never enters the
// slot, and a command from another process still waiting there is carried
// out before a name covers it. True when name was a command.
static bool postInVisualiser(ScriptKind kind, const char* name) {
  int command = lookCommandOf(name);
  if (command >= 0) {
    applyLookCommand(kind, static_cast<LookCommand>(command));
    return true;
  }
  if (name[0] == kLookCommandMark) return true;  // unknown: dropped, as the frame would
  char waiting[kControlNameSize + 1];
  if (controlNamePending(kind) && peekControlName(kind, waiting, sizeof waiting) == 0 &&
      lookCommandOf(waiting) >= 0 && takeControlName(kind, waiting, sizeof waiting) == 0) {
    // The frame may have taken it meanwhile: what the take found is carried
    // out if it is a command, and a name is covered by this post as before.
    command = lookCommandOf(waiting);
    if (command >= 0) applyLookCommand(kind, static_cast<LookCommand>(command));
  }
  return false;
}

int32_t layerLook(int32_t kind, char* name, uint32_t size) {
  if (kind < 0 || kind >= ScriptKindCount) return -1;
  ScriptKind k = static_cast<ScriptKind>(kind);
  if (name && size > 0) copyShownName(k, name, size);
  return kindLocked(k) ? 1 : 0;
}

void postScriptName(ScriptKind kind, const char* name) {
  if (!name || kind < 0 || kind >= ScriptKindCount) return;
  // Inside the visualiser's own process the engine's view is already open
  // and must stay so; only a view opened here is closed again.
  bool openedHere = controlBlock() == nullptr;
  if (openControlBlock() != 0) return;
  // A name the slot cannot hold is dropped, and the view stays open, so the
  // block lives on for a post from another process meanwhile.
  if (strnlen(name, kMaxPostedName + 1) > kMaxPostedName) return;
  if (openedHere)
    awaitLookCommand(kind, name);
  else if (postInVisualiser(kind, name))
    return;
  (void)postControlName(kind, name);
  if (openedHere) closeControlBlock();
}

}  // namespace gloam
