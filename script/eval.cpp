// The evaluator's out-of-line parts: array elements as values and as places,
// the "Invalid LValue" report, and declared blocks found and run by name.
#include "script/eval.h"

#include "platform/clock.h"
#include "script/diagnostics.h"

namespace gloam {

struct EvalBudget {
  int64_t passes;     // loop passes counted up to the last check
  int64_t deadline;   // steady ms at which the budget runs out
  int64_t lastLook;   // steady ms of the start or the last check
  bool started;
  const Script* spentBy;  // non-null once the budget ran out
};

static EvalBudget budget;
static int64_t maxPasses = kMaxLoopPasses;
static int64_t maxMilliseconds = kMaxEvalMilliseconds;

void setEvalBudgetLimits(int64_t passes, int64_t milliseconds) {
  maxPasses = passes > 0 ? passes : kMaxLoopPasses;
  maxMilliseconds = milliseconds > 0 ? milliseconds : kMaxEvalMilliseconds;
}

void resetEvalBudget() {
  budget = EvalBudget{};
  maxPasses = kMaxLoopPasses;
  maxMilliseconds = kMaxEvalMilliseconds;
  passesUntilBudgetCheck() = 0;
  stepsUntilBudgetCheck() = 0;
}

static const char* nameOf(const Script* script) { return script->name ? script->name : ""; }

static void startAt(int64_t now) {
  budget.passes = 0;
  budget.deadline = now + maxMilliseconds;
  budget.lastLook = now;
  budget.started = true;
  budget.spentBy = nullptr;
  passesUntilBudgetCheck() = kBudgetCheckPasses;
  stepsUntilBudgetCheck() = kBudgetCheckSteps;
}

void startEvalBudget() { startAt(steadyMilliseconds()); }

bool evalBudgetSpent() { return budget.spentBy != nullptr; }

const Script* scriptOverBudget() { return budget.spentBy; }

void spendEvalBudget(const Script* script) {
  budget.started = true;
  budget.spentBy = script;
  // Every loop pass and every call comes to a check from now on, and ends.
  passesUntilBudgetCheck() = 0;
  stepsUntilBudgetCheck() = 0;
}

// The clock at a check, once it is known that a budget is in force and not
// yet spent. An evaluation looks at the clock every few milliseconds at
// most, so a budget whose last look lies further back than kIdleMilliseconds
// was left by an evaluation that is over (a layer's step, a test's frame), or
// its evaluation was held up outside itself (a message box, a stopped
// process): it starts afresh rather than ending an evaluation that has
// barely begun.
constexpr int64_t kIdleMilliseconds = 250;

static int64_t lookAtClock() {
  int64_t now = steadyMilliseconds();
  if (now - budget.lastLook > kIdleMilliseconds) startAt(now);
  budget.lastLook = now;
  return now;
}

// Without a started budget (a test, a tool, a benchmark that runs scripts
// outside a layer) nothing is limited: only the caller knows where its
// evaluations begin, and it may start a budget of its own.
bool checkEvalBudget(const Script* script) {
  // Once spent, every pass comes here and ends its loop.
  passesUntilBudgetCheck() = 0;
  if (budget.spentBy) return true;
  passesUntilBudgetCheck() = kBudgetCheckPasses;
  if (!budget.started) return false;
  int64_t now = lookAtClock();
  budget.passes += kBudgetCheckPasses;
  if (budget.passes >= maxPasses || now >= budget.deadline) spendEvalBudget(script);
  return budget.spentBy != nullptr;
}

bool checkEvalTime(const Script* script) {
  stepsUntilBudgetCheck() = 0;
  if (budget.spentBy) return true;
  stepsUntilBudgetCheck() = kBudgetCheckSteps;
  if (!budget.started) return false;
  if (lookAtClock() >= budget.deadline) spendEvalBudget(script);
  return budget.spentBy != nullptr;
}

double evalCountedCall(Script* script, CallNode* call) { return evalNestedCall(script, call); }

double evalNode(Script* script, const ArgNode* node) {
  switch (node->kind) {
    case Constant:
      return node->value;
    case Variable:
      return *node->slot;
    case Call:
      return evalNestedCall(script, node->call);
    case ArrayElement: {
      double index = evalNode(script, node->element->index);
      return readElement(node->element->array, index);
    }
    default:
      return 0.0;
  }
}

int argLvalue(Script* script, CallNode* call, int i, Place* out) {
  if (i >= call->count) return -1;
  const ArgNode* node = &call->args[i];
  if (node->kind == Variable) {
    *out = Place{node->slot, nullptr, 0};
    return 0;
  }
  if (node->kind == ArrayElement) {
    double index = evalNode(script, node->element->index);
    *out = elementAddress(node->element->array, index);
    return 0;
  }
  reportRuntimeError("Sciprt: %s\n\nInvalid LValue", nameOf(script));
  return -1;
}

CallNode* findBlock(Script* script, const char* name) {
  for (int i = 0; i < script->blockCount; i++)
    if (compareNames(script->blockNames[i], name) == 0) return script->blocks[i];
  return nullptr;
}

int runBlock(Script* script, const char* name) {
  CallNode* block = findBlock(script, name);
  if (!block) return -1;
  evalCall(script, block);
  return 0;
}

}  // namespace gloam
