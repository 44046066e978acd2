// The token reader: turns the text of one script, from a file read by lines
// or from the built-in source, into brackets and words for the parser, drops
// comments and counts lines for the diagnostics.
#pragma once

#include <cstdio>

namespace gloam {

// Copies text as the built-in source; the next compile without a file reads it.
void setBuiltinSource(const char* text);

// Starts a compile: reads from file, or from the built-in source when null.
// The line counter starts at 0.
void resetReader(FILE* file);

// Reads from an in-memory text instead of a file (fuzzing and tests): the
// text is read by lines like a file. It must outlive the compile.
void resetReaderFromText(const char* text, size_t length);

// The next token, valid until the next call, or null at the end of input;
// with reportEnd the end also reports "Unexpected end of file".
const char* nextToken(bool reportEnd);

// 0 when token equals expected ignoring case; otherwise reports
// "Expected '%s' but got '%s'" and gives -1.
[[nodiscard]] int expectToken(const char* token, const char* expected);

// Lines read so far in the current compile.
int currentLine();
// Where in its line (counted in bytes from 0) the last token given starts.
int tokenColumn();

}  // namespace gloam
