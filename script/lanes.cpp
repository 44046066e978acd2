// Building lane programs from pure per-pixel blocks, and picking the build
// of the runner and its maths that this processor runs.
#include "script/lanes.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "script/lanes_ops.h"

namespace gloam {

// ---- the instruction set ---------------------------------------------------

static const LanesKernels* const kVariantKernels[kLanesVariants] = {&kLanesBaselineKernels, &kLanesAvx2Kernels,
                                                                     &kLanesAvx512Kernels};

// The AVX-512 build needs both feature sets reported, not just one. Numbers outside the three
// builds, kLanesVariants included, count as not runnable.
bool lanesVariantRuns(LanesVariant variant) {
  switch (variant) {
    case LanesBaseline:
      return true;
    case LanesAvx2:
      return __builtin_cpu_supports("avx2");
    case LanesAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    default:
      return false;
  }
}

// Tries the variants from the highest number down to 1. The baseline needs no test, so there is
// always an answer.
static LanesVariant widestVariant() {
  for (int v = kLanesVariants - 1; v > 0; v--)
    if (lanesVariantRuns(static_cast<LanesVariant>(v))) return static_cast<LanesVariant>(v);
  return LanesBaseline;
}

// Holds the index into kVariantKernels, or -1 until the first caller has picked one.
static std::atomic<int32_t> chosenVariant{-1};

LanesVariant lanesVariant() {
  int32_t v = chosenVariant.load(std::memory_order_relaxed);
  // Threads that both find -1 detect the same processor and store the same number. The number only
  // selects a constant table, so relaxed ordering is enough.
  if (v < 0) {
    v = widestVariant();
    chosenVariant.store(v, std::memory_order_relaxed);
  }
  return static_cast<LanesVariant>(v);
}

void setLanesVariant(int variant) {
  // The range tests come first, so that only a real variant number is cast and tested. A number
  // such as -1 or 7, or a variant this processor cannot run, becomes the widest one, and that
  // number is stored rather than -1.
  if (variant < 0 || variant >= kLanesVariants || !lanesVariantRuns(static_cast<LanesVariant>(variant)))
    variant = widestVariant();
  chosenVariant.store(variant, std::memory_order_relaxed);
}

// The choice is read afresh at each call, so a change of variant takes effect at the next one. A
// lane program takes its table once per run and finishes on it.
static const LanesKernels& kernels() { return *kVariantKernels[lanesVariant()]; }

// The flag guards no other data, so relaxed loads and stores are enough.
static std::atomic<bool> lanesOn{true};

bool lanesEnabled() { return lanesOn.load(std::memory_order_relaxed); }
void setLanesEnabled(bool enabled) { lanesOn.store(enabled, std::memory_order_relaxed); }

// These wrappers forward to the chosen build, where each array argument spans kLanes values; a
// shorter buffer would be overrun.
void lanesSin(const double* x, double* out) { kernels().sin(x, out); }
void lanesCos(const double* x, double* out) { kernels().cos(x, out); }
void lanesSinCos(const double* x, double* s, double* c) { kernels().sinCos(x, s, c); }
void lanesTan(const double* x, double* out) { kernels().tan(x, out); }
void lanesAtan(const double* x, double* out) { kernels().atan(x, out); }
void lanesAtan2(const double* y, const double* x, double* out) { kernels().atan2(y, x, out); }
void lanesAsin(const double* x, double* out) { kernels().asin(x, out); }
void lanesAcos(const double* x, double* out) { kernels().acos(x, out); }
void lanesExp(const double* x, double* out) { kernels().exp(x, out); }
void lanesLog(const double* x, double* out) { kernels().log(x, out); }
void lanesPow(const double* x, const double* y, double* out) { kernels().pow(x, y, out); }
void lanesSqrt(const double* x, double* out) { kernels().sqrt(x, out); }
// With first 10, centre 100 and scale 50, lane 0 gets (10 - 100) / 50 = -1.8 and lane 5 gets -1.7.
void lanesRamp(double first, double centre, double scale, double* out) {
  kernels().ramp(first, centre, scale, out);
}
void lanesRadius(const double* x, const double* y, double* out) { kernels().radius(x, y, out); }
void lanesCart(const double* r, const double* angle, double* x, double* y) { kernels().cart(r, angle, x, y); }
// With scale 100, centre 100 and last 199, a v of 0.5 gives 150, stored as 150 * 65536 = 9830400.
// A v of 1.5 gives 250, which is held to 199 and stored as 13041664.
void lanesFixed(const double* v, double scale, double centre, double last, int32_t* out) {
  kernels().fixed(v, scale, centre, last, out);
}

// ---- building --------------------------------------------------------------

constexpr int32_t kScalarRows = kMaxScalars + 1;  // row k holds scalar k
// Rows 0 to kScalarRows - 1 are reserved for the scalars, so constants and intermediate values
// share what is left of this limit.
constexpr int32_t kMaxLanesRows = 2048;            // rows of one program: 256 KiB of lanes

// The state of one build, passed through the recursive walk of the block. The three heap arrays
// belong to it until buildLanesProgram hands ops to the program and frees the other two.
struct LanesBuild {
  const Script* script;
  LanesOp* ops;
  int32_t count;
  int32_t capacity;
  int32_t rows;
  // Parallel to constantValues: entry i names the row that will hold value i. The rows are filled
  // only once the lanes have been allocated.
  int32_t* constantRows;
  double* constantValues;
  int32_t constants;
  int32_t constantCapacity;
  // Marks the scalars the block reads or writes; only these are copied in by loadLanes and out by
  // storeLane.
  bool used[kScalarRows];
  // Once false it stays false. The walk goes on returning row 0 as a dummy, and buildLanesProgram
  // discards the result.
  bool ok;
};

static int32_t newRow(LanesBuild* b) {
  if (b->rows >= kMaxLanesRows) {
    b->ok = false;
    return 0;
  }
  return b->rows++;
}

// Appends one operation and returns the row of its result. x and y become the operation's b and c,
// with -1 for an absent operand. A negative out asks for a fresh row; only storeInto names an
// existing one.
static int32_t emit(LanesBuild* b, LanesCode code, int32_t a, int32_t x = -1, int32_t y = -1, int32_t out = -1) {
  if (!b->ok) return 0;
  if (b->count == b->capacity) {
    int32_t capacity = b->capacity ? b->capacity * 2 : 64;
    // The old array stays in b->ops if realloc fails, so the cleanup in buildLanesProgram can
    // still free it.
    LanesOp* grown = static_cast<LanesOp*>(realloc(b->ops, sizeof(LanesOp) * capacity));
    if (!grown) {
      b->ok = false;
      return 0;
    }
    b->ops = grown;
    b->capacity = capacity;
  }
  if (out < 0) out = newRow(b);
  b->ops[b->count++] = LanesOp{code, out, a, x, y};
  return out;
}

static int32_t constantRow(LanesBuild* b, double value) {
  // Comparing bits rather than values keeps 0.0 and -0.0 in separate rows and lets identical NaNs
  // share one.
  for (int32_t i = 0; i < b->constants; i++)
    if (memcmp(&b->constantValues[i], &value, sizeof value) == 0) return b->constantRows[i];
  if (b->constants == b->constantCapacity) {
    int32_t capacity = b->constantCapacity ? b->constantCapacity * 2 : 16;
    int32_t* rows = static_cast<int32_t*>(realloc(b->constantRows, sizeof(int32_t) * capacity));
    // Each array that did grow is kept even if the other failed, because realloc has already
    // released its old block. The capacity is raised only when both have grown.
    if (rows) b->constantRows = rows;
    double* values = static_cast<double*>(realloc(b->constantValues, sizeof(double) * capacity));
    if (values) b->constantValues = values;
    if (!rows || !values) {
      b->ok = false;
      return 0;
    }
    b->constantCapacity = capacity;
  }
  int32_t row = newRow(b);
  b->constantRows[b->constants] = row;
  b->constantValues[b->constants] = value;
  b->constants++;
  return row;
}

// Turns a pointer into the script's scalars into its index, which is also its row. Storing to a
// scalar therefore means writing that row.
static int32_t scalarRow(LanesBuild* b, const double* slot) {
  if (slot < b->script->scalars || slot >= b->script->scalars + kScalarRows) {
    b->ok = false;
    return 0;
  }
  int32_t k = static_cast<int32_t>(slot - b->script->scalars);
  b->used[k] = true;
  return k;
}

static bool storesAnywhere(const ArgNode* arg);

static FunctionId idOf(const CallNode* call) { return call->function ? call->function->id : FunctionId::None; }

// Tells whether evaluating arg could write a scalar at any depth. If not, a branch can run in
// every lane without a narrowed mask, since the later select or the zero-divisor rule drops the
// unwanted values.
static bool storesAnywhere(const ArgNode* arg) {
  if (arg->kind != Call) return false;
  switch (idOf(arg->call)) {
    case FunctionId::Set: case FunctionId::Assign: case FunctionId::AddAssign:
    case FunctionId::SubtractAssign: case FunctionId::MultiplyAssign: case FunctionId::DivideAssign:
    case FunctionId::ModuloAssign: case FunctionId::Polar: case FunctionId::Cart:
      return true;
    default:
      break;
  }
  for (int i = 0; i < arg->call->count; i++)
    if (storesAnywhere(&arg->call->args[i])) return true;
  return false;
}

static int32_t laneValue(LanesBuild* b, const ArgNode* arg, int32_t mask);

// The mask of the lanes in mask where cond holds (when holds) or fails,
// needed only when what runs under it stores.
static int32_t narrowed(LanesBuild* b, int32_t cond, int32_t mask, bool holds) {
  // A mask of -1 passes through as the missing operand b, which the runner takes as every lane, so
  // the result is then the truth of cond or its opposite.
  return emit(b, holds ? LanesMaskAnd : LanesMaskAndNot, cond, mask);
}

// Writes the target's row in the lanes of mask and leaves its other lanes as they were. The row
// returned is the value's, so the expression's result is not masked.
static int32_t storeInto(LanesBuild* b, const ArgNode* target, int32_t value, int32_t mask) {
  if (target->kind != Variable) {
    b->ok = false;
    return value;
  }
  emit(b, LanesStore, value, mask, -1, scalarRow(b, target->slot));
  return value;
}

static LanesCode unaryCode(FunctionId id) {
  switch (id) {
    case FunctionId::Not: return LanesNot;
    case FunctionId::Negate: return LanesNegate;
    case FunctionId::Pos: return LanesPos;
    case FunctionId::Abs: return LanesAbs;
    case FunctionId::Trunc: return LanesFloor;
    case FunctionId::Sign: return LanesSign;
    case FunctionId::Sin: return LanesSin;
    case FunctionId::Cos: return LanesCos;
    case FunctionId::Tan: return LanesTan;
    case FunctionId::Sqrt: return LanesSqrt;
    case FunctionId::Atan: return LanesAtan;
    case FunctionId::Asin: return LanesAsin;
    case FunctionId::Acos: return LanesAcos;
    case FunctionId::Log: return LanesLog;
    case FunctionId::Exp: return LanesExp;
    // LanesStore can stand for no match because no function maps to it here; laneCall tests for it
    // before going on. binaryCode does the same.
    default: return LanesStore;  // none
  }
}

static LanesCode binaryCode(FunctionId id) {
  switch (id) {
    case FunctionId::Add: return LanesAdd;
    case FunctionId::Subtract: return LanesSubtract;
    case FunctionId::Multiply: return LanesMultiply;
    case FunctionId::Less: return LanesLess;
    case FunctionId::LessEqual: return LanesLessEqual;
    case FunctionId::Greater: return LanesGreater;
    case FunctionId::GreaterEqual: return LanesGreaterEqual;
    case FunctionId::Equal: return LanesEqual;
    case FunctionId::NotEqual: return LanesNotEqual;
    case FunctionId::BitAnd: return LanesBitAnd;
    case FunctionId::BitOr: return LanesBitOr;
    case FunctionId::ShiftLeft: return LanesShiftLeft;
    case FunctionId::ShiftRight: return LanesShiftRight;
    default: return LanesStore;  // none
  }
}

// The row of a call's value, evaluated in the handler's order; its stores
// reach only the lanes of mask (every lane for -1).
static int32_t laneCall(LanesBuild* b, const CallNode* call, int32_t mask) {
  const ArgNode* a = call->args;
  int n = call->count;
  FunctionId id = idOf(call);
  LanesCode code = unaryCode(id);
  if (code != LanesStore) return n < 1 ? (b->ok = false, 0) : emit(b, code, laneValue(b, &a[0], mask));
  code = binaryCode(id);
  if (code != LanesStore) {
    // Folds (+, *, &, |) and two-operand rows alike, left to right.
    if (n < 2) return b->ok = false, 0;
    int32_t r = laneValue(b, &a[0], mask);
    // For 10 - 3 - 2 the first pass emits 10 - 3 = 7 and the second 7 - 2 = 5, each into a new
    // row.
    for (int i = 1; i < n; i++) r = emit(b, code, r, laneValue(b, &a[i], mask));
    return r;
  }
  switch (id) {
    case FunctionId::Declare:
    case FunctionId::Block: {
      // The statements are emitted in order and the last one's row is the value; an empty block
      // gives 0.
      int32_t r = -1;
      for (int i = 0; i < n; i++) r = laneValue(b, &a[i], mask);
      return r < 0 ? constantRow(b, 0.0) : r;
    }
    case FunctionId::Divide:
    case FunctionId::Modulo: {
      // The divisor first; the dividend only where it is not 0.
      if (n != 2) return b->ok = false, 0;
      bool divide = id == FunctionId::Divide;
      int32_t d = laneValue(b, &a[1], mask);
      int32_t m = mask;
      // A dividend that stores must not do so where the divisor is 0. Modulo tests the divisor as
      // an integer, so it needs its own test row; division can use the divisor's row directly.
      if (storesAnywhere(&a[0])) m = narrowed(b, divide ? d : emit(b, LanesNonZeroInteger, d), mask, true);
      int32_t v = laneValue(b, &a[0], m);
      return emit(b, divide ? LanesDivide : LanesModulo, v, d);
    }
    case FunctionId::And:
    case FunctionId::Or: {
      // Each operand only in the lanes the ones before it have not decided.
      bool isAnd = id == FunctionId::And;
      int32_t r = emit(b, LanesTruth, laneValue(b, &a[0], mask));
      for (int i = 1; i < n; i++) {
        // AND keeps going where the result so far is true, OR where it is false. For AND with
        // lanes 1, 0 and a second operand of 7, 7, open is 1, 0, the operand's truth is 1, 1, and
        // the select gives 1, 0.
        int32_t open = narrowed(b, r, mask, isAnd);
        int32_t v = emit(b, LanesTruth, laneValue(b, &a[i], open));
        r = emit(b, LanesSelect, v, r, open);
      }
      return r;
    }
    case FunctionId::If: {
      int32_t c = laneValue(b, &a[0], mask);
      int32_t yes = storesAnywhere(&a[1]) ? narrowed(b, c, mask, true) : mask;
      int32_t then = laneValue(b, &a[1], yes);
      // Without a third argument, the lanes whose condition is 0 give 0.
      int32_t otherwise = constantRow(b, 0.0);
      if (n > 2) otherwise = laneValue(b, &a[2], storesAnywhere(&a[2]) ? narrowed(b, c, mask, false) : mask);
      return emit(b, LanesSelect, then, otherwise, c);
    }
    case FunctionId::Case: {
      // Each value is compared only where no earlier one matched, and the
      // last argument of an even count is the default.
      int32_t k = laneValue(b, &a[0], mask);
      int32_t result = constantRow(b, 0.0);
      int32_t open = mask;
      for (int i = 1; i < n; i += 2) {
        // With arguments k, 1, 10, 2, 20, 5 the count is 6: i = 1 and 3 take the pairs, and i = 5
        // is the default.
        if (i == n - 1) {
          int32_t d = laneValue(b, &a[i], open);
          // open is still -1 only when no pair came before and the call itself is unmasked, so the
          // default then applies to every lane.
          return open < 0 ? d : emit(b, LanesSelect, d, result, open);
        }
        int32_t eq = emit(b, LanesEqual, laneValue(b, &a[i], open), k);
        // The comparison runs in every lane, so the match is cut down to the open lanes; otherwise
        // a later equal value would replace the first match.
        int32_t match = narrowed(b, eq, open, true);
        int32_t r = laneValue(b, &a[i + 1], match);
        result = emit(b, LanesSelect, r, result, match);
        open = narrowed(b, eq, open, false);
      }
      return result;
    }
    case FunctionId::Wrap:
    case FunctionId::Clamp: {
      if (n < 1 || n > 3) return b->ok = false, 0;
      int32_t x = laneValue(b, &a[0], mask);
      if (n == 1) return emit(b, LanesFraction, x);
      int32_t lo = n == 2 ? constantRow(b, 0.0) : laneValue(b, &a[1], mask);
      // With two arguments the range is 0 to the second; with three it is the second to the third.
      int32_t hi = laneValue(b, &a[n - 1], mask);
      return emit(b, id == FunctionId::Wrap ? LanesWrap : LanesClamp, x, lo, hi);
    }
    case FunctionId::Set:
    case FunctionId::Assign:
      if (n != 2) return b->ok = false, 0;
      return storeInto(b, &a[0], laneValue(b, &a[1], mask), mask);
    case FunctionId::AddAssign:
    case FunctionId::SubtractAssign:
    case FunctionId::MultiplyAssign:
    case FunctionId::DivideAssign:
    case FunctionId::ModuloAssign: {
      if (n != 2 || a[0].kind != Variable) return b->ok = false, 0;
      int32_t v = laneValue(b, &a[1], mask);
      int32_t t = scalarRow(b, a[0].slot);
      LanesCode op = id == FunctionId::AddAssign        ? LanesAdd
                     : id == FunctionId::SubtractAssign ? LanesSubtract
                     : id == FunctionId::MultiplyAssign ? LanesMultiply
                     : id == FunctionId::DivideAssign   ? LanesDivide
                                                        : LanesModulo;
      // The quotient is computed in every lane, but the store below is masked. With a target of 6
      // and divisors 2 and 0, the call gives 3 and 0 and the target becomes 3 and 6.
      int32_t r = emit(b, op, t, v);
      // A divisor of 0 leaves the target alone and gives 0.
      int32_t m = mask;
      if (id == FunctionId::DivideAssign) m = narrowed(b, v, mask, true);
      if (id == FunctionId::ModuloAssign) m = narrowed(b, emit(b, LanesNonZeroInteger, v), mask, true);
      return storeInto(b, &a[0], r, m);
    }
    case FunctionId::LeftSpectrum:
    case FunctionId::RightSpectrum:
    case FunctionId::LeftWave:
    case FunctionId::RightWave: {
      if (n != 1) return b->ok = false, 0;
      SoundReader reader = id == FunctionId::LeftSpectrum    ? ReadLeftSpectrum
                           : id == FunctionId::RightSpectrum ? ReadRightSpectrum
                           : id == FunctionId::LeftWave      ? ReadLeftWave
                                                             : ReadRightWave;
      // The reader travels in operand b as a plain number, not a row; the runner makes an
      // exception for LanesSound so that it never indexes the lanes with it.
      return emit(b, LanesSound, laneValue(b, &a[0], mask), reader);
    }
    case FunctionId::Pow: {
      // The exponent first, as the handler takes it.
      if (n != 2) return b->ok = false, 0;
      int32_t e = laneValue(b, &a[1], mask);
      return emit(b, LanesPow, laneValue(b, &a[0], mask), e);
    }
    case FunctionId::Polar: {
      if (n != 4) return b->ok = false, 0;
      int32_t x = laneValue(b, &a[2], mask);
      int32_t y = laneValue(b, &a[3], mask);
      int32_t r = emit(b, LanesSqrt, emit(b, LanesAdd, emit(b, LanesMultiply, x, x), emit(b, LanesMultiply, y, y)));
      int32_t angle = emit(b, LanesAtan2, y, x);
      // Radius and angle are both in rows of their own before either store, so the targets may be
      // the same variables as the inputs. Inputs 3 and 4 give a radius of 5.
      storeInto(b, &a[0], r, mask);
      storeInto(b, &a[1], angle, mask);
      return r;
    }
    case FunctionId::Cart: {
      if (n != 4) return b->ok = false, 0;
      int32_t r = laneValue(b, &a[2], mask);
      int32_t angle = laneValue(b, &a[3], mask);
      int32_t x = emit(b, LanesMultiply, r, emit(b, LanesCos, angle));
      storeInto(b, &a[0], x, mask);
      storeInto(b, &a[1], emit(b, LanesMultiply, r, emit(b, LanesSin, angle)), mask);
      return x;
    }
    default:
      // Rows with state (never in a pure block): no lane form.
      b->ok = false;
      return 0;
  }
}

static int32_t laneValue(LanesBuild* b, const ArgNode* arg, int32_t mask) {
  if (!b->ok) return 0;
  switch (arg->kind) {
    case Constant:
      return constantRow(b, arg->value);
    case Variable:
      return scalarRow(b, arg->slot);
    case Call:
      return laneCall(b, arg->call, mask);
    default:
      b->ok = false;
      return 0;
  }
}

LanesProgram* buildLanesProgram(Script* script, const CallNode* block) {
  if (!script || !block) return nullptr;
  LanesBuild b;
  memset(&b, 0, sizeof b);
  b.script = script;
  b.rows = kScalarRows;
  b.ok = true;
  // The whole block runs unmasked. The row returned is not kept, because results leave the program
  // through the scalars' rows.
  laneCall(&b, block, -1);
  LanesProgram* p = nullptr;
  if (b.ok) p = static_cast<LanesProgram*>(calloc(1, sizeof(LanesProgram)));
  if (p) {
    // aligned_alloc wants a size that is a multiple of the alignment, which rows of 32 doubles
    // satisfy.
    p->lanes = static_cast<LanesRow*>(aligned_alloc(64, sizeof(LanesRow) * b.rows));
    p->used = static_cast<int32_t*>(malloc(sizeof(int32_t) * kScalarRows));
  }
  // Reached for a block without a lane form as well as for exhausted memory. Arrays never
  // allocated are null, which free accepts.
  if (!p || !p->lanes || !p->used) {
    if (p) {
      free(p->lanes);
      free(p->used);
      free(p);
    }
    free(b.ops);
    free(b.constantRows);
    free(b.constantValues);
    return nullptr;
  }
  p->script = script;
  p->ops = b.ops;
  p->count = b.count;
  p->rows = b.rows;
  memset(p->lanes, 0, sizeof(LanesRow) * b.rows);
  // Constants are written once, here. Operations write only fresh rows or scalar rows, so these
  // values survive every run.
  for (int32_t i = 0; i < b.constants; i++)
    for (int l = 0; l < kLanes; l++) p->lanes[b.constantRows[i]][l] = b.constantValues[i];
  free(b.constantRows);
  free(b.constantValues);
  for (int32_t k = 0; k < kScalarRows; k++)
    if (b.used[k]) p->used[p->usedCount++] = k;
  return p;
}

void releaseLanesProgram(LanesProgram* program) {
  if (!program) return;
  free(program->ops);
  free(program->lanes);
  free(program->used);
  free(program);
}

// There is no range check: slot must point into the scalars of the script the program was built
// from.
double* lanesOf(LanesProgram* program, const double* slot) {
  return program->lanes[slot - program->script->scalars];
}

// Must come before a run that should start from the script's values. A run does not reset the
// rows, so a second one without a reload continues from what the first stored.
void loadLanes(LanesProgram* program) {
  const double* scalars = program->script->scalars;
  for (int32_t i = 0; i < program->usedCount; i++) {
    int32_t k = program->used[i];
    for (int l = 0; l < kLanes; l++) program->lanes[k][l] = scalars[k];
  }
}

void runLanesProgram(LanesProgram* program) { kernels().run(program->ops, program->count, program->lanes); }

// lane must be 0 to kLanes - 1. Scalars the block never mentions keep their values in the script,
// even if the caller wrote to their lanes.
void storeLane(LanesProgram* program, int lane) {
  double* scalars = program->script->scalars;
  for (int32_t i = 0; i < program->usedCount; i++) {
    int32_t k = program->used[i];
    scalars[k] = program->lanes[k][lane];
  }
}

}  // namespace gloam
