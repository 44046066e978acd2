// The external control function a companion tool calls: a test compile whose
// diagnostics go into the caller's reply buffer, or a post of the next
// script of a kind into the shared block that the running visualiser reads.
#include "host/control.h"

#include <cstring>

#include "gloam/module.h"
#include "platform/shared_block.h"
#include "script/compiler.h"
#include "script/diagnostics.h"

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

int32_t gloamApi(uint32_t type, const char* data, char* reply) {
  if (reply) reply[0] = '\0';
  if (type == GLOAM_REQUEST_TEST) return testCompile(data, reply);
  if (type >= GLOAM_REQUEST_NEXT_MOVE && type <= GLOAM_REQUEST_NEXT_PARTICLE) {
    ScriptKind kind = static_cast<ScriptKind>(type - GLOAM_REQUEST_NEXT_MOVE);
    if (data) postScriptName(kind, data);
    appendReply(reply, kPostReplies[kind]);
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

void postScriptName(ScriptKind kind, const char* name) {
  if (!name || kind < 0 || kind >= ScriptKindCount) return;
  // Inside the visualiser's own process the engine's view is already open
  // and must stay so; only a view opened here is closed again.
  bool openedHere = controlBlock() == nullptr;
  if (openControlBlock() != 0) return;
  // A name the slot cannot hold is dropped, and the view stays open, so the
  // block lives on for a post from another process meanwhile.
  if (strnlen(name, kMaxPostedName + 1) > kMaxPostedName) return;
  (void)postControlName(kind, name);
  if (openedHere) closeControlBlock();
}

}  // namespace gloam
