// The evaluator's out-of-line parts: array elements as values and as places,
// the "Invalid LValue" report, and declared blocks found and run by name.
#include "script/eval.h"

#include "platform/clock.h"
#include "script/diagnostics.h"

namespace gloam {

struct EvalBudget {
  int64_t passes;     // loop passes counted up to the last check
  int64_t deadline;   // steady ms at which the budget runs out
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
}

static const char* nameOf(const Script* script) { return script->name ? script->name : ""; }

void startEvalBudget() {
  budget.passes = 0;
  budget.deadline = steadyMilliseconds() + maxMilliseconds;
  budget.started = true;
  budget.spentBy = nullptr;
  passesUntilBudgetCheck() = kBudgetCheckPasses;
}

bool evalBudgetSpent() { return budget.spentBy != nullptr; }

const Script* scriptOverBudget() { return budget.spentBy; }

bool checkEvalBudget(const Script* script) {
  // Once spent, every pass comes here and ends its loop.
  passesUntilBudgetCheck() = 0;
  if (budget.spentBy) return true;
  // An evaluation no layer started (a test, a tool) gets a budget of its own
  // from its first check on.
  if (!budget.started) startEvalBudget();
  budget.passes += kBudgetCheckPasses;
  passesUntilBudgetCheck() = kBudgetCheckPasses;
  if (budget.passes >= maxPasses || steadyMilliseconds() >= budget.deadline) {
    budget.spentBy = script;
    passesUntilBudgetCheck() = 0;
  }
  return budget.spentBy != nullptr;
}

double evalNode(Script* script, const ArgNode* node) {
  switch (node->kind) {
    case Constant:
      return node->value;
    case Variable:
      return *node->slot;
    case Call:
      return evalCall(script, node->call);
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
