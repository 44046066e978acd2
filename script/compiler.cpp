// The parser: a script is a sequence of (DECLARE name element...) blocks; an
// element is a call, a $variable, an [$array index] element, a number, or an
// ignored word. The first error is reported once and fails the compile.
#include "script/compiler.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/files.h"
#include "script/diagnostics.h"
#include "script/functions.h"
#include "script/program.h"
#include "script/reader.h"

namespace gloam {

// The diagnostic for an array element without a valid index, as scripts'
// authors see it; every enclosing element repeats it.
constexpr char kBadIndexMessage[] = "Invalid Array specification";

static int nesting;  // calls and indices open around the element being read
static const CompileObserver* observer;  // told of each block and argument, or null

void setCompileObserver(const CompileObserver* o) { observer = o; }

// Where a token stood, kept until the element it begins is complete.
struct TokenPlace {
  int line;
  int column;
  int length;
};

static TokenPlace placeOfToken(const char* token) {
  return {currentLine(), tokenColumn(), static_cast<int>(strlen(token))};
}

// Tells the observer of the call's newest argument; name is the variable's,
// the array's or the function's as written, null for a number.
static void observeArgument(const CallNode* call, const char* name, TokenPlace at) {
  if (observer && observer->argument)
    observer->argument(observer->context, call, call->count - 1, &call->args[call->count - 1], name, at.line,
                       at.column, at.length);
}

int isIdentifier(const char* text) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(text[0])) return -1;
  for (const char* p = text + 1; *p; p++)
    if (!letter(*p) && !(*p >= '0' && *p <= '9')) return -1;
  return 0;
}

ArgNode* appendArg(CallNode* call) {
  if (call->count == call->capacity) {
    int grown = call->capacity == 0 ? 4 : (call->capacity <= 16 ? call->capacity * 2 : call->capacity + 16);
    ArgNode* args = static_cast<ArgNode*>(realloc(call->args, sizeof(ArgNode) * grown));
    if (!args) return nullptr;
    call->args = args;
    call->capacity = grown;
  }
  ArgNode* arg = &call->args[call->count++];
  memset(arg, 0, sizeof *arg);
  return arg;
}

static void releaseArg(ArgNode* arg) {
  if (arg->kind == Call) {
    releaseCall(arg->call);
  } else if (arg->kind == ArrayElement && arg->element) {
    if (arg->element->index) {
      releaseArg(arg->element->index);
      free(arg->element->index);
    }
    free(arg->element);
  }
}

static void releaseArgs(CallNode* call) {
  for (int i = 0; i < call->count; i++) releaseArg(&call->args[i]);
  free(call->args);
  call->args = nullptr;
  call->count = call->capacity = 0;
}

void releaseCall(CallNode* call) {
  if (!call) return;
  releaseArgs(call);
  free(call->program);
  free(call);
}

// An argument place, or null after reporting "Out of memory".
static ArgNode* newArg(CallNode* call) {
  ArgNode* arg = appendArg(call);
  if (!arg) reportCompileError("Out of memory");
  return arg;
}

static int enterNesting() {
  if (nesting >= kMaxNesting) {
    reportCompileError("Nesting too deep");
    return -1;
  }
  nesting++;
  return 0;
}

static int parseVariable(Script* script, CallNode* call, const char* word) {
  const char* name = word + 1;
  if (isIdentifier(name) != 0) {
    reportCompileError("Invalid variable '%s'", name);
    return -1;
  }
  double* slot = createVariable(script, name);
  if (!slot) {
    reportCompileError("Too many variables");
    return -1;
  }
  TokenPlace at = placeOfToken(word);
  ArgNode* arg = newArg(call);
  if (!arg) return -1;
  arg->kind = Variable;
  arg->slot = slot;
  observeArgument(call, name, at);
  return 0;
}

static int parseNestedCall(Script* script, CallNode* call) {
  if (enterNesting() != 0) return -1;
  int rc = -1;
  const char* name = nextToken(true);
  if (name) {
    FunctionId id = lookupFunction(name);
    TokenPlace at = placeOfToken(name);
    if (id == FunctionId::None) {
      reportCompileError("Invalid function '%s'", name);
    } else if (ArgNode* arg = newArg(call)) {
      int place = call->count - 1;
      CallNode* nested = parseCall(script, id);
      if (nested) {
        arg = &call->args[place];
        arg->kind = Call;
        arg->call = nested;
        observeArgument(call, nested->function->name, at);
        rc = 0;
      }
    }
  }
  nesting--;
  return rc;
}

// Reads the one element of an array index into a temporary call: 0 with the
// index node in *out, or -1 after the reports.
static int parseIndex(Script* script, ArgNode** out) {
  CallNode holder = {};
  if (enterNesting() != 0) {
    reportCompileError("%s", kBadIndexMessage);
    return -1;
  }
  int rc = parseElement(script, &holder);
  nesting--;
  if (rc != 0) {
    releaseArgs(&holder);
    reportCompileError("%s", kBadIndexMessage);
    return -1;
  }
  const char* close = nextToken(true);
  if (!close || strcmp(close, "]") != 0) {
    if (close) reportCompileError("Expected ']'");
    releaseArgs(&holder);
    return -1;
  }
  if (holder.count == 0) {
    free(holder.args);
    reportCompileError("%s", kBadIndexMessage);
    return -1;
  }
  ArgNode* index = static_cast<ArgNode*>(malloc(sizeof(ArgNode)));
  if (!index) {
    releaseArgs(&holder);
    reportCompileError("Out of memory");
    return -1;
  }
  *index = holder.args[0];
  free(holder.args);
  *out = index;
  return 0;
}

static int parseArrayElement(Script* script, CallNode* call) {
  const char* word = nextToken(true);
  if (!word) return -1;
  if (word[0] != '$') {
    reportCompileError("Variable required");
    return -1;
  }
  if (isIdentifier(word + 1) != 0) {
    reportCompileError("Invalid variable '%s'", word + 1);
    return -1;
  }
  TokenPlace at = placeOfToken(word);
  char* name = observer ? strdup(word + 1) : nullptr;  // the token is gone once the index is read
  ScriptArray* array = findArray(script, word + 1);
  ArrayElementRef* ref = static_cast<ArrayElementRef*>(calloc(1, sizeof(ArrayElementRef)));
  ArgNode* arg = array && ref ? newArg(call) : nullptr;
  if (!arg) {
    if (!array && script->arrayCount >= kMaxArrays)
      reportCompileError("Too many arrays");
    else if (!array || !ref)
      reportCompileError("Out of memory");
    free(ref);
    free(name);
    return -1;
  }
  ref->array = array;
  arg->kind = ArrayElement;
  arg->element = ref;
  int place = call->count - 1;
  ArgNode* index = nullptr;
  if (parseIndex(script, &index) != 0) {
    free(name);
    return -1;  // the call's release frees ref
  }
  call->args[place].element->index = index;
  if (name) observeArgument(call, name, at);
  free(name);
  return 0;
}

// Length of the word's leading decimal number: sign, digits, point,
// fraction, exponent. 0 when the word has none.
static size_t decimalPrefix(const char* word) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t n = (word[0] == '-' || word[0] == '+') ? 1 : 0;
  size_t digits = 0;
  while (digit(word[n])) n++, digits++;
  if (word[n] == '.') {
    n++;
    while (digit(word[n])) n++, digits++;
  }
  if (digits == 0) return 0;
  if (word[n] == 'e' || word[n] == 'E') {
    size_t e = n + 1;
    if (word[e] == '-' || word[e] == '+') e++;
    if (digit(word[e])) {
      while (digit(word[e])) e++;
      n = e;
    }
  }
  return n;
}

// The value of a number word: its leading decimal part only, so that
// hexadecimal, "inf" and "nan" forms read no further than a decimal would.
static int numberValue(const char* word, double* value) {
  size_t n = decimalPrefix(word);
  *value = 0.0;
  if (n == 0) return 0;
  char* end = nullptr;
  *value = strtod(word, &end);
  if (end == word + n) return 0;
  char* prefix = strndup(word, n);
  if (!prefix) return -1;
  *value = strtod(prefix, nullptr);
  free(prefix);
  return 0;
}

int parseElement(Script* script, CallNode* call) {
  const char* word = nextToken(true);
  if (!word) return -1;
  char first = word[0];
  if (first == '$') return parseVariable(script, call, word);
  if (first == '(') return parseNestedCall(script, call);
  if (first == ')') return 1;
  if (first == '[') return parseArrayElement(script, call);
  if (first == '-' || first == '.' || (first >= '0' && first <= '9')) {
    double value;
    if (numberValue(word, &value) != 0) {
      reportCompileError("Out of memory");
      return -1;
    }
    TokenPlace at = placeOfToken(word);
    ArgNode* arg = newArg(call);
    if (!arg) return -1;
    arg->kind = Constant;
    arg->value = value;
    observeArgument(call, nullptr, at);
    return 0;
  }
  return 0;  // any other word is ignored
}

// Reports an argument count outside the row's range: 0 when it is within.
static int checkArity(const FunctionDef* row, int n) {
  bool fixed = row->minArgs == row->maxArgs;
  if (n < row->minArgs) {
    if (fixed)
      reportCompileError("Not enough arguments to function '%s' (should be %d)", row->name, row->minArgs);
    else
      reportCompileError("Not enough arguments to function '%s' (should be %d-%d)", row->name, row->minArgs,
                         row->maxArgs);
    return -1;
  }
  if (n > row->maxArgs) {
    if (fixed)
      reportCompileError("Too many arguments to function '%s' (should be %d)", row->name, row->maxArgs);
    else
      reportCompileError("Too many arguments to function '%s' (should be %d-%d)", row->name, row->minArgs,
                         row->maxArgs);
    return -1;
  }
  return 0;
}

CallNode* parseCall(Script* script, FunctionId id) {
  const FunctionDef* row = functionById(id);
  if (!row) return nullptr;
  CallNode* call = static_cast<CallNode*>(calloc(1, sizeof(CallNode)));
  if (!call) return nullptr;
  call->function = row;
  call->handler = row->handler;
  // An argument past the row's maximum is parsed like any other, so that
  // its own errors are the ones reported, and then let go: a call with
  // millions of arguments holds no more than its maximum. The count is
  // checked at the call's ")".
  bool surplus = false;
  int rc;
  while ((rc = parseElement(script, call)) == 0) {
    if (call->count > row->maxArgs) {
      call->count--;
      releaseArg(&call->args[call->count]);
      surplus = true;
    }
  }
  int n = surplus ? row->maxArgs + 1 : call->count;  // past the maximum is all the check needs
  if (rc < 0 || checkArity(row, n) != 0) {
    releaseCall(call);
    return nullptr;
  }
  markPure(call);
  return call;
}

static int readDeclarations(Script* script) {
  for (;;) {
    const char* token = nextToken(false);
    if (!token) return 0;
    if (expectToken(token, "(") != 0) return -1;
    if (!(token = nextToken(true)) || expectToken(token, "DECLARE") != 0) return -1;
    if (!(token = nextToken(true))) return -1;
    if (isIdentifier(token) != 0) {
      reportCompileError("Invalid function name");
      return -1;
    }
    if (script->blockCount >= kMaxBlocks) {
      reportCompileError("Too many blocks");
      return -1;
    }
    char* name = strdup(token);
    if (!name) return -1;
    if (observer && observer->declared)
      observer->declared(observer->context, name, currentLine(), tokenColumn());
    nesting = 0;
    CallNode* body = parseCall(script, FunctionId::Declare);
    if (!body) {
      free(name);
      return -1;
    }
    attachPrograms(script, body);
    script->blockNames[script->blockCount] = name;
    script->blocks[script->blockCount] = body;
    script->blockCount++;
  }
}

// Compiles what the reader has been reset to, naming the result.
static Script* compileFromReader() {
  Script* script = newScript();
  if (!script) return nullptr;
  if (readDeclarations(script) != 0 || !(script->name = strdup(currentScriptName()))) {
    releaseScript(script);
    return nullptr;
  }
  return script;
}

Script* compileScript(const char* fileName) {
  if (!fileName) {
    setCurrentScriptName("Internal");
    resetReader(nullptr);
    return compileFromReader();
  }
  setCurrentScriptName(fileName);
  resetReaderFromText("", 0);  // a refusal is reported at line 0, not at the last compile's line
  // The whole text is read first, within the bound: a FIFO, a device or an
  // endless file never reaches the reader. A file that cannot be opened, and
  // a directory, fail without a report, as they always have.
  char* text = nullptr;
  size_t length = 0;
  if (readRegularFile(fileName, kMaxScriptText, &text, &length) != 0) {
    if (errno == EINVAL) reportCompileError("Not a regular file");
    if (errno == EFBIG) reportCompileError("Script larger than %d MB", kMaxScriptMegabytes);
    return nullptr;
  }
  resetReaderFromText(text, length);
  Script* script = compileFromReader();
  free(text);
  return script;
}

Script* compileText(const char* text, size_t length, const char* name) {
  setCurrentScriptName(name);
  resetReaderFromText(text, length);
  return compileFromReader();
}

}  // namespace gloam
