// The linter: compiles a script as the checker does and then judges it
// against what its kind's layer runs and exchanges (script/exchange.def):
// blocks the layer never runs, variables read but never set or set but never
// read, a missing main block, stores into numbers or calls, flags set outside
// init. It runs nothing.
#pragma once

#include <cstddef>

namespace gloam {

enum LintNoteKind : int {
  LintWarning = 1,
  LintVariableSet = 2,  // where a variable is first set: name is the variable's
  LintBlockDeclared = 3,  // where a block is declared: name is the block's
};

struct LintNote {
  LintNoteKind kind;
  int line;    // from 1
  int column;  // in bytes from 0 within the line
  int length;  // of the token the note is about, in bytes (0 for the whole line)
  const char* name;  // the variable or block, for the symbol notes; null for a warning
  const char* message;  // the warning's text; null for the symbol notes
};
using LintSink = void (*)(void* context, const LintNote* note);

// Compiles the file (compileScript) and, when it compiled, hands every
// warning to sink in the order of their lines, and with symbols also the
// symbol notes. kind is GLOAM_KIND_*, or -1 to take it from the name's
// extension. Compile errors are reported through the diagnostics as always.
// The number of warnings, or -1 when the script did not compile.
int lintFile(const char* fileName, int kind, bool symbols, LintSink sink, void* context);
// The same for in-memory text compiled under the name.
int lintText(const char* text, size_t length, const char* name, int kind, bool symbols, LintSink sink,
             void* context);

// The edit distance between two names, ignoring case: the fewest letters to
// insert, delete or change.
int nameDistance(const char* a, const char* b);

}  // namespace gloam
