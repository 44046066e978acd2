// Flattening pure call trees into postfix programs, and the loop that runs
// them with the top of the stack held in a register.
#include "script/program.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "script/compiler.h"

#include "script/eval.h"
#include "script/functions.h"

namespace gloam {

enum PureShape { NotPure, Sequence, Fold, Binary, Unary, Store };

struct PureRow {
  PureShape shape;
  ProgramCode code;
};

// How each row of the function table runs in a program, row for row with
// the table, both made from the one list.
static const PureRow kPureRows[] = {
#define GLOAM_FUNCTION(id, number, name, minArgs, maxArgs, handler, shape, code) {shape, Program##code},
#define GLOAM_ALIAS(id, name)
#include "script/functions.def"
#undef GLOAM_FUNCTION
#undef GLOAM_ALIAS
};
static_assert(sizeof kPureRows / sizeof kPureRows[0] == kFunctionRows, "one entry per table row");

// The program row of a call's function, or null when it always runs through
// its handler.
static const PureRow* pureRow(const CallNode* call) {
  const FunctionDef* table = functionTable();
  if (call->function < table || call->function >= table + kFunctionRows) return nullptr;
  const PureRow* row = &kPureRows[call->function - table];
  return row->shape == NotPure ? nullptr : row;
}

static bool pureArg(const ArgNode* arg) {
  return arg->kind == Variable || arg->kind == Constant || (arg->kind == Call && arg->call->pure);
}

void markPure(CallNode* call) {
  const PureRow* row = pureRow(call);
  call->pure = 0;
  if (!row) return;
  if (row->shape == Store && call->args[0].kind != Variable) return;
  for (int i = row->shape == Store ? 1 : 0; i < call->count; i++)
    if (!pureArg(&call->args[i])) return;
  call->pure = 1;
}

// Appends the operations of a pure argument; ops null only counts. The
// result is the stack depth it needs, and *length grows by its operations.
static int emitArg(const ArgNode* arg, ProgramOp* ops, int* length);

static void emitOp(ProgramOp* ops, int* length, ProgramCode code, double* slot) {
  if (ops) {
    ops[*length].code = code;
    ops[*length].slot = slot;
  }
  (*length)++;
}

// The fused form of code with a plain right operand, or ProgramEnd for none.
static ProgramCode fusedCode(ProgramCode code, const ArgNode* operand) {
  bool variable = operand->kind == Variable;
  if (!variable && operand->kind != Constant) return ProgramEnd;
  switch (code) {
    case ProgramAdd:
      return variable ? ProgramAddVariable : ProgramAddConstant;
    case ProgramSubtract:
      return variable ? ProgramSubtractVariable : ProgramSubtractConstant;
    case ProgramMultiply:
      return variable ? ProgramMultiplyVariable : ProgramMultiplyConstant;
    default:
      return ProgramEnd;
  }
}

// Appends "operand, code" as one fused operation where it can: the depth the
// operand needs above what lies below it.
static int emitOperandStep(const ArgNode* operand, ProgramCode code, ProgramOp* ops, int* length) {
  ProgramCode fused = fusedCode(code, operand);
  if (fused == ProgramEnd) {
    int d = emitArg(operand, ops, length) + 1;
    emitOp(ops, length, code, nullptr);
    return d;
  }
  if (ops) {
    ops[*length].code = fused;
    if (operand->kind == Variable)
      ops[*length].slot = operand->slot;
    else
      ops[*length].value = operand->value;
  }
  (*length)++;
  return 1;
}

// True when a statement ends in a plain store, which a following drop fuses into.
static bool endsInStore(const ArgNode* arg) {
  if (arg->kind != Call) return false;
  const PureRow* row = pureRow(arg->call);
  return row && row->code == ProgramStore;
}

static int emitCall(const CallNode* call, ProgramOp* ops, int* length) {
  const PureRow* row = pureRow(call);
  const ArgNode* a = call->args;
  int depth = 1;
  switch (row->shape) {
    case Sequence:
      if (call->count == 0) {
        if (ops) {
          ops[*length].code = ProgramPushConstant;
          ops[*length].value = 0.0;
        }
        (*length)++;
      }
      for (int i = 0; i < call->count; i++) {
        int d = emitArg(&a[i], ops, length);
        if (d > depth) depth = d;
        if (i + 1 == call->count) continue;
        if (endsInStore(&a[i])) {
          if (ops) ops[*length - 1].code = ProgramStorePop;
        } else {
          emitOp(ops, length, ProgramPop, nullptr);
        }
      }
      return depth;
    case Fold:
      depth = emitArg(&a[0], ops, length);
      for (int i = 1; i < call->count; i++) {
        int d = emitOperandStep(&a[i], row->code, ops, length);
        if (d > depth) depth = d;
      }
      return depth;
    case Binary: {
      // The power's exponent is evaluated before its base, as its handler does.
      int first = row->code == ProgramPowExponentFirst ? 1 : 0;
      depth = emitArg(&a[first], ops, length);
      int d = emitOperandStep(&a[1 - first], row->code, ops, length);
      return d > depth ? d : depth;
    }
    case Unary:
      depth = emitArg(&a[0], ops, length);
      emitOp(ops, length, row->code, nullptr);
      return depth;
    case Store:
      depth = emitArg(&a[1], ops, length);
      emitOp(ops, length, row->code, a[0].slot);
      return depth;
    case NotPure:
      break;
  }
  return depth;
}

// Where the last budget check was placed: a program looks at the budget
// before every argument that begins kBudgetCheckSteps operations after it,
// so a long program stops soon after the budget runs out. Both passes over
// a call place them alike.
static int lastBudgetCheck;
static const Script* programScript;  // the script whose program is being built

static int emitArg(const ArgNode* arg, ProgramOp* ops, int* length) {
  if (*length - lastBudgetCheck >= kBudgetCheckSteps) {
    if (ops) {
      ops[*length].code = ProgramBudgetCheck;
      ops[*length].script = programScript;
    }
    (*length)++;
    lastBudgetCheck = *length;
  }
  if (arg->kind == Call) return emitCall(arg->call, ops, length);
  if (ops) {
    if (arg->kind == Variable) {
      ops[*length].code = ProgramPushVariable;
      ops[*length].slot = arg->slot;
    } else {
      ops[*length].code = ProgramPushConstant;
      ops[*length].value = arg->value;
    }
  }
  (*length)++;
  return 1;
}

// A program for a pure call, or null when it would need too deep a stack or
// memory is exhausted.
static ProgramOp* buildProgram(const CallNode* call, int* steps) {
  int length = 0;
  lastBudgetCheck = 0;
  if (emitCall(call, nullptr, &length) >= kMaxProgramStack) return nullptr;
  ProgramOp* ops = static_cast<ProgramOp*>(malloc(sizeof(ProgramOp) * (length + 1)));
  if (!ops) return nullptr;
  *steps = length < kBudgetCheckSteps ? length : static_cast<int>(kBudgetCheckSteps);
  length = 0;
  lastBudgetCheck = 0;
  emitCall(call, ops, &length);
  ops[length].code = ProgramEnd;
  ops[length].slot = nullptr;
  return ops;
}

static bool programsEnabled = true;

void setProgramsEnabled(bool enabled) { programsEnabled = enabled; }

void resetPrograms() { programsEnabled = true; }

void attachPrograms(const Script* script, CallNode* call) {
  if (!programsEnabled) return;
  if (call->pure) {
    programScript = script;
    call->program = buildProgram(call, &call->steps);
    return;
  }
  for (int i = 0; i < call->count; i++) {
    ArgNode* arg = &call->args[i];
    if (arg->kind == Call) {
      attachPrograms(script, arg->call);
    } else if (arg->kind == ArrayElement && arg->element->index && arg->element->index->kind == Call) {
      attachPrograms(script, arg->element->index->call);
    }
  }
}

// The purity walk of a per-pixel block: which scalars the block stores to
// anywhere, which are surely stored so far in the run, and the verdict.
struct PurityWalk {
  const Script* script;
  bool written[kMaxScalars + 1];
  bool set[kMaxScalars + 1];
  int nodes;
  bool pure;
};

// The scalar index of a slot of script, or -1 for a slot outside it.
static int slotIndex(const Script* script, const double* slot) {
  if (slot < script->scalars || slot > script->scalars + kMaxScalars) return -1;
  return static_cast<int>(slot - script->scalars);
}

static bool isStoreRow(FunctionId id) {
  switch (id) {
    case FunctionId::Set:
    case FunctionId::Assign:
    case FunctionId::AddAssign:
    case FunctionId::SubtractAssign:
    case FunctionId::MultiplyAssign:
    case FunctionId::DivideAssign:
    case FunctionId::ModuloAssign:
      return true;
    default:
      return false;
  }
}

// Rows whose handlers touch nothing but their arguments, the script's
// scalars and the frame's sound, and never repeat: not RND, ECHO, LOOP,
// WHILE, 3DSETUP or 3DROTATE, nor a row added later until it is known to be.
static bool runsOnAnyThread(FunctionId id) {
  switch (id) {
    case FunctionId::Declare: case FunctionId::Block: case FunctionId::Add:
    case FunctionId::Subtract: case FunctionId::Multiply: case FunctionId::Divide:
    case FunctionId::Modulo: case FunctionId::And: case FunctionId::Or:
    case FunctionId::Not: case FunctionId::Equal: case FunctionId::NotEqual:
    case FunctionId::Less: case FunctionId::LessEqual: case FunctionId::Greater:
    case FunctionId::GreaterEqual: case FunctionId::Sin: case FunctionId::Cos:
    case FunctionId::Tan: case FunctionId::If: case FunctionId::Wrap:
    case FunctionId::Abs: case FunctionId::Trunc: case FunctionId::Sqrt:
    case FunctionId::Atan: case FunctionId::Asin: case FunctionId::Acos:
    case FunctionId::Sign: case FunctionId::Log: case FunctionId::Exp:
    case FunctionId::Pow: case FunctionId::Clamp: case FunctionId::Pos:
    case FunctionId::Set: case FunctionId::Assign: case FunctionId::AddAssign:
    case FunctionId::SubtractAssign: case FunctionId::DivideAssign:
    case FunctionId::MultiplyAssign: case FunctionId::ModuloAssign:
    case FunctionId::Polar: case FunctionId::Cart: case FunctionId::LeftSpectrum:
    case FunctionId::RightSpectrum: case FunctionId::LeftWave: case FunctionId::RightWave:
    case FunctionId::BitAnd: case FunctionId::BitOr: case FunctionId::ShiftLeft:
    case FunctionId::ShiftRight: case FunctionId::Negate: case FunctionId::Case:
      return true;
    default:
      return false;
  }
}

// The arguments always evaluated: the condition of IF and CASE, the first
// operand of && and ||, the value of CLAMP and WRAP, the divisor of / and %.
static bool alwaysEvaluated(FunctionId id, int i) {
  switch (id) {
    case FunctionId::If:
    case FunctionId::Case:
    case FunctionId::And:
    case FunctionId::Or:
    case FunctionId::Clamp:
    case FunctionId::Wrap:
      return i == 0;
    case FunctionId::Divide:
    case FunctionId::Modulo:
      return i == 1;
    default:
      return true;
  }
}

// The targets a call stores to: the first argument of the stores, the first
// two of POLAR and CART.
static int storeTargets(FunctionId id) {
  if (isStoreRow(id)) return 1;
  if (id == FunctionId::Polar || id == FunctionId::Cart) return 2;
  return 0;
}

static void markWritten(PurityWalk* w, const ArgNode* arg);

static void markWrittenCall(PurityWalk* w, const CallNode* call) {
  FunctionId id = call->function ? call->function->id : FunctionId::None;
  int targets = storeTargets(id);
  for (int i = 0; i < call->count; i++) {
    const ArgNode* a = &call->args[i];
    if (i < targets) {
      int k = a->kind == Variable ? slotIndex(w->script, a->slot) : -1;
      if (k < 0)
        w->pure = false;
      else
        w->written[k] = true;
      continue;
    }
    markWritten(w, a);
  }
}

static void markWritten(PurityWalk* w, const ArgNode* arg) {
  if (++w->nodes > kMaxPureBlockNodes || arg->kind == ArrayElement) w->pure = false;
  if (arg->kind == Call && w->pure) markWrittenCall(w, arg->call);
}

// A read of a scalar: impure when the block stores to it and no store has
// surely come before in this run.
static void checkRead(PurityWalk* w, const double* slot) {
  int k = slotIndex(w->script, slot);
  if (k < 0 || (w->written[k] && !w->set[k])) w->pure = false;
}

// Walks arg with w->set as on entry, which it leaves so; done gains the
// scalars arg surely stores to.
static void walkArg(PurityWalk* w, const ArgNode* arg, bool* done);

static void walkCall(PurityWalk* w, const CallNode* call, bool* done) {
  FunctionId id = call->function ? call->function->id : FunctionId::None;
  if (!runsOnAnyThread(id)) {
    w->pure = false;
    return;
  }
  bool entry[kMaxScalars + 1];
  memcpy(entry, w->set, sizeof entry);
  bool found[kMaxScalars + 1];
  if (id == FunctionId::Declare || id == FunctionId::Block) {
    // In order: each statement sees what the ones before it stored.
    for (int i = 0; i < call->count && w->pure; i++) {
      memset(found, 0, sizeof found);
      walkArg(w, &call->args[i], found);
      for (int k = 0; k <= kMaxScalars; k++)
        if (found[k]) w->set[k] = done[k] = true;
    }
    memcpy(w->set, entry, sizeof entry);
    return;
  }
  // Every other call: its arguments are checked against what was stored
  // before it, and what they store counts only after it.
  int targets = storeTargets(id);
  bool compound = isStoreRow(id) && id != FunctionId::Set && id != FunctionId::Assign;
  for (int i = 0; i < call->count && w->pure; i++) {
    const ArgNode* a = &call->args[i];
    if (i < targets) {
      if (compound) checkRead(w, a->slot);
      continue;
    }
    memset(found, 0, sizeof found);
    walkArg(w, a, found);
    if (!alwaysEvaluated(id, i)) continue;
    for (int k = 0; k <= kMaxScalars; k++)
      if (found[k]) done[k] = true;
  }
  for (int i = 0; i < targets && i < call->count; i++) {
    int k = slotIndex(w->script, call->args[i].slot);
    if (k >= 0) done[k] = true;
  }
}

static void walkArg(PurityWalk* w, const ArgNode* arg, bool* done) {
  if (arg->kind == Variable)
    checkRead(w, arg->slot);
  else if (arg->kind == Call)
    walkCall(w, arg->call, done);
  else if (arg->kind != Constant)
    w->pure = false;
}

int perPixelPure(const Script* script, const CallNode* block, double* const* presets, int presetCount) {
  if (!script || !block) return 0;
  PurityWalk w;
  memset(&w, 0, sizeof w);
  w.script = script;
  w.pure = true;
  markWrittenCall(&w, block);
  for (int i = 0; i < presetCount; i++) {
    int k = presets[i] ? slotIndex(script, presets[i]) : -1;
    if (k >= 0) w.set[k] = true;
  }
  bool done[kMaxScalars + 1] = {};
  if (w.pure) walkCall(&w, block, done);
  return w.pure ? 1 : 0;
}

// The slot at the same place in to as slot in from.
static double* moved(double* slot, const double* from, double* to) {
  return to + (slot - from);
}

static bool opHasSlot(int32_t code) {
  switch (code) {
    case ProgramPushVariable:
    case ProgramStore:
    case ProgramAddStore:
    case ProgramSubtractStore:
    case ProgramMultiplyStore:
    case ProgramAddVariable:
    case ProgramSubtractVariable:
    case ProgramMultiplyVariable:
    case ProgramStorePop:
      return true;
    default:
      return false;
  }
}

CallNode* copyCall(const CallNode* call, const double* from, double* to) {
  CallNode* copy = static_cast<CallNode*>(calloc(1, sizeof(CallNode)));
  if (!copy) return nullptr;
  copy->function = call->function;
  copy->handler = call->handler;
  copy->pure = call->pure;
  copy->steps = call->steps;
  if (call->count > 0) {
    copy->args = static_cast<ArgNode*>(calloc(call->count, sizeof(ArgNode)));
    if (!copy->args) {
      releaseCall(copy);
      return nullptr;
    }
    copy->capacity = call->count;
  }
  for (int i = 0; i < call->count; i++) {
    const ArgNode& a = call->args[i];
    ArgNode& b = copy->args[i];
    if (a.kind == ArrayElement) {
      releaseCall(copy);
      return nullptr;
    }
    b.kind = a.kind;
    copy->count = i + 1;
    if (a.kind == Constant) {
      b.value = a.value;
    } else if (a.kind == Variable) {
      b.slot = moved(a.slot, from, to);
    } else {
      b.call = copyCall(a.call, from, to);
      if (!b.call) {
        b.kind = Constant;
        releaseCall(copy);
        return nullptr;
      }
    }
  }
  if (call->program) {
    int length = 0;
    while (call->program[length].code != ProgramEnd) length++;
    copy->program = static_cast<ProgramOp*>(malloc(sizeof(ProgramOp) * (length + 1)));
    if (!copy->program) {
      releaseCall(copy);
      return nullptr;
    }
    for (int i = 0; i <= length; i++) {
      copy->program[i] = call->program[i];
      if (opHasSlot(copy->program[i].code))
        copy->program[i].slot = moved(call->program[i].slot, from, to);
    }
  }
  return copy;
}

// Each operation ends in a jump of its own to the next one (GCC's labels as
// values), so the processor predicts every jump from its own history instead
// of funnelling them all through one shared dispatch.
double runProgram(const ProgramOp* op) {
  static void* const kDispatch[] = {
#define GLOAM_PROGRAM_CODE(name) &&run##name,
#include "script/program_codes.def"
#undef GLOAM_PROGRAM_CODE
  };
  double stack[kMaxProgramStack + 1];
  int sp = 0;
  double top = 0.0;  // the top of the stack; stack[] holds what lies below it
#define GLOAM_NEXT goto* kDispatch[(++op)->code]
  goto* kDispatch[op->code];
runEnd:
  return top;
runPushConstant:
  stack[sp++] = top;
  top = op->value;
  GLOAM_NEXT;
runPushVariable:
  stack[sp++] = top;
  top = *op->slot;
  GLOAM_NEXT;
runPop:
  top = stack[--sp];
  GLOAM_NEXT;
runAdd:
  top = stack[--sp] + top;
  GLOAM_NEXT;
runSubtract:
  top = stack[--sp] - top;
  GLOAM_NEXT;
runMultiply:
  top = stack[--sp] * top;
  GLOAM_NEXT;
runLess:
  top = stack[--sp] < top ? 1.0 : 0.0;
  GLOAM_NEXT;
runLessEqual:
  top = stack[--sp] <= top ? 1.0 : 0.0;
  GLOAM_NEXT;
runGreater:
  top = stack[--sp] > top ? 1.0 : 0.0;
  GLOAM_NEXT;
runGreaterEqual:
  top = stack[--sp] >= top ? 1.0 : 0.0;
  GLOAM_NEXT;
runEqual:
  top = stack[--sp] == top ? 1.0 : 0.0;
  GLOAM_NEXT;
runNotEqual:
  top = stack[--sp] != top ? 1.0 : 0.0;
  GLOAM_NEXT;
runNot:
  top = top == 0.0 ? 1.0 : 0.0;
  GLOAM_NEXT;
runNegate:
  top = -top;
  GLOAM_NEXT;
runPos:
  top = top < 0.0 ? 0.0 : top;
  GLOAM_NEXT;
runAbs:
  top = std::fabs(top);
  GLOAM_NEXT;
runTrunc:
  top = std::floor(top);
  GLOAM_NEXT;
runSign:
  top = top < 0.0 ? -1.0 : 1.0;
  GLOAM_NEXT;
runSin:
  top = std::sin(top);
  GLOAM_NEXT;
runCos:
  top = std::cos(top);
  GLOAM_NEXT;
runTan:
  top = std::tan(top);
  GLOAM_NEXT;
runSqrt:
  top = std::sqrt(top);
  GLOAM_NEXT;
runAtan:
  top = std::atan(top);
  GLOAM_NEXT;
runAsin:
  top = std::asin(top);
  GLOAM_NEXT;
runAcos:
  top = std::acos(top);
  GLOAM_NEXT;
runLog:
  top = std::log(top);
  GLOAM_NEXT;
runExp:
  top = std::exp(top);
  GLOAM_NEXT;
runPowExponentFirst:
  top = std::pow(top, stack[--sp]);
  GLOAM_NEXT;
runStore:
  *op->slot = top;
  GLOAM_NEXT;
runAddStore:
  top = *op->slot += top;
  GLOAM_NEXT;
runSubtractStore:
  top = *op->slot -= top;
  GLOAM_NEXT;
runMultiplyStore:
  top = *op->slot *= top;
  GLOAM_NEXT;
runAddVariable:
  top = top + *op->slot;
  GLOAM_NEXT;
runSubtractVariable:
  top = top - *op->slot;
  GLOAM_NEXT;
runMultiplyVariable:
  top = top * *op->slot;
  GLOAM_NEXT;
runAddConstant:
  top = top + op->value;
  GLOAM_NEXT;
runSubtractConstant:
  top = top - op->value;
  GLOAM_NEXT;
runMultiplyConstant:
  top = top * op->value;
  GLOAM_NEXT;
runStorePop:
  *op->slot = top;
  top = stack[--sp];
  GLOAM_NEXT;
runBudgetCheck:
  if (spendEvalSteps(op->script, kBudgetCheckSteps)) return 0.0;
  GLOAM_NEXT;
#undef GLOAM_NEXT
}

}  // namespace gloam
