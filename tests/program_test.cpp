// Flat programs against the handlers they stand in for: the same values,
// the same stores in the same order, on pure trees of every kind of row.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "script/compiler.h"
#include "script/eval.h"
#include "script/program.h"

using namespace gloam;

namespace {

Script* compileBlock(const std::string& body, bool programs = true) {
  std::string text = "(declare init (set $a 3) (set $b -2.5) (set $n (- (sqrt -1) 0))) (declare run " + body + ")";
  setProgramsEnabled(programs);
  Script* s = compileText(text.data(), text.size(), "program.sms");
  setProgramsEnabled(true);
  return s;
}

// Runs block "run" once through its program and once compiled without
// programs, through the handlers alone, from the same starting variables:
// values and variables must agree.
void expectSameAsHandlers(const std::string& body) {
  Script* fast = compileBlock(body);
  Script* slow = compileBlock(body, false);
  ASSERT_NE(fast, nullptr) << body;
  ASSERT_NE(slow, nullptr) << body;
  CallNode* fastBlock = findBlock(fast, "run");
  CallNode* slowBlock = findBlock(slow, "run");
  EXPECT_NE(fastBlock->program, nullptr) << body << " should have run as a program";
  EXPECT_EQ(slowBlock->program, nullptr) << body << " should have run through the handlers";
  runBlock(fast, "init");
  runBlock(slow, "init");
  double viaProgram = evalCall(fast, fastBlock);
  double viaHandlers = evalCall(slow, slowBlock);
  if (std::isnan(viaHandlers))
    EXPECT_TRUE(std::isnan(viaProgram)) << body;
  else
    EXPECT_EQ(viaProgram, viaHandlers) << body;
  ASSERT_EQ(fast->scalarCount, slow->scalarCount);
  EXPECT_EQ(memcmp(fast->scalars, slow->scalars, sizeof(double) * fast->scalarCount), 0) << body;
  releaseScript(fast);
  releaseScript(slow);
}

}  // namespace

// The ids of the functions called anywhere in the call's tree.
void collectFunctions(const CallNode* call, std::set<FunctionId>* ids) {
  ids->insert(call->function->id);
  for (int i = 0; i < call->count; i++)
    if (call->args[i].kind == Call) collectFunctions(call->args[i].call, ids);
}

// The rows a flat program can run, from the one list of the table's rows.
struct PureRowName {
  FunctionId id;
  const char* name;
  const char* shape;
};
const PureRowName kRows[] = {
#define GLOAM_FUNCTION(id, number, name, minArgs, maxArgs, handler, shape, code) {FunctionId::id, name, #shape},
#define GLOAM_ALIAS(id, name)
#include "script/functions.def"
#undef GLOAM_FUNCTION
#undef GLOAM_ALIAS
};

TEST(Program, PureTreesMatchTheirHandlers) {
  const char* bodies[] = {
      "(+ $a $b 1 2)",
      "(- $b $a) (* $b $a) (+ (- $a $b) (* 2 $a)) (set $x 1) (set $y $x) $y",
      "(* (- $a 1) (+ $b 2) 0.5)",
      "(set $x (pos (- $a 5))) (set $y (+ $x (* $a (sin (* $b $a)))))",
      "(< $a $b) (<= $a $a) (> $a $b) (>= $b $a) (== $a 3) (!= $a 3)",
      "(== $n $n) (!= $n $n) (< $n 1) (! $n) (! 0)",
      "(neg $a) (abs $b) (trunc -1.5) (trunc $b) (sign 0) (sign $b) (pos $b)",
      "(sqrt $a) (log $a) (exp $b) (tan $a) (cos $b) (atan $a) (asin 0.5) (acos 2)",
      "(pow (set $a 2) (set $a 3))",
      "(set $x (set $y (+ $a 1))) (+= $x 2) (-= $y $x) (*= $x $y)",
      "(+ (set $a 10) $a (set $a 1) $a)",
      "(block (set $c 1) (+= $c 1) $c)",
      "(= $z (* $a $a))",
      "",
  };
  std::set<FunctionId> reached;
  for (const char* body : bodies) {
    expectSameAsHandlers(body);
    Script* s = compileBlock(body);
    ASSERT_NE(s, nullptr) << body;
    collectFunctions(findBlock(s, "run"), &reached);
    releaseScript(s);
  }
  // Every row with a program form is held against its handler here.
  for (const PureRowName& row : kRows) {
    if (strcmp(row.shape, "NotPure") != 0) {
      EXPECT_TRUE(reached.count(row.id)) << row.name << " is run by none of the trees";
    }
  }
}

TEST(Program, OnlyPureTopsGetPrograms) {
  Script* s = compileBlock("(if $a (set $x (+ $a 1)) 0) (set [$arr 1] (* $a 2)) (echo (+ 1 2))");
  ASSERT_NE(s, nullptr);
  CallNode* run = findBlock(s, "run");
  EXPECT_EQ(run->program, nullptr);  // IF, an array store and ECHO run through their handlers
  CallNode* ifCall = run->args[0].call;
  EXPECT_EQ(ifCall->program, nullptr);
  EXPECT_NE(ifCall->args[1].call->program, nullptr);  // the pure branch inside it is a program
  CallNode* arraySet = run->args[1].call;
  EXPECT_NE(arraySet->args[1].call->program, nullptr);
  runBlock(s, "init");
  evalCall(s, run);
  EXPECT_EQ(getVariable(s, "x"), 4.0);
  EXPECT_EQ(readElement(findArray(s, "arr"), 1), 6.0);
  releaseScript(s);
}

TEST(Program, DeepTreesStayWithinTheStack) {
  std::string body;
  for (int i = 0; i < 250; i++) body += "(+ 1 ";
  body += "1";
  for (int i = 0; i < 250; i++) body += ")";
  expectSameAsHandlers(body);
}

namespace {

// The per-pixel purity rule on small move blocks, with $x and $y set before
// each run as the move layer sets them.
TEST(PerPixelPurity, RuleOnSmallBlocks) {
  struct Case {
    const char* move;
    int pure;
  } cases[] = {
      {"(set $srcX (* $x 0.9)) (set $srcY (+ $y (sin $x)))", 1},
      {"(set $t (* $x $y)) (set $srcX (+ $t $k))", 1},          // $t stored before read; $k only by init
      {"(if (> $x 0) (set $srcX (/ $y $x)) (set $srcX $y))", 1},
      {"(set $srcX (+ $x $acc)) (set $acc (+ $acc 0.001))", 0},  // carried from pixel to pixel
      {"(set $srcX (+ $x $last)) (set $last $x)", 0},            // read before it is set
      {"(if (> $x 0) (set $u 1)) (set $srcX $u)", 0},            // set on one path only
      {"(set $srcX (+ $x (rnd 0 1)))", 0},
      {"(echo $x) (set $srcX $x)", 0},
      {"(loop $i 0 3 (set $srcX (+ $x $i)))", 0},
      {"(while (< $srcX 1) (set $srcX (+ $srcX 1)))", 0},
      {"(set [$a 0] $x) (set $srcX [$a 0])", 0},                  // arrays stay on one thread
      {"(+= $srcY 0.1) (set $srcX $x)", 1},                      // $srcY is set before each run
  };
  for (const Case& c : cases) {
    std::string text = std::string("(declare init (set $k 2)) (declare move ") + c.move + ")";
    Script* s = compileText(text.data(), text.size(), "purity.sms");
    ASSERT_NE(s, nullptr) << c.move;
    double* presets[] = {findVariable(s, "x"), findVariable(s, "y"), findVariable(s, "srcX"),
                         findVariable(s, "srcY")};
    EXPECT_EQ(perPixelPure(s, findBlock(s, "move"), presets, 4), c.pure) << c.move;
    releaseScript(s);
  }
}

}  // namespace
