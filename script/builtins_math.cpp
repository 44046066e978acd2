// Built-ins for maths, control flow and assignment: the one-argument maths
// functions, POW, RND, WRAP, CLAMP, ECHO, IF, CASE, LOOP, WHILE, SET and the
// compound assignments. The evaluator calls them through each call node.
#include "script/builtins.h"

#include <cmath>
#include <cstdio>

#include "platform/console.h"
#include "script/diagnostics.h"
#include "script/eval.h"
#include "script/random.h"

namespace gloam {

static const char* scriptName(const Script* script) { return script->name ? script->name : ""; }

// Argument i of a call whose row guarantees it exists (minArgs > i).
static inline double arg(Script* script, CallNode* call, int i) {
  return nodeValue(script, &call->args[i]);
}

// The storage behind argument 0. A plain variable is resolved here without
// the out-of-line call, since that is what every assignment of a frame
// writes to; anything else goes through argLvalue. Null when there is none.
static inline double* target(Script* script, CallNode* call) {
  const ArgNode* node = &call->args[0];
  if (node->kind == Variable) return node->slot;
  Place place;
  if (argLvalue(script, call, 0, &place) != 0) return nullptr;
  return placeAddress(place);
}

static inline int32_t remainderOf(int32_t m, int32_t d) { return d == -1 ? 0 : m % d; }

double builtinSin(Script* script, CallNode* call) { return std::sin(arg(script, call, 0)); }
double builtinCos(Script* script, CallNode* call) { return std::cos(arg(script, call, 0)); }
double builtinTan(Script* script, CallNode* call) { return std::tan(arg(script, call, 0)); }
double builtinAsin(Script* script, CallNode* call) { return std::asin(arg(script, call, 0)); }
double builtinAcos(Script* script, CallNode* call) { return std::acos(arg(script, call, 0)); }
double builtinAtan(Script* script, CallNode* call) { return std::atan(arg(script, call, 0)); }
double builtinSqrt(Script* script, CallNode* call) { return std::sqrt(arg(script, call, 0)); }
double builtinLog(Script* script, CallNode* call) { return std::log(arg(script, call, 0)); }
double builtinExp(Script* script, CallNode* call) { return std::exp(arg(script, call, 0)); }
double builtinAbs(Script* script, CallNode* call) { return std::fabs(arg(script, call, 0)); }
// Rounds toward minus infinity, despite its name.
double builtinTrunc(Script* script, CallNode* call) { return std::floor(arg(script, call, 0)); }

// The exponent is evaluated before the base.
double builtinPow(Script* script, CallNode* call) {
  double e = arg(script, call, 1);
  return std::pow(arg(script, call, 0), e);
}

double builtinSign(Script* script, CallNode* call) { return arg(script, call, 0) < 0.0 ? -1.0 : 1.0; }

double builtinPos(Script* script, CallNode* call) {
  double v = arg(script, call, 0);
  return v < 0.0 ? 0.0 : v;
}

// The frame that ECHO's lines are counted in; each script counts its own.
static int32_t echoFrame;

void beginEchoFrame() { echoFrame++; }

// Writes the value as a line on standard error, at most kEchoLinesPerFrame
// lines a frame for each script, and never waiting on the stream: a line
// that cannot go at once is dropped. The value is the result either way.
double builtinEcho(Script* script, CallNode* call) {
  double v = arg(script, call, 0);
  if (script->echoFrame != echoFrame) {
    script->echoFrame = echoFrame;
    script->echoLines = 0;
  }
  if (script->echoLines >= kEchoLinesPerFrame) return v;
  script->echoLines++;
  char line[kEchoLineSize];
  int n = snprintf(line, sizeof line, "%lf\n", v);
  if (n > 0 && static_cast<size_t>(n) < sizeof line) (void)writeErrorLineWithoutWaiting(line, static_cast<size_t>(n));
  return v;
}

// Only the chosen branch is evaluated; NaN counts as true.
double builtinIf(Script* script, CallNode* call) {
  if (arg(script, call, 0) != 0.0) return arg(script, call, 1);
  return argValue(script, call, 2);
}

// One draw per call, on a grid of 32768 steps from the lower bound up to,
// never reaching, the upper one.
double builtinRnd(Script* script, CallNode* call) {
  double a = argValue(script, call, 0);
  double b = argValue(script, call, 1);
  if (a == 0.0 && b == 0.0) {
    b = 1.0;
  } else if (a > b) {
    double t = a;
    a = b;
    b = t;
  }
  double r = drawRandom();
  return a + (r / 32768.0) * (b - a);
}

// (a - b) mod w for a > b, also where a - b itself overflows.
static double remainderPast(double a, double b, double w) {
  double d = a - b;
  if (std::isfinite(d)) return std::fmod(d, w);
  double m = std::fmod(std::fmod(a, w) - std::fmod(b, w), w);
  return m < 0.0 ? m + w : m;
}

// x folded into the range of lo and hi (two- and three-argument WRAP). The
// remainder is taken with fmod, so a value far outside costs no more than one
// inside; infinite or NaN inputs give NaN.
static double wrapInto(double x, double lo, double hi) {
  if (!std::isfinite(x) || !std::isfinite(lo) || !std::isfinite(hi)) return NAN;
  if (lo > hi) {
    double t = lo;
    lo = hi;
    hi = t;
  }
  if (lo == hi) {
    if (lo > 0.0)
      lo = 0.0;
    else if (lo == 0.0)
      hi = 1.0;
    else
      hi = 0.0;
  }
  // The width may overflow to infinity for far-apart finite bounds; fmod by
  // an infinite width leaves its first operand alone, which is still right.
  // The sum that places the remainder may round onto the open end of the
  // range (lo + 0.5 is lo at -1e16): the nearest value inside is given then.
  double w = hi - lo;
  if (x > hi) {
    double m = remainderPast(x, hi, w);  // x lies m above a multiple of w past hi
    if (m == 0.0) return hi;
    double r = lo + m;
    if (r <= lo) return std::nextafter(lo, hi);
    return r < hi ? r : hi;  // a NaN from an overflowed remainder gives hi too
  }
  if (x < lo) {
    double m = remainderPast(lo, x, w);
    if (m == 0.0) return lo;
    double r = hi - m;
    if (r >= hi) return std::nextafter(hi, lo);
    return r > lo ? r : lo;
  }
  return x;
}

double wrapValue(double x, double lo, double hi) { return wrapInto(x, lo, hi); }

// All arguments are evaluated, x first, before the range is examined.
// The range of WRAP and CLAMP after their first argument: [0, a1] with two
// arguments, [a1, a2] with three, evaluated in that order.
static void readRange(Script* script, CallNode* call, double* lo, double* hi) {
  *lo = 0.0;
  if (call->count == 2) {
    *hi = arg(script, call, 1);
  } else {
    *lo = arg(script, call, 1);
    *hi = arg(script, call, 2);
  }
}

double builtinWrap(Script* script, CallNode* call) {
  double x = arg(script, call, 0);
  if (call->count == 1) return x - std::floor(x);
  double lo, hi;
  readRange(script, call, &lo, &hi);
  return wrapInto(x, lo, hi);
}

// The bounds are used as given, never swapped; with one argument the result
// is the fraction, as for WRAP.
double builtinClamp(Script* script, CallNode* call) {
  double x = arg(script, call, 0);
  if (call->count == 1) return x - std::floor(x);
  double lo, hi;
  readRange(script, call, &lo, &hi);
  if (x < lo) return lo;
  if (x > hi) return hi;
  return x;
}

// The value first, then the place; the value is the result even when there
// is no place to store it.
double builtinSet(Script* script, CallNode* call) {
  double v = arg(script, call, 1);
  if (double* t = target(script, call)) *t = v;
  return v;
}

double builtinAddAssign(Script* script, CallNode* call) {
  double v = arg(script, call, 1);
  double* t = target(script, call);
  if (!t) return v;
  return *t += v;
}

double builtinSubtractAssign(Script* script, CallNode* call) {
  double v = arg(script, call, 1);
  double* t = target(script, call);
  if (!t) return v;
  return *t -= v;
}

double builtinMultiplyAssign(Script* script, CallNode* call) {
  double v = arg(script, call, 1);
  double* t = target(script, call);
  if (!t) return v;
  return *t *= v;
}

// A zero divisor reports and leaves the target alone.
double builtinDivideAssign(Script* script, CallNode* call) {
  double v = arg(script, call, 1);
  double* t = target(script, call);
  if (!t) return v;
  if (v == 0.0) {
    reportRuntimeError("Sciprt: %s\n\nDivide by Zero (/=)", scriptName(script));
    return 0.0;
  }
  return *t /= v;
}

// The divisor first; when it is zero the target is not even resolved.
double builtinModuloAssign(Script* script, CallNode* call) {
  int32_t d = toInteger(arg(script, call, 1));
  if (d == 0) {
    reportRuntimeError("Sciprt: %s\n\nDivide by Zero (%%=)", scriptName(script));
    return 0.0;
  }
  double* t = target(script, call);
  if (!t) return 0.0;
  *t = remainderOf(toInteger(*t), d);
  return *t;
}

// Counts its own counter from first to last, storing it into the target
// before each pass. The place is taken once and re-addressed each pass, so it
// follows an array that the body enlarges. A counter too large to grow by 1
// ends the loop after that pass; NaN bounds run no pass. The evaluation
// budget running out ends it too.
double builtinLoop(Script* script, CallNode* call) {
  Place place;
  if (argLvalue(script, call, 0, &place) != 0) return 0.0;
  double i = arg(script, call, 1);
  double e = arg(script, call, 2);
  double r = 0.0;
  while (i <= e) {
    if (spendLoopPass(script)) break;
    *placeAddress(place) = i;
    r = arg(script, call, 3);
    double next = i + 1.0;
    if (next == i) break;
    i = next;
  }
  return r;
}

// NaN counts as true. Like LOOP, it ends when the evaluation budget runs out.
double builtinWhile(Script* script, CallNode* call) {
  double r = 0.0;
  while (arg(script, call, 0) != 0.0) {
    if (spendLoopPass(script)) break;
    r = arg(script, call, 1);
  }
  return r;
}

// Values are evaluated in order up to the first that equals the key; a last
// unpaired argument is the default. A NaN key matches nothing.
double builtinCase(Script* script, CallNode* call) {
  double k = arg(script, call, 0);
  int n = call->count;
  for (int i = 1; i < n; i += 2) {
    if (i == n - 1) return arg(script, call, i);
    if (arg(script, call, i) == k) return arg(script, call, i + 1);
  }
  return 0.0;
}

}  // namespace gloam
