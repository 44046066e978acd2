// Where the language's messages go: compile diagnostics by the report mode to
// the console, a caller's buffer or a message box; run-time errors to a
// message box only while script debugging is on. The host chooses what a
// message box is by installing its sink.
#include "script/diagnostics.h"

#include <cstdarg>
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
} diag = {Dialog, nullptr, 0, false, nullptr, printMessageToConsole};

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
      diag.sink("Warble Compile Error", line);
      break;
  }
}

void reportRuntimeError(const char* format, ...) {
  if (!diag.debugging) return;
  char message[kMaxMessage + 1];
  va_list args;
  va_start(args, format);
  formatMessage(message, format, args);
  va_end(args);
  diag.sink("Warble Runtime Error", message);
}

}  // namespace gloam
