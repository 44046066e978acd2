// Flattening pure call trees into postfix programs, and the loop that runs
// them with the top of the stack held in a register.
#include "script/program.h"

#include <cmath>
#include <cstdlib>

#include "script/eval.h"

namespace gloam {

enum PureShape { NotPure, Sequence, Fold, Binary, Unary, Store };

struct PureRow {
  int id;
  PureShape shape;
  ProgramCode code;
};

// The rows that can run in a program, by id, with how their arguments are laid out.
static const PureRow kPureRows[] = {
    {1, Sequence, ProgramEnd},          {37, Sequence, ProgramEnd},       {2, Fold, ProgramAdd},
    {4, Fold, ProgramMultiply},         {3, Binary, ProgramSubtract},     {11, Binary, ProgramLess},
    {12, Binary, ProgramLessEqual},     {13, Binary, ProgramGreater},     {14, Binary, ProgramGreaterEqual},
    {9, Binary, ProgramEqual},          {10, Binary, ProgramNotEqual},    {28, Binary, ProgramPowExponentFirst},
    {8, Unary, ProgramNot},             {48, Unary, ProgramNegate},       {31, Unary, ProgramPos},
    {21, Unary, ProgramAbs},            {22, Unary, ProgramTrunc},        {25, Unary, ProgramSign},
    {15, Unary, ProgramSin},            {16, Unary, ProgramCos},          {17, Unary, ProgramTan},
    {23, Unary, ProgramSqrt},           {24, Unary, ProgramAtan},         {57, Unary, ProgramAsin},
    {58, Unary, ProgramAcos},           {26, Unary, ProgramLog},          {27, Unary, ProgramExp},
    {33, Store, ProgramStore},          {34, Store, ProgramStore},        {50, Store, ProgramAddStore},
    {51, Store, ProgramSubtractStore},  {53, Store, ProgramMultiplyStore},
};

static const PureRow* pureRow(const CallNode* call) {
  for (const PureRow& row : kPureRows)
    if (row.id == call->function->id) return &row;
  return nullptr;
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

static int emitArg(const ArgNode* arg, ProgramOp* ops, int* length) {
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
static ProgramOp* buildProgram(const CallNode* call) {
  int length = 0;
  if (emitCall(call, nullptr, &length) >= kMaxProgramStack) return nullptr;
  ProgramOp* ops = static_cast<ProgramOp*>(malloc(sizeof(ProgramOp) * (length + 1)));
  if (!ops) return nullptr;
  length = 0;
  emitCall(call, ops, &length);
  ops[length].code = ProgramEnd;
  ops[length].slot = nullptr;
  return ops;
}

void attachPrograms(CallNode* call) {
  if (call->pure) {
    call->program = buildProgram(call);
    return;
  }
  for (int i = 0; i < call->count; i++) {
    ArgNode* arg = &call->args[i];
    if (arg->kind == Call) {
      attachPrograms(arg->call);
    } else if (arg->kind == ArrayElement && arg->element->index && arg->element->index->kind == Call) {
      attachPrograms(arg->element->index->call);
    }
  }
}

// Each operation ends in a jump of its own to the next one (GCC's labels as
// values), so the processor predicts every jump from its own history instead
// of funnelling them all through one shared dispatch.
double runProgram(const ProgramOp* op) {
  static void* const kDispatch[] = {
      &&end,       &&pushConstant, &&pushVariable, &&pop,        &&add,    &&subtract,  &&multiply,
      &&less,      &&lessEqual,    &&greater,      &&greaterEqual, &&equal, &&notEqual, &&logicalNot,
      &&negate,    &&pos,          &&absolute,     &&trunc,      &&sign,   &&sine,      &&cosine,
      &&tangent,   &&squareRoot,   &&arcTangent,   &&arcSine,    &&arcCosine, &&logarithm, &&exponential,
      &&powExponentFirst, &&store, &&addStore,     &&subtractStore, &&multiplyStore,
      &&addVariable, &&subtractVariable, &&multiplyVariable, &&addConstant, &&subtractConstant,
      &&multiplyConstant, &&storePop,
  };
  static_assert(sizeof kDispatch / sizeof kDispatch[0] == ProgramStorePop + 1, "one label per code");
  double stack[kMaxProgramStack + 1];
  int sp = 0;
  double top = 0.0;  // the top of the stack; stack[] holds what lies below it
#define GLOAM_NEXT goto* kDispatch[(++op)->code]
  goto* kDispatch[op->code];
end:
  return top;
pushConstant:
  stack[sp++] = top;
  top = op->value;
  GLOAM_NEXT;
pushVariable:
  stack[sp++] = top;
  top = *op->slot;
  GLOAM_NEXT;
pop:
  top = stack[--sp];
  GLOAM_NEXT;
add:
  top = stack[--sp] + top;
  GLOAM_NEXT;
subtract:
  top = stack[--sp] - top;
  GLOAM_NEXT;
multiply:
  top = stack[--sp] * top;
  GLOAM_NEXT;
less:
  top = stack[--sp] < top ? 1.0 : 0.0;
  GLOAM_NEXT;
lessEqual:
  top = stack[--sp] <= top ? 1.0 : 0.0;
  GLOAM_NEXT;
greater:
  top = stack[--sp] > top ? 1.0 : 0.0;
  GLOAM_NEXT;
greaterEqual:
  top = stack[--sp] >= top ? 1.0 : 0.0;
  GLOAM_NEXT;
equal:
  top = stack[--sp] == top ? 1.0 : 0.0;
  GLOAM_NEXT;
notEqual:
  top = stack[--sp] != top ? 1.0 : 0.0;
  GLOAM_NEXT;
logicalNot:
  top = top == 0.0 ? 1.0 : 0.0;
  GLOAM_NEXT;
negate:
  top = -top;
  GLOAM_NEXT;
pos:
  top = top < 0.0 ? 0.0 : top;
  GLOAM_NEXT;
absolute:
  top = std::fabs(top);
  GLOAM_NEXT;
trunc:
  top = std::floor(top);
  GLOAM_NEXT;
sign:
  top = top < 0.0 ? -1.0 : 1.0;
  GLOAM_NEXT;
sine:
  top = std::sin(top);
  GLOAM_NEXT;
cosine:
  top = std::cos(top);
  GLOAM_NEXT;
tangent:
  top = std::tan(top);
  GLOAM_NEXT;
squareRoot:
  top = std::sqrt(top);
  GLOAM_NEXT;
arcTangent:
  top = std::atan(top);
  GLOAM_NEXT;
arcSine:
  top = std::asin(top);
  GLOAM_NEXT;
arcCosine:
  top = std::acos(top);
  GLOAM_NEXT;
logarithm:
  top = std::log(top);
  GLOAM_NEXT;
exponential:
  top = std::exp(top);
  GLOAM_NEXT;
powExponentFirst:
  top = std::pow(top, stack[--sp]);
  GLOAM_NEXT;
store:
  *op->slot = top;
  GLOAM_NEXT;
addStore:
  top = *op->slot += top;
  GLOAM_NEXT;
subtractStore:
  top = *op->slot -= top;
  GLOAM_NEXT;
multiplyStore:
  top = *op->slot *= top;
  GLOAM_NEXT;
addVariable:
  top = top + *op->slot;
  GLOAM_NEXT;
subtractVariable:
  top = top - *op->slot;
  GLOAM_NEXT;
multiplyVariable:
  top = top * *op->slot;
  GLOAM_NEXT;
addConstant:
  top = top + op->value;
  GLOAM_NEXT;
subtractConstant:
  top = top - op->value;
  GLOAM_NEXT;
multiplyConstant:
  top = top * op->value;
  GLOAM_NEXT;
storePop:
  *op->slot = top;
  top = stack[--sp];
  GLOAM_NEXT;
#undef GLOAM_NEXT
}

}  // namespace gloam
