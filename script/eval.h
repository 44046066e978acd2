// The evaluator: values of argument nodes, calls through the handler each
// call node holds, places to store into, and the declared blocks that the
// layers find by name and run. Evaluation allocates nothing and looks up no
// names; only an array that must grow allocates.
#pragma once

#include <cmath>
#include <cstdint>

#include "script/script.h"

namespace gloam {

double evalNode(Script* script, const ArgNode* node);

// Runs a flat program of pure arithmetic and plain stores (script/program.h).
// A long program looks at the evaluation budget on its way and gives 0 at
// once when it has run out.
double runProgram(const ProgramOp* program);

// The steps left before the clock is looked at again: every handler call
// counts one, a flat program its length up to kBudgetCheckSteps (a longer
// one counts the rest itself as it runs).
// Each thread counts its own, so the band workers can evaluate a pure move
// script's rows beside the thread that owns the budget.
inline int64_t& stepsUntilBudgetCheck() {
  static thread_local int64_t steps __attribute__((tls_model("initial-exec"))) = 0;
  return steps;
}
// Looks at the clock after a run of steps: true when the evaluation must end.
[[nodiscard]] bool checkEvalTime(const Script* script);
// Counts steps of script: true when the evaluation must end now.
[[nodiscard]] inline bool spendEvalSteps(const Script* script, int64_t steps) {
  if ((stepsUntilBudgetCheck() -= steps) > 0) return false;
  return checkEvalTime(script);
}

// The value of a call inside an evaluation: its flat program's result, or
// its handler's; 0 when the row has no handler, and 0 without running
// anything once the evaluation budget has run out, so that a long loop-free
// evaluation ends as quickly as a loop does.
inline double evalNestedCall(Script* script, CallNode* call) {
  if (call->program) {
    if (spendEvalSteps(script, call->steps)) return 0.0;
    return runProgram(call->program);
  }
  if (spendEvalSteps(script, 1)) return 0.0;
  return call->handler ? call->handler(script, call) : 0.0;
}

// The value the call gives, as evalNestedCall. A block that a layer runs
// once a pixel or an entry and that is one flat program is not counted on
// the way in: how often the layer runs it is bounded by the layer, and a
// program longer than kBudgetCheckSteps looks at the budget as it runs, so
// the hottest path of a frame carries no count of its own.
double evalCountedCall(Script* script, CallNode* call);  // evalNestedCall, out of line
inline double evalCall(Script* script, CallNode* call) {
  if (call->program) return runProgram(call->program);
  return evalCountedCall(script, call);
}

// Value of a node, with the two common kinds handled inline.
inline double nodeValue(Script* script, const ArgNode* node) {
  if (node->kind == Variable) return *node->slot;
  if (node->kind == Call) return evalNestedCall(script, node->call);
  if (node->kind == Constant) return node->value;
  return evalNode(script, node);
}

// Argument i, evaluated afresh; 0 when the call has i or fewer arguments.
inline double argValue(Script* script, CallNode* call, int i) {
  if (i >= call->count) return 0.0;
  return nodeValue(script, &call->args[i]);
}

// The place behind argument i: 0 with *out set, or -1 when there is none
// (missing argument silently; a constant or call after "Invalid LValue").
[[nodiscard]] int argLvalue(Script* script, CallNode* call, int i, Place* out);

// The evaluation budget. No honest script comes near it; a runaway loop or
// an enormous loop-free script meets it, and from then on every loop ends
// and every call gives 0 at once, so the evaluation that holds it and the
// frame around it complete. A layer starts the budget before a frame's
// evaluation of its scripts and asks afterwards whether it ran out, and for
// which script. The time is the real clock's, never the installed tick
// source: an offline render on a virtual clock must end a runaway too.
constexpr int64_t kMaxLoopPasses = 100000000;  // passes of LOOP and WHILE bodies between two starts
constexpr int64_t kMaxEvalMilliseconds = 1000;  // real time between two starts
constexpr int64_t kBudgetCheckPasses = 4096;    // passes between two reads of the clock
constexpr int64_t kBudgetCheckSteps = 4096;     // calls or program operations between two reads of the clock

// Starts the budget for the evaluation that follows. Without one (a test,
// a tool, a benchmark that runs scripts itself) evaluation is not limited.
void startEvalBudget();
// Sets the passes and the milliseconds of the budget (a fuzzer keeps them
// small); 0 gives either its usual value.
void setEvalBudgetLimits(int64_t passes, int64_t milliseconds);
// The budget and its limits back to load: the usual limits, no budget
// started, none spent (tests).
void resetEvalBudget();
// True once the passes or the time since the last start ran out.
bool evalBudgetSpent();
// The script whose evaluation ran out of budget, or null while it has not.
const Script* scriptOverBudget();
// Spends the budget in script's name, as running out would: a layer's own
// limit (the time one map may take) ends the script the same way.
void spendEvalBudget(const Script* script);

// The passes left before the budget is looked at again; kept where the
// loops can count it down without a call.
inline int64_t& passesUntilBudgetCheck() {
  static thread_local int64_t passes __attribute__((tls_model("initial-exec"))) = 0;
  return passes;
}
// Looks at the budget after a run of passes: true when the loop must end.
[[nodiscard]] bool checkEvalBudget(const Script* script);
// Counts one loop pass of script: true when the loop must end now.
[[nodiscard]] inline bool spendLoopPass(const Script* script) {
  if (--passesUntilBudgetCheck() > 0) return false;
  return checkEvalBudget(script);
}

// The body of the first block of that name, or null.
CallNode* findBlock(Script* script, const char* name);
// Runs the block of that name: 0 when found and run, -1 when there is none.
int runBlock(Script* script, const char* name);

// Script values to 32-bit integers: truncate to 64 bits, keep the low 32 bits
// as a signed number; NaN and magnitudes of 2^63 or more give 0.
inline int32_t toInteger(double v) {
  if (!(v > -9223372036854775808.0 && v < 9223372036854775808.0)) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(v))));
}

}  // namespace gloam
