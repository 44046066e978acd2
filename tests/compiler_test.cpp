// The reader, the parser and the script model: tokens, the compile
// diagnostics with their line numbers, the shape of compiled calls,
// variables and arrays.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "script/compiler.h"
#include "script/diagnostics.h"
#include "script/reader.h"
#include "script/script.h"
#include "tests/test_support.h"

using namespace gloam;

namespace {

// Feeds script text to the reader and the compiler and checks tokens, exact diagnostics, the
// compiled call tree, and the storage of variables and arrays. Most compiler tests go through
// compile, which routes diagnostics into a buffer and returns them beside the script; a null
// script means the text was refused, and any other script belongs to the test, which releases it.
// Report mode, caller buffer, debugging flag, message sink and pending built-in source are shared
// state outside the scripts, so tests that change the reporting put it back before they end. The
// variable and array tests skip compilation where they can and work on a script from newScript.
struct Compiled {
  Script* script;
  std::string diagnostics;
};

// Compiles text with the diagnostics collected in a caller buffer.
Compiled compile(const std::string& text) {
  static char buffer[1 << 16];
  // The buffer is static and a clean compile writes nothing to it, so without this the previous
  // call's diagnostics would be returned again.
  buffer[0] = '\0';
  setReportMode(CallerBuffer);
  setCallerBuffer(buffer, sizeof buffer);
  Script* script = compileText(text.data(), text.size(), "test.sms");
  setReportMode(Dialog);
  setCallerBuffer(nullptr, 0);
  // The text is copied into the std::string, so the result stays valid when the next call reuses
  // the buffer.
  return {script, buffer};
}

// Reads until nextToken returns null and copies each token at once, so the result does not depend
// on how long the reader keeps its token storage.
std::vector<std::string> tokens(const std::string& text) {
  resetReaderFromText(text.data(), text.size());
  std::vector<std::string> out;
  while (const char* t = nextToken(false)) out.push_back(t);
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

}  // namespace

// Brackets are tokens of their own even without spaces around them, and "//" ends a token in
// mid-word: "a//b" gives only a. A comment stops at the line end, so the 2 in "1//note\n2" is
// still read. A form feed does not separate words, while tab and carriage return do.
TEST(Reader, SplitsBracketsWordsAndComments) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    V expected;
  } cases[] = {
      {"(set $a 1)", {"(", "set", "$a", "1", ")"}},
      {"$a[1]", {"$a", "[", "1", "]"}},
      {"]x", {"]", "x"}},
      {"(+ 1 2)//sum", {"(", "+", "1", "2", ")"}},
      {"a//b", {"a"}},
      {"1//note\n2", {"1", "2"}},
      {"a\fb\tc\r\nd", {"a\fb", "c", "d"}},
      {"   \n// only a comment\n\t", {}},
      {"x;y #z \"q\"", {"x;y", "#z", "\"q\""}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens(c.text), c.expected) << c.text;
}

TEST(Reader, BuiltinSourceIsOneLine) {
  setBuiltinSource("(declare a\n(set $x 1)) // (declare b)\n(declare c)");
  // A null path makes the reader take the source set by setBuiltinSource instead of a file.
  resetReader(nullptr);
  std::vector<std::string> out;
  while (const char* t = nextToken(false)) out.push_back(t);
  // The nine tokens are ( declare a ( set $x 1 ) ) from the first two lines, which also shows that
  // a newline still separates words in built-in text.
  EXPECT_EQ(out.size(), 9u);  // everything after "//" is gone, the later lines included
  EXPECT_EQ(currentLine(), 1);
}

TEST(Reader, LongTokensAreReadWhole) {
  std::string name(100000, 'v');
  Compiled c = compile("(declare a (set $" + name + " 1))");
  ASSERT_NE(c.script, nullptr);
  // The name is stored whole and without its leading $.
  EXPECT_EQ(std::string(c.script->variables->name), name);
  releaseScript(c.script);
}

TEST(Compiler, Diagnostics) {
  struct Case {
    std::string text;
    std::string diagnostics;
  } cases[] = {
      {"(declare a 1))", "Error: 1: Expected '(' but got ')'\n"},
      {"(block 1)", "Error: 1: Expected 'DECLARE' but got 'block'\n"},
      {"declare a", "Error: 1: Expected '(' but got 'declare'\n"},
      {"(declare 1x 1)", "Error: 1: Invalid function name\n"},
      {"(declare) (x)", "Error: 1: Invalid function name\n"},
      {"(declare a (foo 1))", "Error: 1: Invalid function 'foo'\n"},
      {"(declare a (sin))", "Error: 1: Not enough arguments to function 'SIN' (should be 1)\n"},
      {"(declare a (+ 1))", "Error: 1: Not enough arguments to function '+' (should be 2-9999)\n"},
      {"(declare a (mod 1 2 3))", "Error: 1: Too many arguments to function '%' (should be 2)\n"},
      {"(declare a (if 1 2 3 4))", "Error: 1: Too many arguments to function 'IF' (should be 2-3)\n"},
      {"(declare a (set $1x 2))", "Error: 1: Invalid variable '1x'\n"},
      {"(declare a (set [x 1] 2))", "Error: 1: Variable required\n"},
      {"(declare a (set [$1 1] 2))", "Error: 1: Invalid variable '1'\n"},
      {"(declare a (set [$x 1 2] 3))", "Error: 1: Expected ']'\n"},
      {"(declare a (set [$x] 2))", "Error: 1: Expected ']'\n"},
      {"(declare a (set [$x foo] 2))", "Error: 1: Invalid Array specification\n"},
      {"(declare a (set [$x ))", "Error: 1: Invalid Array specification\n"},
      {"(declare a (set [$x (foo)] 1))", "Error: 1: Invalid function 'foo'\nError: 1: Invalid Array specification\n"},
      {"(declare a (set [$x [$y (foo)]] 1))",
       "Error: 1: Invalid function 'foo'\nError: 1: Invalid Array specification\n"
       "Error: 1: Invalid Array specification\n"},
      {"(declare a (+ 1 2", "Error: 1: Unexpected end of file\n"},
      {"\n\n(declare a\n (foo))", "Error: 4: Invalid function 'foo'\n"},
      {"(declare a\n\n\n\n\n\n\n\n\n(+ 1 2)\n", "Error: 10: Unexpected end of file\n"},
  };
  for (const Case& c : cases) {
    Compiled r = compile(c.text);
    EXPECT_EQ(r.script, nullptr) << c.text;
    EXPECT_EQ(r.diagnostics, c.diagnostics) << c.text;
  }
}

// Only top-level declares count as blocks, so the nested (declare b 1) leaves the count at 1. Two
// blocks may share a name and both are kept. Text with no blocks at all is a valid script, not an
// error.
TEST(Compiler, ScriptsThatCompile) {
  struct Case {
    std::string text;
    int blocks;
  } cases[] = {
      {"", 0},
      {"  // comments only\n\n// more\n", 0},
      {"(declare init)", 1},
      {"(DeClArE move (set $x 1)) (declare move 2)", 2},
      {"(declare a (+ 1 2 foo))", 1},
      {"(declare a (declare b 1))", 1},
      {"(declare a (set $x 1))  \n(declare b)", 2},
  };
  for (const Case& c : cases) {
    Compiled r = compile(c.text);
    ASSERT_NE(r.script, nullptr) << c.text << r.diagnostics;
    EXPECT_EQ(r.script->blockCount, c.blocks) << c.text;
    EXPECT_EQ(r.diagnostics, "") << c.text;
    EXPECT_STREQ(r.script->name, "test.sms");
    releaseScript(r.script);
  }
}

TEST(Compiler, ShapeOfCompiledCalls) {
  Compiled r = compile("(declare a (+ 1 2 foo) (+ -$x 1) (mod 7 3) (declare b 1) (set $n .5) (set $n 1e3) (set $n 5abc))");
  ASSERT_NE(r.script, nullptr) << r.diagnostics;
  // The block itself is a call node whose arguments are its statements, which is why the indices
  // below follow the order of the source text.
  CallNode* body = r.script->blocks[0];
  ASSERT_EQ(body->count, 7);
  EXPECT_EQ(body->args[0].call->count, 2);  // the word foo adds no argument
  EXPECT_EQ(body->args[1].call->args[0].kind, Constant);
  EXPECT_EQ(body->args[1].call->args[0].value, 0.0);  // -$x is the number 0
  EXPECT_STREQ(body->args[2].call->function->name, "%");  // MOD refers to the first row of its id
  EXPECT_EQ(body->args[3].call->function->id, FunctionId::Declare);
  EXPECT_EQ(body->args[3].call->count, 1);  // b is an ignored word
  EXPECT_EQ(body->args[4].call->args[1].value, 0.5);
  EXPECT_EQ(body->args[5].call->args[1].value, 1000.0);
  // A number is read as far as it goes, so 5abc becomes 5 and the letters are dropped without a
  // diagnostic.
  EXPECT_EQ(body->args[6].call->args[1].value, 5.0);
  releaseScript(r.script);
}

TEST(Compiler, ArgumentStorageGrowth) {
  std::string many = "(declare a (+ " + repeat("1 ", 40) + "))";
  Compiled r = compile(many);
  ASSERT_NE(r.script, nullptr);
  CallNode* sum = r.script->blocks[0]->args[0].call;
  EXPECT_EQ(sum->count, 40);
  EXPECT_EQ(sum->capacity, 48);  // 4, 8, 16, 32, then steps of 16
  releaseScript(r.script);
}

// Every text here exceeds a limit and must be refused without exhausting the stack, even at 100000
// levels. Only the final message is compared, because unwinding may report more than one. In the
// row of bare brackets the second "(" stands where a function name belongs, so it fails as a name
// long before the depth matters.
TEST(Compiler, LimitsOfNestingBlocksAndVariables) {
  struct Case {
    std::string text;
    std::string lastDiagnostic;
  } cases[] = {
      {"(declare a " + repeat("(+ 1 ", 300), "Error: 1: Nesting too deep\n"},
      {"(declare a " + repeat("(sin ", 100000), "Error: 1: Nesting too deep\n"},
      {"(declare a " + repeat("(", 100000), "Error: 1: Invalid function '('\n"},
      {"(declare a (set " + repeat("[$x ", 300) + "1", "Error: 1: Invalid Array specification\n"},
      {repeat("(declare b)", 257), "Error: 1: Too many blocks\n"},
  };
  for (const Case& c : cases) {
    Compiled r = compile(c.text);
    EXPECT_EQ(r.script, nullptr);
    // Guards the subtraction below: with shorter output the unsigned difference would wrap and
    // substr would throw.
    ASSERT_GE(r.diagnostics.size(), c.lastDiagnostic.size());
    EXPECT_EQ(r.diagnostics.substr(r.diagnostics.size() - c.lastDiagnostic.size()), c.lastDiagnostic);
  }
  // 256 levels of nesting are allowed.
  Compiled ok = compile("(declare a " + repeat("(neg ", 256) + "1" + repeat(")", 257));
  EXPECT_NE(ok.script, nullptr) << ok.diagnostics.substr(0, 200);
  releaseScript(ok.script);

  std::string vars = "(declare a";
  // All 257 names differ, so each needs its own slot, and the last one goes past the limit.
  for (int i = 0; i < 257; i++) vars += " $v" + std::to_string(i);
  Compiled full = compile(vars + ")");
  EXPECT_EQ(full.script, nullptr);
  EXPECT_EQ(full.diagnostics, "Error: 1: Too many variables\n");
}

TEST(Compiler, BuiltinSourceAndMissingFiles) {
  setReportMode(CallerBuffer);
  char buffer[256] = "";
  setCallerBuffer(buffer, sizeof buffer);
  EXPECT_EQ(compileScript("/nonexistent/dir/x.sms"), nullptr);
  EXPECT_STREQ(buffer, "");  // a file that cannot be opened gives no diagnostic

  setBuiltinSource("(declare init (set $a 1))");
  Script* first = compileScript(nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->name, "Internal");
  EXPECT_EQ(first->blockCount, 1);
  // The first compile used up the built-in source, so this one reads empty text and gives a script
  // without blocks.
  Script* second = compileScript(nullptr);  // nothing pending any more
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->blockCount, 0);
  releaseScript(first);
  releaseScript(second);
  // The caller buffer is a local array, so reporting must not go on pointing at it after the test
  // returns.
  resetDiagnostics();
}

// Only a regular file within the bound is read: a FIFO or a device would
// hold the compile for ever, a directory has no text.
TEST(Compiler, RefusesFilesThatAreNotRegularOrTooLarge) {
  std::string dir;
  ASSERT_NO_FATAL_FAILURE(test::makeTempDir("gloam-compile-", &dir));
  std::string fifo = dir + "/fifo.sms", big = dir + "/big.sms", edge = dir + "/edge.sms";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(test::writeFile(big, "(declare a)"));
  ASSERT_NO_FATAL_FAILURE(test::writeFile(edge, "(declare a)"));
  // truncate extends the file with NUL bytes, which gives one file a single byte over the bound
  // and the other exactly on it, without writing 16 MB of text.
  ASSERT_EQ(truncate(big.c_str(), kMaxScriptText + 1), 0);
  ASSERT_EQ(truncate(edge.c_str(), kMaxScriptText), 0);
  const struct {
    std::string path;
    bool compiles;
    const char* diagnostics;
  } cases[] = {
      {fifo, false, "Error: 0: Not a regular file\n"},
      {"/dev/zero", false, "Error: 0: Not a regular file\n"},
      {dir, false, ""},
      {big, false, "Error: 0: Script larger than 16 MB\n"},
      {edge, true, ""},  // the bound itself is allowed; the NUL bytes end their lines
  };
  char buffer[256];
  for (const auto& c : cases) {
    releaseScript(compileText("\n\n(declare a)\n", 14, "before"));  // a refusal never takes its line
    buffer[0] = '\0';
    setReportMode(CallerBuffer);
    setCallerBuffer(buffer, sizeof buffer);
    Script* script = compileScript(c.path.c_str());
    setReportMode(Dialog);
    setCallerBuffer(nullptr, 0);
    EXPECT_EQ(script != nullptr, c.compiles) << c.path;
    EXPECT_STREQ(buffer, c.diagnostics) << c.path;
    releaseScript(script);
  }
  EXPECT_EQ(test::removeTree(dir), 0);
}

// Arguments past a row's maximum are parsed, so their own errors come
// first, and let go; the count is reported at the call's ")", on its line.
// A call of millions of arguments keeps no more than its maximum.
TEST(Compiler, SurplusArgumentsAreParsedAndCountedAtTheClose) {
  // Lines of a file are read 8190 characters at a time.
  auto lineOf = [](size_t characters) { return std::to_string((characters + 8189) / 8190); };
  // This is 14 + 4000000 + 1 = 4000015 characters, so the ")" that triggers the count error falls
  // in piece 489, and that is the line expected. The declare is left open, but the count error
  // comes first.
  const std::string plus = "(declare a (+ " + repeat("1 ", 2000000) + ")";
  struct Case {
    std::string text;
    std::string diagnostics;
  } cases[] = {
      {"(declare a (- 1 2 3 (foo)))", "Error: 1: Invalid function 'foo'\n"},
      {"(declare a (- 1 2 3\n\n))", "Error: 3: Too many arguments to function '-' (should be 2)\n"},
      {"(declare a (sin 1\n2\n3", "Error: 3: Unexpected end of file\n"},
      {"(declare a (if 1 2 3 4 [$x (foo)]))",
       "Error: 1: Invalid function 'foo'\nError: 1: Invalid Array specification\n"},
      {"(declare a (if 1 2 3 4\n))", "Error: 2: Too many arguments to function 'IF' (should be 2-3)\n"},
      {"(declare a " + repeat("1 ", 10000) + "(foo", "Error: 3: Invalid function 'foo'\n"},
      {plus, "Error: " + lineOf(plus.size()) + ": Too many arguments to function '+' (should be 2-9999)\n"},
  };
  for (const Case& c : cases) {
    Compiled r = compile(c.text);
    EXPECT_EQ(r.script, nullptr) << c.text.substr(0, 40);
    EXPECT_EQ(r.diagnostics, c.diagnostics) << c.text.substr(0, 40);
  }
  // The maximum itself is allowed: a block may hold 9999 arguments.
  Compiled full = compile("(declare a " + repeat("1 ", 9999) + ")");
  EXPECT_NE(full.script, nullptr) << full.diagnostics;
  releaseScript(full.script);
}

// Arrays are found by name through the script's hash table and capped like
// scalars and blocks; names differing only in case are one array.
TEST(Compiler, ArraysAreCapped) {
  std::string names = "(declare a";
  // Each array is named twice, once as $a and once as $A. If case mattered, this would need twice
  // kMaxArrays and the compile would fail.
  for (int i = 0; i < kMaxArrays; i++) names += " [$a" + std::to_string(i) + " 0] [$A" + std::to_string(i) + " 1]";
  Compiled full = compile(names + ")");
  ASSERT_NE(full.script, nullptr) << full.diagnostics;
  EXPECT_EQ(full.script->arrayCount, kMaxArrays);
  // Both spellings must resolve to the same array object, not merely to equal names.
  EXPECT_EQ(full.script->blocks[0]->args[0].element->array, full.script->blocks[0]->args[1].element->array);
  releaseScript(full.script);

  std::string many = "(declare a";
  for (int i = 0; i < 100000; i++) many += " [$n" + std::to_string(i) + " 0]";
  Compiled over = compile(many + ")");
  EXPECT_EQ(over.script, nullptr);
  // One message for 100000 names shows that the compile stops at the first array over the cap.
  EXPECT_EQ(over.diagnostics, "Error: 1: Too many arrays\n");
}

// With debugging off the compile still fails and returns null, but nothing is printed. With it on,
// the message names the script, which is "Internal" for built-in source.
TEST(Diagnostics, DialogModeShowsOnlyWhileDebugging) {
  setReportMode(Dialog);
  setScriptDebugging(false);
  testing::internal::CaptureStderr();
  EXPECT_EQ(compileText("(declare a (foo))", 17, "x.sms"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  setScriptDebugging(true);
  setBuiltinSource("(declare a (foo))");
  testing::internal::CaptureStderr();
  EXPECT_EQ(compileScript(nullptr), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warble Compile Error\nScript: Internal\nLine: 1\n\nInvalid function 'foo'\n");
  resetDiagnostics();
}

// Message boxes go to the sink the host installs, and nowhere else; without
// one, or after null, they go to the console as before.
static std::string sunkMessages;
// Appends caption|text; for each message, so one string shows both the number and the order of the
// messages.
static void sinkMessage(const char* caption, const char* text) {
  sunkMessages += std::string(caption) + "|" + text + ";";
}

TEST(Diagnostics, MessageBoxesGoToTheInstalledSink) {
  setReportMode(Dialog);
  setScriptDebugging(true);
  sunkMessages.clear();
  setMessageSink(sinkMessage);
  testing::internal::CaptureStderr();
  setBuiltinSource("(declare a (foo))");
  EXPECT_EQ(compileScript(nullptr), nullptr);
  // The arguments are formatted before the sink is called, so it receives the finished text with
  // x.sms in it.
  reportRuntimeError("Sciprt: %s\n\nrun", "x.sms");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(sunkMessages,
            "Warble Compile Error|Script: Internal\nLine: 1\n\nInvalid function 'foo';"
            "Warble Runtime Error|Sciprt: x.sms\n\nrun;");

  // Null removes the sink. The strings gathered earlier stay in sunkMessages, so the check below
  // looks only for the new word.
  setMessageSink(nullptr);
  testing::internal::CaptureStderr();
  reportRuntimeError("again");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warble Runtime Error\nagain\n");
  EXPECT_EQ(sunkMessages.find("again"), std::string::npos);
  resetDiagnostics();
}

TEST(Diagnostics, CallerBufferIsBoundedAndTerminated) {
  char buffer[64];
  // The x fill leaves no stray zero byte after the first one, so a terminator found later must
  // have been written by the reporter.
  memset(buffer, 'x', sizeof buffer);
  buffer[0] = '\0';
  setReportMode(CallerBuffer);
  setCallerBuffer(buffer, sizeof buffer);
  std::string longName(5000, 'q');
  EXPECT_EQ(compileText(("(declare a (" + longName + "))").c_str(), longName.size() + 14, "x"), nullptr);
  // Exactly 63 characters means that the long message was cut to fill the buffer and that the last
  // byte was kept for the terminator.
  EXPECT_EQ(strlen(buffer), sizeof buffer - 1);
  // rfind from position 0 tests only whether the text starts with this prefix.
  EXPECT_EQ(std::string(buffer).rfind("Error: 1: Invalid function 'qqq", 0), 0u);
  resetDiagnostics();
}

TEST(Variables, NamesIgnoreCaseAndKindsAreSeparate) {
  Compiled r = compile("(declare a (set $radius 2) (set [$radius 0] 3))");
  ASSERT_NE(r.script, nullptr);
  Script* s = r.script;
  // The slot pointer is kept while another variable is created below and still has to see the
  // later write of 9, so adding a variable must not move existing ones.
  double* slot = findVariable(s, "Radius");
  EXPECT_EQ(slot, findVariable(s, "RADIUS"));
  // The array of the same name is not counted as a scalar.
  EXPECT_EQ(s->scalarCount, 1);
  EXPECT_EQ(getVariable(s, "NeverUsed"), 0.0);
  EXPECT_EQ(s->scalarCount, 2);  // reading a new name creates it
  setVariable(s, "radius", 9);
  EXPECT_EQ(*slot, 9.0);
  ScriptArray* array = findArray(s, "RADIUS");
  // Capacity is 0 because compiling (set [$radius 0] 3) only records the array; storage is
  // allocated when an element is used.
  EXPECT_EQ(array->capacity, 0);  // the array is a different variable
  releaseScript(s);
}

TEST(Variables, OverflowSlotNeverOverwritesVariables) {
  Script* s = newScript();
  for (int i = 0; i < kMaxScalars; i++) setVariable(s, ("v" + std::to_string(i)).c_str(), i);
  // All kMaxScalars slots are taken, so unknown names share one spare slot. Writing 123 through it
  // must leave each stored variable at its own value and the count unchanged.
  double* a = findVariable(s, "extraA");
  double* b = findVariable(s, "extraB");
  EXPECT_EQ(a, b);
  *a = 123;
  for (int i = 0; i < kMaxScalars; i++) EXPECT_EQ(getVariable(s, ("v" + std::to_string(i)).c_str()), i);
  EXPECT_EQ(s->scalarCount, kMaxScalars);
  releaseScript(s);
}

TEST(Arrays, IndicesGrowthAndScratch) {
  Script* s = newScript();
  ScriptArray* a = findArray(s, "a");
  struct Case {
    double index;
    bool inRange;
    int element;
  } cases[] = {
      {2.7, true, 2},      {4095.9, true, 4095}, {-0.5, false, 0},         {4096, false, 0},
      {NAN, false, 0},     {INFINITY, false, 0}, {-INFINITY, false, 0},    {1e12, false, 0},
      {-3e9, false, 0},    {0, true, 0},
  };
  for (const Case& c : cases) {
    Place p = elementAddress(a, c.index);
    // An out-of-range place has a null array, yet placeAddress still gives an address that reads
    // as 0, so callers need no check of their own.
    EXPECT_EQ(p.array != nullptr, c.inRange) << c.index;
    if (c.inRange) {
      EXPECT_EQ(p.index, c.element);
    }
    EXPECT_EQ(*placeAddress(p), 0.0);
  }
  releaseScript(s);

  s = newScript();
  a = findArray(s, "a");
  EXPECT_EQ(readElement(a, 100), 0.0);
  // Reading alone allocates storage: index 100 leads to 128 elements, all zero.
  EXPECT_EQ(a->capacity, 128);
  for (int i = 0; i < 128; i++) EXPECT_EQ(a->elements[i], 0.0);
  ScriptArray* b = findArray(s, "b");
  *placeAddress(elementAddress(b, 10)) = 5;
  EXPECT_EQ(readElement(b, 10), 5.0);
  // Index 10 gives 32 elements, and further down a request for 40 gives 64.
  EXPECT_EQ(b->capacity, 32);
  *placeAddress(elementAddress(b, 5000)) = 7;
  // The 7 written through an out-of-range place went to scratch storage, so reading index 5000
  // still gives 0 and no element of b has changed.
  EXPECT_EQ(readElement(b, 5000), 0.0);
  // A place names its array and index, so it reaches the element after growth.
  Place p = elementAddress(b, 3);
  // Growing from 32 to at least 4000 elements may move the storage. A raw pointer taken before
  // this could dangle, so the address is worked out from the place only afterwards.
  growArray(b, 4000);
  *placeAddress(p) = 11;
  EXPECT_EQ(readElement(b, 3), 11.0);
  growArray(a, 40);  // never shrinks
  EXPECT_EQ(a->capacity, 128);
  ScriptArray* c = findArray(s, "c");
  growArray(c, 40);
  EXPECT_EQ(c->capacity, 64);
  releaseScript(s);
}
