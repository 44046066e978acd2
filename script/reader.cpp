// The token reader: brackets are tokens of their own, words run to the next
// white space or bracket, and "//" cuts the rest of a line. Input comes from
// a file by lines, from the built-in source as one line, or from memory.
#include "script/reader.h"

#include <cstdlib>
#include <cstring>

#include "script/diagnostics.h"
#include "script/script.h"

namespace gloam {

constexpr size_t kFileLineSize = 8191;  // one read takes at most 8190 characters, as fgets with 8191

enum SourceKind { FromFile, FromBuiltin, FromText };

static struct {
  SourceKind kind;
  FILE* file;
  const char* text;  // FromText: the whole input
  size_t textLength;
  size_t textPos;
  char* line;  // the line being read, NUL-terminated
  size_t lineCapacity;
  size_t position;
  bool haveLine;
  bool endOfInput;
  int lineCount;
  int pushBack;  // 0 means none
  int pushBackColumn;  // where in its line the pushed-back character stood
  int charColumn;      // where in its line the last character handed out stood
  int tokenColumn;     // where in its line the current token starts
  char* token;
  size_t tokenLength;
  size_t tokenCapacity;
  char* builtin;  // owned
  bool builtinPending;
} rd;

void setBuiltinSource(const char* text) {
  size_t n = strlen(text);
  char* copy = static_cast<char*>(malloc(n + 1));
  if (!copy) return;
  memcpy(copy, text, n + 1);
  free(rd.builtin);
  rd.builtin = copy;
  rd.builtinPending = true;
}

static void resetState() {
  rd.position = 0;
  rd.haveLine = false;
  rd.endOfInput = false;
  rd.lineCount = 0;
  rd.pushBack = 0;
}

void resetReader(FILE* file) {
  rd.kind = file ? FromFile : FromBuiltin;
  rd.file = file;
  resetState();
}

void resetReaderFromText(const char* text, size_t length) {
  rd.kind = FromText;
  rd.file = nullptr;
  rd.text = text;
  rd.textLength = length;
  rd.textPos = 0;
  resetState();
}

int currentLine() { return rd.lineCount; }
int tokenColumn() { return rd.tokenColumn; }

static bool reserveLine(size_t n) {
  if (n <= rd.lineCapacity) return true;
  char* grown = static_cast<char*>(realloc(rd.line, n));
  if (!grown) return false;
  rd.line = grown;
  rd.lineCapacity = n;
  return true;
}

// Fills the line buffer from memory the way fgets would from a file.
static bool readTextLine() {
  if (rd.textPos >= rd.textLength) return false;
  size_t n = 0;
  while (n < kFileLineSize - 1 && rd.textPos < rd.textLength) {
    char c = rd.text[rd.textPos++];
    rd.line[n++] = c;
    if (c == '\n') break;
  }
  rd.line[n] = '\0';
  return true;
}

static void readLine() {
  if (rd.endOfInput) return;
  bool got = false;
  if (rd.kind == FromBuiltin) {
    if (rd.builtinPending && rd.builtin) {
      got = reserveLine(strlen(rd.builtin) + 2);
      if (got) strcpy(rd.line, rd.builtin);
      rd.builtinPending = false;
    }
  } else if (reserveLine(kFileLineSize)) {
    got = rd.kind == FromFile ? fgets(rd.line, kFileLineSize, rd.file) != nullptr : readTextLine();
  }
  if (!got) {
    rd.endOfInput = true;
    return;
  }
  if (char* comment = strstr(rd.line, "//")) {
    comment[0] = '\n';
    comment[1] = '\0';
  }
  rd.lineCount++;
  rd.position = 0;
  rd.haveLine = true;
}

// The next character, 0 at the end of input.
static int readChar() {
  if (rd.pushBack) {
    int c = rd.pushBack;
    rd.pushBack = 0;
    rd.charColumn = rd.pushBackColumn;
    return c;
  }
  for (;;) {
    if (rd.endOfInput) return 0;
    if (rd.haveLine && rd.line[rd.position] != '\0') {
      rd.charColumn = static_cast<int>(rd.position);
      return static_cast<unsigned char>(rd.line[rd.position++]);
    }
    readLine();
  }
}

static bool isWhite(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
static bool isBracket(int c) { return c == '(' || c == ')' || c == '[' || c == ']'; }

static bool appendTokenChar(int c) {
  if (rd.tokenLength + 2 > rd.tokenCapacity) {
    size_t grown = rd.tokenCapacity ? rd.tokenCapacity * 2 : 64;
    char* more = static_cast<char*>(realloc(rd.token, grown));
    if (!more) return false;
    rd.token = more;
    rd.tokenCapacity = grown;
  }
  rd.token[rd.tokenLength++] = static_cast<char>(c);
  rd.token[rd.tokenLength] = '\0';
  return true;
}

const char* nextToken(bool reportEnd) {
  int c = readChar();
  while (isWhite(c)) c = readChar();
  if (c == 0) {
    if (reportEnd) reportCompileError("Unexpected end of file");
    return nullptr;
  }
  rd.tokenLength = 0;
  rd.tokenColumn = rd.charColumn;
  if (!appendTokenChar(c)) return nullptr;
  if (isBracket(c)) return rd.token;
  for (;;) {
    c = readChar();
    if (c == 0) break;
    if (isWhite(c) || isBracket(c)) {
      rd.pushBack = c;
      rd.pushBackColumn = rd.charColumn;
      break;
    }
    if (!appendTokenChar(c)) break;
  }
  return rd.token;
}

int expectToken(const char* token, const char* expected) {
  if (compareNames(token, expected) == 0) return 0;
  reportCompileError("Expected '%s' but got '%s'", expected, token);
  return -1;
}

}  // namespace gloam
