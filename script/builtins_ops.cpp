// Built-in operators: statement sequences, arithmetic, division with its
// divide-by-zero reports, logic, comparisons and 32-bit bit operations. The
// evaluator calls these through the handler each call node holds.
#include "script/builtins.h"

#include "script/diagnostics.h"
#include "script/eval.h"

namespace gloam {

static const char* scriptName(const Script* script) { return script->name ? script->name : ""; }

// Argument i of a call whose row guarantees it exists (minArgs > i).
static inline double arg(Script* script, CallNode* call, int i) {
  return nodeValue(script, &call->args[i]);
}

static inline double truth(double v) { return v != 0.0 ? 1.0 : 0.0; }  // NaN is not 0, so true

// Remainder of the truncating division, defined for INT32_MIN by -1 (it is 0).
static inline int32_t remainderOf(int32_t m, int32_t d) { return d == -1 ? 0 : m % d; }

// Evaluates every argument in order: the value of the last, or 0 for none.
// A statement that sets a plain variable, the commonest kind, is done here
// without the call into SET: same order (value, then store), one call less.
double builtinSequence(Script* script, CallNode* call) {
  double r = 0.0;
  for (int i = 0; i < call->count; i++) {
    const ArgNode* node = &call->args[i];
    if (node->kind == Call && node->call->handler == builtinSet && node->call->args[0].kind == Variable) {
      CallNode* set = node->call;
      r = arg(script, set, 1);
      *set->args[0].slot = r;
    } else {
      r = nodeValue(script, node);
    }
  }
  return r;
}

double builtinAdd(Script* script, CallNode* call) {
  double r = arg(script, call, 0);
  for (int i = 1; i < call->count; i++) r += arg(script, call, i);
  return r;
}

double builtinSubtract(Script* script, CallNode* call) {
  double a = arg(script, call, 0);
  return a - arg(script, call, 1);
}

double builtinMultiply(Script* script, CallNode* call) {
  double r = arg(script, call, 0);
  for (int i = 1; i < call->count; i++) r *= arg(script, call, i);
  return r;
}

// The divisor first; a zero divisor reports, gives 0 and leaves a0 unevaluated.
double builtinDivide(Script* script, CallNode* call) {
  double d = arg(script, call, 1);
  if (d == 0.0) {
    reportRuntimeError("Sciprt: %s\n\nDivide by Zero (/)", scriptName(script));
    return 0.0;
  }
  return arg(script, call, 0) / d;
}

// "%" and MOD: integer remainder with the sign of the dividend.
double builtinModulo(Script* script, CallNode* call) {
  int32_t d = toInteger(arg(script, call, 1));
  if (d == 0) {
    reportRuntimeError("Sciprt: %s\n\nDivide by Zero (Mod)", scriptName(script));
    return 0.0;
  }
  return remainderOf(toInteger(arg(script, call, 0)), d);
}

double moduloValue(double m, double d) {
  int32_t divisor = toInteger(d);
  return divisor == 0 ? 0.0 : remainderOf(toInteger(m), divisor);
}

// Stops at the first false argument.
double builtinAnd(Script* script, CallNode* call) {
  double r = truth(arg(script, call, 0));
  for (int i = 1; r == 1.0 && i < call->count; i++) r = truth(arg(script, call, i));
  return r;
}

// Stops at the first true argument.
double builtinOr(Script* script, CallNode* call) {
  double r = truth(arg(script, call, 0));
  for (int i = 1; r == 0.0 && i < call->count; i++) r = truth(arg(script, call, i));
  return r;
}

double builtinNot(Script* script, CallNode* call) { return arg(script, call, 0) == 0.0 ? 1.0 : 0.0; }

// Comparisons evaluate a0 then a1 and follow IEEE rules: NaN compares false
// everywhere except "!=".
double builtinEqual(Script* script, CallNode* call) {
  double a = arg(script, call, 0);
  return a == arg(script, call, 1) ? 1.0 : 0.0;
}

double builtinNotEqual(Script* script, CallNode* call) {
  double a = arg(script, call, 0);
  return a != arg(script, call, 1) ? 1.0 : 0.0;
}

double builtinLess(Script* script, CallNode* call) {
  double a = arg(script, call, 0);
  return a < arg(script, call, 1) ? 1.0 : 0.0;
}

double builtinLessEqual(Script* script, CallNode* call) {
  double a = arg(script, call, 0);
  return a <= arg(script, call, 1) ? 1.0 : 0.0;
}

double builtinGreater(Script* script, CallNode* call) {
  double a = arg(script, call, 0);
  return a > arg(script, call, 1) ? 1.0 : 0.0;
}

double builtinGreaterEqual(Script* script, CallNode* call) {
  double a = arg(script, call, 0);
  return a >= arg(script, call, 1) ? 1.0 : 0.0;
}

double builtinBitAnd(Script* script, CallNode* call) {
  int32_t r = toInteger(arg(script, call, 0));
  for (int i = 1; i < call->count; i++) r &= toInteger(arg(script, call, i));
  return r;
}

double builtinBitOr(Script* script, CallNode* call) {
  int32_t r = toInteger(arg(script, call, 0));
  for (int i = 1; i < call->count; i++) r |= toInteger(arg(script, call, i));
  return r;
}

// Only the low 5 bits of the shift count matter; the shift happens on the
// unsigned pattern so that no bit pattern is undefined.
double builtinShiftLeft(Script* script, CallNode* call) {
  uint32_t v = static_cast<uint32_t>(toInteger(arg(script, call, 0)));
  uint32_t s = static_cast<uint32_t>(toInteger(arg(script, call, 1))) & 31u;
  return static_cast<int32_t>(v << s);
}

// Arithmetic shift: the sign bit is copied into the vacated bits.
double builtinShiftRight(Script* script, CallNode* call) {
  int32_t v = toInteger(arg(script, call, 0));
  uint32_t s = static_cast<uint32_t>(toInteger(arg(script, call, 1))) & 31u;
  return v < 0 ? ~(~v >> s) : v >> s;
}

double builtinNegate(Script* script, CallNode* call) { return -arg(script, call, 0); }

}  // namespace gloam
