// Diagnostics of the language: compile errors go to the console, a caller's
// buffer or a message box by the report mode; run-time errors go to a
// message box only while script debugging is on. The box is the host's
// message sink.
#pragma once

#include <cstddef>

namespace gloam {

enum ReportMode : int {
  Dialog = 0,
  Console = 1,
  CallerBuffer = 2,
};

constexpr int kMaxMessage = 1023;  // longest formatted message, in characters

void setReportMode(ReportMode mode);
ReportMode reportMode();
// The buffer that receives diagnostics in CallerBuffer mode (null for none);
// writes never go past capacity bytes, the terminating NUL included.
void setCallerBuffer(char* buffer, size_t capacity);
// The caller buffer in force (null for none), with its capacity in *capacity.
char* callerBuffer(size_t* capacity);

void setScriptDebugging(bool on);
bool scriptDebugging();

// The name diagnostics name: the file being compiled, or "Internal".
void setCurrentScriptName(const char* name);
const char* currentScriptName();

// Where message boxes go: the host installs its sink (a dialog in the module,
// the console in the checker). Until one is installed, or after null, they
// go to the console.
using MessageSink = void (*)(const char* caption, const char* text);
void setMessageSink(MessageSink sink);
// A message box's content taken apart, for a sink that shows it its own way
// (a line over the picture): whether it is a run-time error, the script it
// names, the line of a compile error (0 for a run-time one), the message
// alone, and the box's caption and whole text.
struct Report {
  bool runtime;
  const char* script;
  int line;
  const char* message;
  const char* caption;
  const char* text;
};
using ReportSink = void (*)(const Report* report);
// Installs the sink that takes every message box in place of the message
// sink; null gives them back to the message sink.
void setReportSink(ReportSink sink);
// The console sink: caption and text on standard error, one line each.
void printMessageToConsole(const char* caption, const char* text);

// Where Console mode's compile diagnostics go instead of standard error (the
// checker's other formats, the language server): line and the token's column
// as the reader has them, and the message. Null restores the printing.
using CompileErrorHook = void (*)(void* context, int line, int column, const char* message);
void setCompileErrorHook(CompileErrorHook hook, void* context);

void reportCompileError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Shows a run-time message ("Sciprt: NAME\n\n..."); within a turn that a
// layer began for the script of that name, each distinct message is shown
// once, not once per evaluation.
void reportRuntimeError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Begins a turn of the script of that name in its layer: its messages may
// be shown once again.
void beginReportTurn(const char* scriptName);

// Every choice back to load: report mode Dialog, no caller buffer, script
// debugging off, the console sink, no script name and no turns begun (tests).
void resetDiagnostics();

// Appends text to a bounded NUL-terminated buffer, cutting what does not fit.
void appendBounded(char* buffer, size_t capacity, const char* text);

}  // namespace gloam
