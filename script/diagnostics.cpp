// Where the language's messages go: compile diagnostics by the report mode to
// the console, a caller's buffer or a message box; run-time errors to a
// message box only while script debugging is on. The host chooses what a
// message box is by installing its sink.
#include "script/diagnostics.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "script/reader.h"

namespace gloam {

static struct {
  ReportMode mode;
  char* buffer;
  size_t capacity;
  bool debugging;
  char* scriptName;  // owned copy
  MessageSink sink;
  CompileErrorHook hook;  // Console mode's diagnostics, when set
  void* hookContext;
  ReportSink reportSink;  // takes the message boxes when set
} diag = {Dialog, nullptr, 0, false, nullptr, printMessageToConsole, nullptr, nullptr, nullptr};

void setReportSink(ReportSink sink) { diag.reportSink = sink; }

void setCompileErrorHook(CompileErrorHook hook, void* context) {
  diag.hook = hook;
  diag.hookContext = context;
}

void printMessageToConsole(const char* caption, const char* text) {
  fprintf(stderr, "%s\n%s\n", caption, text);
  fflush(stderr);
}

void setMessageSink(MessageSink sink) { diag.sink = sink ? sink : printMessageToConsole; }

void setReportMode(ReportMode mode) { diag.mode = mode; }
ReportMode reportMode() { return diag.mode; }

void setCallerBuffer(char* buffer, size_t capacity) {
  diag.buffer = buffer;
  diag.capacity = buffer ? capacity : 0;
}

char* callerBuffer(size_t* capacity) {
  *capacity = diag.capacity;
  return diag.buffer;
}

void setScriptDebugging(bool on) { diag.debugging = on; }
bool scriptDebugging() { return diag.debugging; }

void setCurrentScriptName(const char* name) {
  size_t n = strlen(name);
  char* copy = static_cast<char*>(malloc(n + 1));
  if (!copy) return;
  memcpy(copy, name, n + 1);
  free(diag.scriptName);
  diag.scriptName = copy;
}

const char* currentScriptName() { return diag.scriptName ? diag.scriptName : "Internal"; }

void appendBounded(char* buffer, size_t capacity, const char* text) {
  if (!buffer || capacity == 0) return;
  size_t used = strnlen(buffer, capacity - 1);
  size_t room = capacity - 1 - used;
  size_t n = strlen(text);
  if (n > room) n = room;
  memcpy(buffer + used, text, n);
  buffer[used + n] = '\0';
}

// Formats into message, cut to kMaxMessage characters.
static void formatMessage(char* message, const char* format, va_list args) {
  vsnprintf(message, kMaxMessage + 1, format, args);
}

void reportCompileError(const char* format, ...) {
  char message[kMaxMessage + 1];
  va_list args;
  va_start(args, format);
  formatMessage(message, format, args);
  va_end(args);

  char line[kMaxMessage + 64];
  switch (diag.mode) {
    case Console:
      if (diag.hook)
        diag.hook(diag.hookContext, currentLine(), tokenColumn(), message);
      else
        fprintf(stderr, "Error: %d: %s\n", currentLine(), message);
      break;
    case CallerBuffer:
      if (!diag.buffer) break;
      if (snprintf(line, sizeof line, "Error: %d: %s\n", currentLine(), message) < 0) break;
      appendBounded(diag.buffer, diag.capacity, line);
      break;
    case Dialog:
      if (!diag.debugging) break;
      // The box's text is cut to the longest message, like the message itself.
      if (snprintf(line, kMaxMessage + 1, "Script: %s\nLine: %d\n\n%s", currentScriptName(), currentLine(),
                   message) < 0)
        break;
      if (diag.reportSink) {
        Report report = {false, currentScriptName(), currentLine(), message, "Warble Compile Error", line};
        diag.reportSink(&report);
        break;
      }
      diag.sink("Warble Compile Error", line);
      break;
  }
}

constexpr int kReportTurns = 32;    // scripts whose turn is remembered: every layer's, with room to spare
constexpr int kTurnMessages = 16;   // distinct messages remembered a turn; more are shown each time
constexpr int kTurnNameSize = 256;  // names compare on this many characters at most
constexpr char kRuntimePrefix[] = "Sciprt: ";  // how every run-time message names its script

// The messages already shown in one script's turn, by a hash of their text.
struct ReportTurn {
  char name[kTurnNameSize];
  uint64_t shown[kTurnMessages];
  int32_t count;
};

static struct {
  ReportTurn turns[kReportTurns];
  int32_t used;
  int32_t next;  // the turn given up for the next new name once all are used
} reportTurns;

static uint64_t messageHash(const char* text) {
  uint64_t h = 14695981039346656037ull;
  for (const char* p = text; *p; p++) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
  return h;
}

// The turn of the script a message names, or null when none was begun.
static ReportTurn* turnOf(const char* message) {
  size_t prefix = sizeof kRuntimePrefix - 1;
  if (strncmp(message, kRuntimePrefix, prefix) != 0) return nullptr;
  const char* name = message + prefix;
  const char* end = strstr(name, "\n\n");
  size_t n = end ? static_cast<size_t>(end - name) : strlen(name);
  if (n >= kTurnNameSize) n = kTurnNameSize - 1;
  for (int32_t i = 0; i < reportTurns.used; i++) {
    ReportTurn& t = reportTurns.turns[i];
    if (strlen(t.name) == n && strncmp(t.name, name, n) == 0) return &t;
  }
  return nullptr;
}

void beginReportTurn(const char* scriptName) {
  char name[kTurnNameSize];
  snprintf(name, sizeof name, "%s", scriptName ? scriptName : "");
  ReportTurn* turn = nullptr;
  for (int32_t i = 0; i < reportTurns.used && !turn; i++)
    if (strcmp(reportTurns.turns[i].name, name) == 0) turn = &reportTurns.turns[i];
  if (!turn && reportTurns.used < kReportTurns) turn = &reportTurns.turns[reportTurns.used++];
  if (!turn) {
    turn = &reportTurns.turns[reportTurns.next];
    reportTurns.next = (reportTurns.next + 1) % kReportTurns;
  }
  memcpy(turn->name, name, sizeof name);
  turn->count = 0;
}

// True when the message was shown before in its script's turn; otherwise
// notes it as shown.
static bool shownThisTurn(const char* message) {
  ReportTurn* turn = turnOf(message);
  if (!turn) return false;
  uint64_t h = messageHash(message);
  for (int32_t i = 0; i < turn->count; i++)
    if (turn->shown[i] == h) return true;
  if (turn->count < kTurnMessages) turn->shown[turn->count++] = h;
  return false;
}

void reportRuntimeError(const char* format, ...) {
  if (!diag.debugging) return;
  char message[kMaxMessage + 1];
  va_list args;
  va_start(args, format);
  formatMessage(message, format, args);
  va_end(args);
  if (shownThisTurn(message)) return;
  if (diag.reportSink) {
    // The script's name and the message after it, as every run-time message
    // begins "Sciprt: NAME" and a blank line.
    char name[kTurnNameSize] = "";
    const char* rest = message;
    size_t prefix = sizeof kRuntimePrefix - 1;
    if (strncmp(message, kRuntimePrefix, prefix) == 0) {
      const char* end = strstr(message + prefix, "\n\n");
      size_t n = end ? static_cast<size_t>(end - message - prefix) : strlen(message + prefix);
      snprintf(name, sizeof name, "%.*s", static_cast<int>(n), message + prefix);
      rest = end ? end + 2 : message + prefix + n;
    }
    Report report = {true, name, 0, rest, "Warble Runtime Error", message};
    diag.reportSink(&report);
    return;
  }
  diag.sink("Warble Runtime Error", message);
}

void resetDiagnostics() {
  free(diag.scriptName);
  diag = {Dialog, nullptr, 0, false, nullptr, printMessageToConsole, nullptr, nullptr, nullptr};
  memset(&reportTurns, 0, sizeof reportTurns);
}

}  // namespace gloam
