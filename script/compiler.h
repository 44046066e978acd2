// The parser: turns a script's tokens into a Script of declared blocks, each a
// tree of calls to rows of the built-in function table. It checks grammar,
// function names, argument counts and variable names, and evaluates nothing.
#pragma once

#include <cstddef>

#include "script/script.h"

namespace gloam {

constexpr int kMaxScriptMegabytes = 16;  // script text beyond this is refused; the largest honest scripts are kilobytes
constexpr size_t kMaxScriptText = static_cast<size_t>(kMaxScriptMegabytes) << 20;
constexpr int kMaxNesting = 256;  // calls and indices deeper than this keep recursion far from the stack's end

// The compiled Script, or null on failure (diagnostics reported). Without a
// file name the built-in source is compiled under the name "Internal". Only
// a regular file of at most kMaxScriptText bytes is read; a FIFO or device
// is refused with "Not a regular file", a longer file with "Script larger
// than 16 MB", and a missing file or a directory fails without a report.
Script* compileScript(const char* fileName);
// Compiles in-memory text as if it were a file of that name.
Script* compileText(const char* text, size_t length, const char* name);

// The complete CallNode for the row with id, or null after a report.
CallNode* parseCall(Script* script, FunctionId id);
// 0 when an element was read (or a word ignored), 1 at the call's ")",
// -1 on a reported error.
int parseElement(Script* script, CallNode* call);
// A new last argument place, or null when memory is exhausted.
ArgNode* appendArg(CallNode* call);
// Releases a call with all its argument nodes, nested calls and element refs.
void releaseCall(CallNode* call);

// What a compile tells a watcher such as the linter, as it reads: each block
// declared (before its body), and each argument added to a call once it is
// complete. Lines count from 1, columns in bytes from 0; name is the
// variable's or array's without "$", or the called function's row name, and
// null for a number. A call whose function is null holds an array's index.
struct CompileObserver {
  void (*declared)(void* context, const char* name, int line, int column);
  void (*argument)(void* context, const CallNode* call, int index, const ArgNode* arg, const char* name, int line,
                   int column, int length);
  void* context;
};
// Installs the observer for the compiles that follow; null for none.
void setCompileObserver(const CompileObserver* observer);

// 0 if text is an identifier, -1 otherwise.
int isIdentifier(const char* text);

}  // namespace gloam
