// The linter: while the compiler reads a script it records, through its
// observer, every block, every variable read or stored and every store into
// something that is no variable; afterwards it weighs what it saw against the
// kind's rows in the exchange table and gives the warnings in line order.
#include "script/lint.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "script/compiler.h"
#include "script/exchange.h"
#include "script/functions.h"

namespace gloam {

constexpr int kMaxSuggestDistance = 2;  // a name further from every known one than this gets no suggestion

// A length of 0, as in {1, 0, 0}, marks a warning about the script as a whole rather than a
// stretch of text.
struct NotePlace {
  int line;
  int column;
  int length;
};

// Each pair of name and array flag has one entry, so $x and [$x] are judged apart. firstRead means
// something only once read is true, and firstSet only once set is true.
struct SeenName {
  std::string name;  // as first written
  bool array;
  bool read;
  bool set;
  NotePlace firstRead;
  NotePlace firstSet;
};

// Repeated declarations each get their own entry, in the order met; judgeBlocks finds duplicates
// by that order.
struct SeenBlock {
  std::string name;
  NotePlace at;
};

struct Warning {
  NotePlace at;
  std::string message;
};

struct LintState {
  int kind;
  std::vector<SeenName> names;
  std::vector<SeenBlock> blocks;
  std::vector<Warning> warnings;
};

// Edit distance, ignoring ASCII case: the fewest inserted, dropped or changed characters that turn
// a into b. Only one row of the table is kept, so row[j] is the distance from the part of a read
// so far to the first j characters of b. "tiem" against "time" gives 2, as a swap counts as two
// changes.
int nameDistance(const char* a, const char* b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  size_t n = std::char_traits<char>::length(b);
  std::vector<int> row(n + 1);
  for (size_t j = 0; j <= n; j++) row[j] = static_cast<int>(j);
  for (size_t i = 1; a[i - 1]; i++) {
    // Holds the previous row's value at j - 1, which the single row is about to overwrite.
    int diagonal = row[0];
    row[0] = static_cast<int>(i);
    for (size_t j = 1; j <= n; j++) {
      int above = row[j];
      int change = diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1);
      // In order: drop a character of a, insert one of b, or change (or keep) the current one.
      row[j] = std::min({above + 1, row[j - 1] + 1, change});
      diagonal = above;
    }
  }
  return row[n];
}

static void warn(LintState* st, NotePlace at, const std::string& message) { st->warnings.push_back({at, message}); }

// Finds or adds the entry. The pointer lasts only until the next name is added, since the vector
// may then move its elements.
static SeenName* seenName(LintState* st, const char* name, bool array) {
  for (SeenName& s : st->names)
    if (s.array == array && compareNames(s.name.c_str(), name) == 0) return &s;
  st->names.push_back({name, array, false, false, {}, {}});
  return &st->names.back();
}

// A name as scripts write it: the layers' names with a small first letter.
static std::string scriptSpelling(const char* name) {
  std::string s = name;
  // A second capital keeps the first one: "Time" becomes "time", while "FFT" stays as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The closest of the candidates to name, if within reach.
struct Suggestion {
  std::string best;
  int distance = 1 << 30;
  void consider(const char* name, const char* candidate) {
    int d = nameDistance(name, candidate);
    // Distance 0 is the name itself, perhaps in other case, and is no suggestion. On a tie the
    // earlier candidate stays, so the order of the consider calls matters.
    if (d > 0 && d < distance) {
      distance = d;
      best = candidate;
    }
  }
  bool found(const char* name) const {
    // Half the name's length at most, so that short names are not "corrected" into others.
    int limit = std::min(kMaxSuggestDistance, static_cast<int>(std::char_traits<char>::length(name)) / 2);
    // A three-letter name allows distance 1, four letters or more allow 2. A single letter allows
    // 0, which consider never records, so it gets no suggestion.
    return !best.empty() && distance <= limit;
  }
};

// Offers each exchanged name of the kind in one of the roles, numbered rows
// by their first few names.
static void considerRows(Suggestion* s, int kind, const char* name, bool block, ExchangeRole a, ExchangeRole b) {
  // A negative kind means the kind is unknown, so the rows of every kind are offered.
  uint32_t mask = kind < 0 ? AllKinds : kindBit(kind);
  for (const ExchangeRow* row = exchangeRows(); row->name; row++) {
    if (row->block != block || !(row->kinds & mask) || (row->role != a && row->role != b)) continue;
    if (!row->numbered) {
      s->consider(name, scriptSpelling(row->name).c_str());
      continue;
    }
    // The name of a numbered row is a printf format that takes the index, counted from 0.
    for (int i = 0; i < row->numbered; i++) {
      char numbered[64];
      snprintf(numbered, sizeof numbered, row->name, i);
      s->consider(name, scriptSpelling(numbered).c_str());
    }
  }
}

static void onDeclared(void* context, const char* name, int line, int column) {
  LintState* st = static_cast<LintState*>(context);
  st->blocks.push_back({name, {line, column, static_cast<int>(std::char_traits<char>::length(name))}});
}

// Relies on blocks being recorded as they are declared: the last one is the block whose arguments
// are now being seen.
static bool inInit(const LintState* st) {
  return !st->blocks.empty() && compareNames(st->blocks.back().name.c_str(), exchangeName(Exchange::InitBlock)) == 0;
}

// Sorts each argument into a read, a store, or a store into something that cannot hold a value.
// Only the first place of each read and store is kept, for judgeNames to report.
static void onArgument(void* context, const CallNode* call, int index, const ArgNode* arg, const char* name, int line,
                       int column, int length) {
  LintState* st = static_cast<LintState*>(context);
  NotePlace at = {line, column, length};
  const FunctionDoc* doc = call->function ? functionDoc(call->function->id) : nullptr;
  // Bit i of stores marks argument i as a target: with stores = 2, only argument 1 is written. The
  // index check keeps the shift in range; later arguments, and calls without a function or doc,
  // count as reads.
  bool stored = doc && index < 32 && (doc->stores >> index & 1u);
  if (arg->kind == Variable || arg->kind == ArrayElement) {
    SeenName* seen = seenName(st, name, arg->kind == ArrayElement);
    if (!stored) {
      if (!seen->read) seen->firstRead = at;
      seen->read = true;
      return;
    }
    if (!seen->set) seen->firstSet = at;
    seen->set = true;
    const ExchangeRow* row = arg->kind == Variable ? findExchangeVariable(st->kind, name) : nullptr;
    // Given at every such store, not just the first, and only when the kind is known.
    if (st->kind >= 0 && row && row->role == LayerFlag && !inInit(st))
      warn(st, at, "$" + std::string(name) + " is set outside init: the " + kindNoun(st->kind) +
                       " layer reads it once, after init");
    return;
  }
  // Constants and calls are ordinary as inputs; only as targets are they worth a warning. Past
  // this point call->function is set, because stored needs a doc.
  if (!stored) return;
  std::string what = arg->kind == Constant ? "a number" : "a call of " + std::string(name ? name : "?");
  warn(st, at, "the target of " + std::string(call->function->name) + " is " + what +
                   ", which cannot be stored into: write a $variable or [$array index] there");
}

static void judgeBlocks(LintState* st) {
  const char* noun = kindNoun(st->kind);
  if (st->blocks.empty()) {
    warn(st, {1, 0, 0}, std::string("the script is empty: the ") + noun + " layer runs nothing of it");
    return;
  }
  // May be null, in which case the check for a missing main block is left out.
  const char* main = mainBlockName(st->kind);
  bool haveMain = false;
  for (size_t i = 0; i < st->blocks.size(); i++) {
    const SeenBlock& b = st->blocks[i];
    const char* name = b.name.c_str();
    if (main && compareNames(name, main) == 0) haveMain = true;
    bool again = false;
    for (size_t j = 0; j < i && !again; j++) again = compareNames(st->blocks[j].name.c_str(), name) == 0;
    // A repeat gets this warning alone; the unknown-name check below has already been made for its
    // first declaration.
    if (again) {
      warn(st, b.at, "block '" + b.name + "' is declared again: the layer runs only the first");
      continue;
    }
    // With an unknown kind there is no telling which blocks the layer runs.
    if (st->kind < 0 || findExchangeBlock(st->kind, name)) continue;
    Suggestion s;
    considerRows(&s, st->kind, name, true, MainBlock, ExtraBlock);
    std::string message = "block '" + b.name + "' is never run by the " + noun + " layer";
    if (s.found(name)) message += ": did you mean '" + s.best + "'?";
    warn(st, b.at, message);
  }
  if (main && !haveMain)
    warn(st, {1, 0, 0}, std::string("no '") + main + "' block: the " + noun + " layer draws nothing with this script");
}

static void judgeNames(LintState* st) {
  for (const SeenName& n : st->names) {
    const char* name = n.name.c_str();
    std::string shown = n.array ? "[$" + n.name + "]" : "$" + n.name;
    const ExchangeRow* row = n.array ? nullptr : findExchangeVariable(st->kind, name);
    // A variable that the layer itself sets may be read without a store in the script.
    if (n.read && !n.set && !(row && row->role == LayerSets)) {
      Suggestion s;
      if (!n.array) considerRows(&s, st->kind, name, false, LayerSets, LayerSets);
      // Names the script does set are candidates too, so a misspelt read can be matched to the
      // script's own variable.
      for (const SeenName& other : st->names)
        if (other.array == n.array && other.set) s.consider(name, other.name.c_str());
      std::string message = s.found(name) ? shown + ": did you mean " + (n.array ? "[$" + s.best + "]" : "$" + s.best) +
                                                "? (" + shown + " is read but never set)"
                                          : shown + " is read but never set";
      warn(st, n.firstRead, message);
    }
    // The mirror case: a store is useful without a read in the script if the layer picks the value
    // up.
    if (n.set && !n.read && !(row && (row->role == LayerReads || row->role == LayerFlag))) {
      Suggestion s;
      // Arrays get no candidates here, so found is false for them and the message with a plain $
      // is only built for variables.
      if (!n.array) considerRows(&s, st->kind, name, false, LayerReads, LayerFlag);
      std::string message = s.found(name) ? shown + ": did you mean $" + s.best + "? (" + shown +
                                                " is set but never read)"
                                          : shown + " is set but never read";
      warn(st, n.firstSet, message);
    }
  }
}

// Compiles through compile with the observer installed, then judges.
template <typename Compile>
static int lintWith(Compile compile, const char* name, int kind, bool symbols, LintSink sink, void* context) {
  LintState st;
  // The kind may still be negative after this; the checks that need one then stand aside.
  st.kind = kind < 0 ? kindOfFileName(name) : kind;
  CompileObserver observer = {onDeclared, onArgument, &st};
  setCompileObserver(&observer);
  Script* script = compile();
  // Must come before any return, since the observer and the state it points to are locals of this
  // function.
  setCompileObserver(nullptr);
  if (!script) return -1;
  // The script was compiled only to drive the observer. The state holds its own copies of the
  // names, so judging can follow the release.
  releaseScript(script);
  judgeBlocks(&st);
  judgeNames(&st);
  // Being stable, the sort keeps block warnings ahead of name warnings at the same place.
  std::stable_sort(st.warnings.begin(), st.warnings.end(), [](const Warning& a, const Warning& b) {
    return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
  });
  for (const Warning& w : st.warnings) {
    // The note borrows its text from the local state, so the sink must copy whatever it wants to
    // keep after the call.
    LintNote note = {LintWarning, w.at.line, w.at.column, w.at.length, nullptr, w.message.c_str()};
    sink(context, &note);
  }
  // Symbols follow all warnings, in the order first seen, and are not part of the returned count.
  // Repeated blocks are listed each time.
  if (symbols) {
    for (const SeenBlock& b : st.blocks) {
      LintNote note = {LintBlockDeclared, b.at.line, b.at.column, b.at.length, b.name.c_str(), nullptr};
      sink(context, &note);
    }
    for (const SeenName& n : st.names) {
      if (!n.set || n.array) continue;
      LintNote note = {LintVariableSet, n.firstSet.line, n.firstSet.column, n.firstSet.length, n.name.c_str(), nullptr};
      sink(context, &note);
    }
  }
  return static_cast<int>(st.warnings.size());
}

// Returns the number of warnings, or -1 if the script does not compile, in which case the sink is
// never called.
int lintFile(const char* fileName, int kind, bool symbols, LintSink sink, void* context) {
  return lintWith([&] { return compileScript(fileName); }, fileName, kind, symbols, sink, context);
}

// The name serves the compiler and, when kind is negative, also decides the kind.
int lintText(const char* text, size_t length, const char* name, int kind, bool symbols, LintSink sink,
             void* context) {
  return lintWith([&] { return compileText(text, length, name); }, name, kind, symbols, sink, context);
}

}  // namespace gloam
