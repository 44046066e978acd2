// The built-in functions as scripts see them: each case is a block of script
// text, run with script debugging on, then its value, the variables it left
// and everything it wrote to standard error (ECHO lines, message boxes).
// Every case runs both as compiled, pure calls as flat programs, and through
// the handlers alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "script/builtins.h"
#include "script/compiler.h"
#include "script/diagnostics.h"
#include "script/eval.h"
#include "script/program.h"
#include "script/random.h"
#include "script/script.h"

using namespace gloam;

namespace {

struct Var {
  const char* name;
  double value;
};

struct Case {
  const char* text;  // the statements of one block
  double value;      // the value of the last statement; NaN matches NaN
  std::vector<Var> vars;
  const char* err;  // standard error, exactly
};

const double kNaN = std::nan("");
const double kPi = 3.14159265358979323846;
const double kFirstDraw = 41.0 / 32768.0;  // first draw after seedRandom(1)

// The text a run-time error leaves on standard error.
std::string box(const std::string& message) {
  return "Warble Runtime Error\nSciprt: test\n\n" + message + "\n";
}

// What one run of a case gave.
struct Outcome {
  double value = 0;
  std::vector<double> vars;  // the case's variables, in its order
  std::string err;
};

// The same bits, or both NaN.
bool identical(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same(double got, double expected) {
  if (std::isnan(expected)) return std::isnan(got);
  if (got == expected) return true;
  return std::fabs(got - expected) <= 1e-12 * std::fmax(1.0, std::fabs(expected));
}

class Builtins : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DISPLAY");  // message boxes must not open a dialog and wait
    unsetenv("WAYLAND_DISPLAY");
    setScriptDebugging(true);
    seedRandom(1);
    resetRotationMatrix();
    resetSoundArrays();
  }
  void TearDown() override {
    resetDiagnostics();
    resetPrograms();
    resetRandom();
    resetSoundArrays();
    resetRotationMatrix();
    releaseScript(script);
  }

  // Compiles the statements as block "t" of a script named "test".
  void compile(const std::string& statements) {
    releaseScript(script);
    std::string text = "(declare t " + statements + ")";
    script = compileText(text.data(), text.size(), "test");
    ASSERT_NE(script, nullptr) << statements;
  }

  // Runs block "t" with standard error captured.
  double run(std::string* err) {
    testing::internal::CaptureStderr();
    double v = evalCall(script, findBlock(script, "t"));
    *err = testing::internal::GetCapturedStderr();
    return v;
  }

  // Runs each case twice, compiled as usual (pure calls as flat programs)
  // and with the handlers alone: both runs must meet the case and agree to
  // the bit, so the handlers are held to the same table as the programs.
  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      Outcome runs[2];
      for (int handlersOnly = 0; handlersOnly < 2; handlersOnly++) {
        SCOPED_TRACE(handlersOnly ? "through the handlers alone" : "compiled with flat programs");
        seedRandom(1);
        setProgramsEnabled(!handlersOnly);
        compile(c.text);
        setProgramsEnabled(true);
        if (!script) break;
        if (handlersOnly) {
          EXPECT_EQ(findBlock(script, "t")->program, nullptr);
        }
        Outcome& o = runs[handlersOnly];
        o.value = run(&o.err);
        EXPECT_TRUE(same(o.value, c.value)) << "value " << o.value << ", expected " << c.value;
        for (const Var& var : c.vars) {
          o.vars.push_back(getVariable(script, var.name));
          EXPECT_TRUE(same(o.vars.back(), var.value))
              << "$" << var.name << " = " << o.vars.back() << ", expected " << var.value;
        }
        EXPECT_EQ(o.err, c.err);
      }
      if (!script) continue;
      EXPECT_TRUE(identical(runs[0].value, runs[1].value))
          << "flat program " << runs[0].value << ", handlers " << runs[1].value;
      for (size_t i = 0; i < c.vars.size(); i++)
        EXPECT_TRUE(identical(runs[0].vars[i], runs[1].vars[i]))
            << "$" << c.vars[i].name << ": flat program " << runs[0].vars[i] << ", handlers "
            << runs[1].vars[i];
    }
  }

  Script* script = nullptr;
};

TEST_F(Builtins, Arithmetic) {
  check({
      {"(+ 1 2 3)", 6, {}, ""},
      {"(+ 9007199254740992 1 1)", 9007199254740992.0, {}, ""},  // left to right: each 1 is lost
      {"(- 7 10)", -3, {}, ""},
      {"(* 2 3 4)", 24, {}, ""},
      {"(/ 7 2)", 3.5, {}, ""},
      {"(/ 0 2)", 0, {}, ""},
      {"(neg 4)", -4, {}, ""},
      {"(+ -$x 1)", 1, {}, ""},  // -$x is the number 0
      // Number words read only their leading decimal part.
      {"(+ 0x10 1)", 1, {}, ""},
      {"(+ -0x1p4 1)", 1, {}, ""},
      {"(+ -inf 1)", 1, {}, ""},
      {"(+ -nan 1)", 1, {}, ""},
      {"(+ 1e 2.5e+1x .5e-1)", 26.05, {}, ""},
      {"(% 7 3)", 1, {}, ""},
      {"(% -7 3)", -1, {}, ""},
      {"(% 7 -3)", 1, {}, ""},
      {"(% 7.9 3.9)", 1, {}, ""},
      {"(mod 4294967303 3)", 1, {}, ""},  // 4294967303 keeps its low 32 bits: 7
  });
}

TEST_F(Builtins, DivisionByZero) {
  check({
      {"(/ 1 0)", 0, {}, box("Divide by Zero (/)").c_str()},
      {"(/ (set $x 1) 0)", 0, {{"x", 0}}, box("Divide by Zero (/)").c_str()},
      {"(% 5 0.5)", 0, {}, box("Divide by Zero (Mod)").c_str()},
      {"(mod (set $x 1) 0)", 0, {{"x", 0}}, box("Divide by Zero (Mod)").c_str()},
      {"(set $x 7) (/= $x 0)", 0, {{"x", 7}}, box("Divide by Zero (/=)").c_str()},
      {"(set $x 7) (%= $x 0)", 0, {{"x", 7}}, box("Divide by Zero (%=)").c_str()},
      // "%=" with a zero divisor resolves no target: no index is evaluated.
      {"(%= [$a (set $i 3)] 0)", 0, {{"i", 0}}, box("Divide by Zero (%=)").c_str()},
      {"(/ 1 (sqrt -1))", kNaN, {}, ""},
  });
}

TEST_F(Builtins, LogicAndComparison) {
  check({
      {"(&& 2 3)", 1, {}, ""},
      {"(&& 0 (set $x 1))", 0, {{"x", 0}}, ""},
      {"(&& 1 2 0 (set $x 1))", 0, {{"x", 0}}, ""},
      {"(|| 2 (set $x 1))", 1, {{"x", 0}}, ""},
      {"(|| 0 0 (set $x 5))", 1, {{"x", 5}}, ""},
      {"(|| 0 0)", 0, {}, ""},
      {"(! 0)", 1, {}, ""},
      {"(! 0.0001)", 0, {}, ""},
      {"(== 0.1 0.1)", 1, {}, ""},
      {"(!= 1 2)", 1, {}, ""},
      {"(< 2 1)", 0, {}, ""},
      {"(<= 2 2)", 1, {}, ""},
      {"(> 3 2)", 1, {}, ""},
      {"(>= 1 2)", 0, {}, ""},
  });
}

TEST_F(Builtins, BitOperations) {
  check({
      {"(& -1 255)", 255, {}, ""},
      {"(| 1 2 4)", 7, {}, ""},
      {"(& 3000000000 -1)", -1294967296, {}, ""},
      {"(& 7.9 -7.9)", 1, {}, ""},  // 7 & -7
      {"(| 1e19 3)", 3, {}, ""},    // beyond 2^63 converts to 0
      {"(<< 1 31)", -2147483648.0, {}, ""},
      {"(<< 1 32)", 1, {}, ""},
      {"(<< 1 -1)", -2147483648.0, {}, ""},
      {"(>> -8 1)", -4, {}, ""},
      {"(>> -1 31)", -1, {}, ""},
      {"(>> 1073741824 30)", 1, {}, ""},
  });
}

// Which arguments run, in which order: ECHO writes each evaluation.
TEST_F(Builtins, OrderOfEvaluation) {
  check({
      {"(- (echo 1) (echo 2))", -1, {}, "1.000000\n2.000000\n"},
      {"(/ (echo 6) (echo 3))", 2, {}, "3.000000\n6.000000\n"},
      {"(% (echo 7) (echo 4))", 3, {}, "4.000000\n7.000000\n"},
      {"(pow (echo 2) (echo 3))", 8, {}, "3.000000\n2.000000\n"},
      {"(< (echo 1) (echo 2))", 1, {}, "1.000000\n2.000000\n"},
      {"(<< (echo 1) (echo 2))", 4, {}, "1.000000\n2.000000\n"},
      {"(+ (echo 1) (echo 2) (echo 3))", 6, {}, "1.000000\n2.000000\n3.000000\n"},
      {"(set $x (echo 4))", 4, {{"x", 4}}, "4.000000\n"},
      {"(set [$a (echo 1)] (echo 2)) [$a 1]", 2, {}, "2.000000\n1.000000\n"},
      {"(+= [$a (echo 1)] (echo 2))", 2, {}, "2.000000\n1.000000\n"},
      {"(%= [$a (echo 1)] (echo 2))", 0, {}, "2.000000\n1.000000\n"},
      {"(wrap (echo 5) (echo 2) (echo 1))", 2, {}, "5.000000\n2.000000\n1.000000\n"},
      {"(rnd (echo 3) (echo 1))", 1 + kFirstDraw * 2, {}, "3.000000\n1.000000\n"},
      {"(case 2 (echo 1) 10 (echo 2) 20 (echo 3) 30)", 20, {}, "1.000000\n2.000000\n"},
      {"(polar $r $t (echo 3) (echo 4))", 5, {}, "3.000000\n4.000000\n"},
      {"(block (echo 1) (echo 2) 3)", 3, {}, "1.000000\n2.000000\n"},
      {"(echo -0.5)", -0.5, {}, "-0.500000\n"},
  });
}

TEST_F(Builtins, MathFunctions) {
  check({
      {"(sin 0)", 0, {}, ""},
      {"(cos 0)", 1, {}, ""},
      {"(tan 0.5)", std::tan(0.5), {}, ""},
      {"(asin 1)", kPi / 2, {}, ""},
      {"(acos -1)", kPi, {}, ""},
      {"(atan 1)", kPi / 4, {}, ""},
      {"(sqrt 9)", 3, {}, ""},
      {"(log (exp 2))", 2, {}, ""},
      {"(abs -3)", 3, {}, ""},
      {"(trunc 1.5)", 1, {}, ""},
      {"(trunc -1.5)", -2, {}, ""},
      {"(sign 0)", 1, {}, ""},
      {"(sign -0.1)", -1, {}, ""},
      {"(pos -3)", 0, {}, ""},
      {"(pos 2.5)", 2.5, {}, ""},
      {"(pow 2 3)", 8, {}, ""},
      {"(sqrt -1)", kNaN, {}, ""},  // domain errors are not reported
      {"(log 0)", -HUGE_VAL, {}, ""},
  });
}

TEST_F(Builtins, Conditionals) {
  check({
      {"(if 0 1)", 0, {}, ""},
      {"(if 1 (set $a 1) (set $b 1))", 1, {{"a", 1}, {"b", 0}}, ""},
      {"(if 0 (set $a 1) (set $b 2))", 2, {{"a", 0}, {"b", 2}}, ""},
      {"(case 2 1 10 2 20 99)", 20, {}, ""},
      {"(case 3 1 10 2 20 99)", 99, {}, ""},
      {"(case 3 1 10 2 20)", 0, {}, ""},
      {"(case 3 7)", 7, {}, ""},
      {"(case 3)", 0, {}, ""},
      {"(case 1 1 (set $a 1) 1 (set $b 1) (set $c 1))", 1, {{"a", 1}, {"b", 0}, {"c", 0}}, ""},
  });
}

TEST_F(Builtins, Random) {
  check({
      {"(rnd)", kFirstDraw, {}, ""},
      {"(rnd 0 0)", kFirstDraw, {}, ""},
      {"(rnd 10)", kFirstDraw * 10, {}, ""},
      {"(rnd -2)", -2 + kFirstDraw * 2, {}, ""},
      {"(rnd 5 5)", 5, {}, ""},
      {"(rnd 1 3)", 1 + kFirstDraw * 2, {}, ""},
      // One draw per call: the second call sees the second number.
      {"(set $a (rnd)) (rnd)", 0.563568115234375, {{"a", kFirstDraw}}, ""},
  });
}

TEST_F(Builtins, WrapAndClamp) {
  check({
      {"(wrap 2.25)", 0.25, {}, ""},
      {"(wrap -0.25)", 0.75, {}, ""},
      {"(wrap 5 0 2)", 1, {}, ""},
      {"(wrap 4 0 2)", 2, {}, ""},
      {"(wrap -2 0 2)", 0, {}, ""},
      {"(wrap -3 0 2)", 1, {}, ""},
      {"(wrap 5 2 1)", 2, {}, ""},
      {"(wrap 7 3 3)", 1, {}, ""},
      {"(wrap -7 -3 -3)", -1, {}, ""},
      {"(wrap 0.5 0 0)", 0.5, {}, ""},
      {"(wrap 3.5 2)", 1.5, {}, ""},
      {"(wrap 1.5 1 2)", 1.5, {}, ""},
      {"(wrap 1e300 0 1)", 1, {}, ""},
      {"(wrap -1e300 0 3)", 0, {}, ""},  // 1e300 is a multiple of 3 in binary
      {"(wrap (exp 1000) 0 1)", kNaN, {}, ""},
      {"(wrap (sqrt -1) 0 1)", kNaN, {}, ""},
      {"(wrap 0.5 0 (exp 1000))", kNaN, {}, ""},
      {"(wrap 0.5 (log 0) 1)", kNaN, {}, ""},
      // The width overflows, yet finite bounds still fold the value.
      {"(wrap 0.5 -1e308 1e308)", 0.5, {}, ""},
      {"(wrap 1.5e308 -1e308 1e308)", -1e308 + 0.5e308, {}, ""},
      {"(wrap -1.5e308 -1e308 1e308)", 1e308 - 0.5e308, {}, ""},
      {"(clamp 1.25)", 0.25, {}, ""},
      {"(clamp 5 3)", 3, {}, ""},
      {"(clamp -1 3)", 0, {}, ""},
      {"(clamp 5 10 0)", 10, {}, ""},
      {"(clamp 20 10 0)", 0, {}, ""},
      {"(clamp 2 1 3)", 2, {}, ""},
  });
}

// Above the range the result lies in (lo, hi], below it in [lo, hi), also
// where the exact result is not representable next to an end.
TEST_F(Builtins, WrapStaysInsideItsRangeAtExtremeBounds) {
  const struct {
    double x, lo, hi;
  } cases[] = {
      {1.5, -1e16, 1},     {-1.5, -1, 1e16},     {0.75, -1e300, 0.5}, {-0.75, -0.5, 1e300},
      {1e308, -1e308, 1},  {-1e308, -1, 1e308},  {1.7e308, -1.7e308, -1e308},
      {-1.7e308, 1e308, 1.7e308}, {1e-300, -1e300, 1e-310}, {3, 1, 2}, {2.5, 0, 1e-320},
  };
  for (const auto& c : cases) {
    char text[160];
    snprintf(text, sizeof text, "(wrap %.17g %.17g %.17g)", c.x, c.lo, c.hi);
    SCOPED_TRACE(text);
    compile(text);
    if (!script) continue;
    std::string err;
    double v = run(&err);
    if (c.x > c.hi) {
      EXPECT_GT(v, c.lo);
      EXPECT_LE(v, c.hi);
    } else {
      EXPECT_GE(v, c.lo);
      EXPECT_LT(v, c.hi);
    }
  }
  compile("(wrap 1.5 -1e16 1)");
  std::string err;
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(run(&err), std::nextafter(-1e16, 1.0));  // the nearest value above lo
}

TEST_F(Builtins, Assignment) {
  check({
      {"(set $x 3)", 3, {{"x", 3}}, ""},
      {"(= $x 4)", 4, {{"x", 4}}, ""},
      {"(set $X 2) $x", 2, {{"x", 2}}, ""},
      {"(set [$a 3] 9) (+ [$a 3] [$a 2])", 9, {}, ""},
      {"(set [$x 0] 5) $x", 0, {}, ""},  // $x and [$x 0] are different variables
      {"(set [$a 5000] 7) [$a 5000]", 0, {}, ""},
      {"(set [$a 5000] 7)", 7, {}, ""},
      {"(set $x 7) (+= $x 2)", 9, {{"x", 9}}, ""},
      {"(set $x 7) (-= $x 2)", 5, {{"x", 5}}, ""},
      {"(set $x 7) (*= $x 2)", 14, {{"x", 14}}, ""},
      {"(set $x 7) (/= $x 2)", 3.5, {{"x", 3.5}}, ""},
      {"(set $x 7) (%= $x 3)", 1, {{"x", 1}}, ""},
      {"(set $x -7.5) (%= $x 2)", -1, {{"x", -1}}, ""},
      {"(set $x 1) (set $x (+ $x 1)) (set $x (* $x 10))", 20, {{"x", 20}}, ""},
  });
}

TEST_F(Builtins, InvalidTargets) {
  std::string lvalue = box("Invalid LValue");
  check({
      {"(set 5 1)", 1, {}, lvalue.c_str()},
      {"(= (+ 1 2) 4)", 4, {}, lvalue.c_str()},
      {"(+= 5 2)", 2, {}, lvalue.c_str()},
      {"(-= 5 2)", 2, {}, lvalue.c_str()},
      {"(*= 5 2)", 2, {}, lvalue.c_str()},
      {"(/= 5 2)", 2, {}, lvalue.c_str()},
      {"(/= 5 0)", 0, {}, lvalue.c_str()},  // no place: the value, before the divisor check
      {"(%= 5 2)", 0, {}, lvalue.c_str()},
      {"(loop 1 1 3 (set $n 1))", 0, {{"n", 0}}, lvalue.c_str()},
      {"(polar 1 $t 3 4)", 0, {{"t", 0}}, lvalue.c_str()},
      {"(polar $r 1 (set $x 3) 4)", 0, {{"r", 0}, {"x", 0}}, lvalue.c_str()},
      {"(cart $x 2 3 0)", 0, {{"x", 0}}, lvalue.c_str()},
      {"(3drotate $x $y 1 (set $a 1) 2 3)", 0, {{"x", 0}, {"a", 0}}, lvalue.c_str()},
  });
}

TEST_F(Builtins, Loops) {
  check({
      {"(loop $i 1 3 (echo $i))", 3, {{"i", 3}}, "1.000000\n2.000000\n3.000000\n"},
      {"(set $i 9) (loop $i 3 1 (echo $i))", 0, {{"i", 9}}, ""},
      {"(loop $i 0.5 2 (echo $i))", 1.5, {{"i", 1.5}}, "0.500000\n1.500000\n"},
      // The counter is the handler's own: the body cannot change the passes.
      {"(loop $i 1 3 (block (+= $n 1) (set $i 100)))", 100, {{"n", 3}, {"i", 100}}, ""},
      // The bounds are evaluated once, before the first pass.
      {"(set $e 2) (loop $i 1 $e (block (+= $n 1) (set $e 10)))", 10, {{"n", 2}}, ""},
      {"(loop [$a 2] 1 2 (+= $n [$a 2]))", 3, {{"n", 3}}, ""},
      {"(while 0 (echo 1))", 0, {}, ""},
      {"(while (< $n 3) (+= $n 1))", 3, {{"n", 3}}, ""},
      {"(while (< $n 3) (block (+= $n 1) (* $n 10)))", 30, {{"n", 3}}, ""},
  });
}

// Values that must not make a script trap or spin forever.
TEST_F(Builtins, NumericLimits) {
  check({
      {"(% -2147483648 -1)", 0, {}, ""},
      {"(mod 2147483648 -1)", 0, {}, ""},  // converts to -2147483648
      {"(set $x -2147483648) (%= $x -1)", 0, {{"x", 0}}, ""},
      {"(% -2147483648 3)", -2, {}, ""},
      // A counter that adding 1 no longer changes ends after that pass.
      {"(loop $i 9007199254740992 9007199254740999 (+= $n 1))", 1, {{"n", 1}, {"i", 9007199254740992.0}}, ""},
      {"(loop $i 9007199254740991 1e300 (+= $n 1))", 2, {{"n", 2}, {"i", 9007199254740992.0}}, ""},
      {"(loop $i (log 0) 0 (+= $n 1))", 1, {{"n", 1}}, ""},
  });
}

TEST_F(Builtins, NotANumber) {
  check({
      {"(== (sqrt -1) (sqrt -1))", 0, {}, ""},
      {"(!= (sqrt -1) (sqrt -1))", 1, {}, ""},
      {"(< (sqrt -1) 1)", 0, {}, ""},
      {"(>= (sqrt -1) 1)", 0, {}, ""},
      {"(! (sqrt -1))", 0, {}, ""},
      {"(&& (sqrt -1) 1)", 1, {}, ""},
      {"(|| (sqrt -1) (set $x 1))", 1, {{"x", 0}}, ""},
      {"(if (sqrt -1) 1 2)", 1, {}, ""},
      {"(while (if (< $n 2) (sqrt -1) 0) (+= $n 1))", 2, {{"n", 2}}, ""},
      {"(case (sqrt -1) (sqrt -1) 1 2)", 2, {}, ""},
      {"(case (sqrt -1) (sqrt -1) 1)", 0, {}, ""},
      {"(loop $i 0 (sqrt -1) (+= $n 1))", 0, {{"n", 0}, {"i", 0}}, ""},
      {"(loop $i (sqrt -1) 5 (+= $n 1))", 0, {{"n", 0}}, ""},
      {"(rnd (sqrt -1) 1)", kNaN, {}, ""},
      {"(% (sqrt -1) 3)", 0, {}, ""},
      {"(sign (sqrt -1))", 1, {}, ""},
  });
}

TEST_F(Builtins, Geometry) {
  check({
      {"(polar $r $t 0 1)", 1, {{"r", 1}, {"t", kPi / 2}}, ""},
      {"(polar $r $t -1 0)", 1, {{"r", 1}, {"t", kPi}}, ""},
      {"(polar $r $t 3 4)", 5, {{"r", 5}, {"t", std::atan2(4.0, 3.0)}}, ""},
      {"(cart $x $y 2 0)", 2, {{"x", 2}, {"y", 0}}, ""},
      {"(cart $x $y 2 1)", 2 * std::cos(1.0), {{"x", 2 * std::cos(1.0)}, {"y", 2 * std::sin(1.0)}}, ""},
      {"(set $x 3) (set $y 4) (polar $x $y $x $y) $y", std::atan2(4.0, 3.0), {{"x", 5}}, ""},
      {"(3drotate $x $y $z 1 2 3)", 0, {{"x", 0}, {"y", 0}, {"z", 0}}, ""},
      {"(3dsetup 0 0 0) (3drotate $x $y $z 1 2 3)", 0, {{"x", 1}, {"y", 2}, {"z", 3}}, ""},
      {"(3dsetup 0 0 1.5707963267948966) (3drotate $x $y $z 1 0 0)", 0,
       {{"x", 6.123233995736766e-17}, {"y", 1}, {"z", 0}}, ""},
      {"(3dsetup 1.5707963267948966 0 0) (3drotate $x $y $z 0 1 0)", 0,
       {{"x", 0}, {"y", 6.123233995736766e-17}, {"z", 1}}, ""},
      {"(3dsetup 0 1.5707963267948966 0) (3drotate $x $y $z 1 0 0)", 0,
       {{"x", 6.123233995736766e-17}, {"y", 0}, {"z", -1}}, ""},
      // In place: the point is read before anything is stored.
      {"(set $x 1) (3dsetup 0 0 1.5707963267948966) (3drotate $x $y $z $x $y $z) (+ $x $y $z)",
       1 + 6.123233995736766e-17, {}, ""},
  });
}

// A place taken before later arguments grow its array still reaches the
// same element afterwards.
TEST_F(Builtins, PlacesSurviveArrayGrowth) {
  check({
      {"(polar [$a 0] [$a 1] (block (set [$a 4000] 1) 3) 4) (+ [$a 0] [$a 4000])", 6, {}, ""},
      {"(cart [$a 0] [$a 1] 2 (block (set [$a 4000] 1) 0)) [$a 0]", 2, {}, ""},
      {"(loop [$a 0] 1 3 (set [$a (* [$a 0] 1000)] 1)) (+ [$a 0] [$a 3000])", 4, {}, ""},
      {"(3dsetup 0 0 0) (3drotate [$a 0] [$a 1] [$a 2] 7 8 (set [$a 4095] 9)) (+ [$a 2] [$a 4095])",
       18, {}, ""},
  });
}

TEST_F(Builtins, Sequences) {
  check({
      {"", 0, {}, ""},
      {"(block)", 0, {}, ""},
      {"(block 1 2 3)", 3, {}, ""},
      {"1 2 (set $a 3)", 3, {{"a", 3}}, ""},
  });
}

// The sound built-ins read the frame the analysis handed over, clamped.
TEST_F(Builtins, Sound) {
  check({{"(+ (lspect 0.5) (rspect 1) (lwave 0) (rwave 1))", 0, {}, ""}});  // silent frame

  static int8_t left[512], right[512], leftBands[256], rightBands[256];
  for (int i = 0; i < 512; i++) left[i] = static_cast<int8_t>(i % 100);
  left[511] = -128;
  right[0] = 64;
  right[511] = 32;
  leftBands[127] = static_cast<int8_t>(200);  // reads as -56
  leftBands[255] = 127;
  rightBands[0] = -1;
  setSoundArrays(SoundArrays{left, right, leftBands, rightBands});
  check({
      {"(lwave 1)", -0.5, {}, ""},
      {"(lwave 7)", -0.5, {}, ""},
      {"(lwave -3)", 0, {}, ""},
      {"(lwave 0.999)", 10 / 256.0, {}, ""},  // entry 510
      {"(lwave 0.5)", 55 / 256.0, {}, ""},    // entry 255
      {"(rwave 0.0019)", 0.25, {}, ""},       // below 1/511: entry 0
      {"(rwave 1)", 0.125, {}, ""},
      {"(lspect 0.5)", -0.21875, {}, ""},  // entry 127
      {"(lspect 2)", 127 / 256.0, {}, ""},
      {"(rspect (neg 1e30))", -1 / 256.0, {}, ""},
      {"(rspect (sqrt -1))", -1 / 256.0, {}, ""},
      {"(lwave 1e10)", -0.5, {}, ""},  // far beyond the end is still the end
      {"(lwave 1e30)", -0.5, {}, ""},
  });
}

}  // namespace
