// The inside of a lane program, shared by the unit that builds programs
// (script/lanes.cpp) and the units that run them, one an instruction set
// (script/lanes_body.h). Not for other units.
#pragma once

#include <cstdint>

#include "script/builtins.h"
#include "script/lanes.h"

namespace gloam {

// The operations, each on whole rows of lanes: out = f(a, b, c) lane by
// lane. Rows are numbered: first the script's scalars (row k is scalar k),
// then constants, then the values of the block's calls.
enum LanesCode : int32_t {
  LanesAdd, LanesSubtract, LanesMultiply,
  LanesDivide,  // a / b, 0 where b is 0
  LanesLess, LanesLessEqual, LanesGreater, LanesGreaterEqual, LanesEqual, LanesNotEqual,
  LanesNot, LanesTruth, LanesNegate, LanesPos, LanesAbs, LanesFloor, LanesSign,
  LanesFraction,  // a - floor(a)
  LanesSin, LanesCos, LanesTan, LanesSqrt, LanesAtan, LanesAsin, LanesAcos, LanesLog, LanesExp,
  LanesAtan2,     // atan2(a, b)
  LanesPow,       // a to the power b
  LanesModulo,    // a % b on 32-bit integers, 0 where b is 0
  LanesNonZeroInteger,  // 1 where a as a 32-bit integer is not 0
  LanesBitAnd, LanesBitOr, LanesShiftLeft, LanesShiftRight,
  LanesWrap,      // a into the range of b and c, as WRAP
  LanesSound,     // the entry at position a of the sound reader b (a SoundReader, not a row)
  LanesClamp,     // a held within b and c, as CLAMP
  LanesSelect,    // c != 0 ? a : b
  LanesMaskAnd,   // 1 where mask b (or every lane, for b < 0) and a != 0
  LanesMaskAndNot,  // 1 where mask b (or every lane) and a == 0
  LanesStore,     // out = a where mask b is not 0 (every lane for b < 0)
};

struct LanesOp {
  int32_t code;  // LanesCode
  int32_t out;
  int32_t a;
  int32_t b;
  int32_t c;
};

using LanesRow = double[kLanes];

struct LanesProgram {
  Script* script;
  LanesOp* ops;  // owned
  int32_t count;
  int32_t rows;
  LanesRow* lanes;  // owned, 64-byte aligned: rows of kLanes values; constant rows filled once
  int32_t* used;    // owned: the scalars the block reads or stores, by index
  int32_t usedCount;
};

// One instruction set's build of the runner and the maths.
struct LanesKernels {
  void (*run)(const LanesOp* ops, int32_t count, LanesRow* lanes);
  void (*sin)(const double* x, double* out);
  void (*cos)(const double* x, double* out);
  void (*sinCos)(const double* x, double* s, double* c);
  void (*tan)(const double* x, double* out);
  void (*atan)(const double* x, double* out);
  void (*atan2)(const double* y, const double* x, double* out);
  void (*asin)(const double* x, double* out);
  void (*acos)(const double* x, double* out);
  void (*exp)(const double* x, double* out);
  void (*log)(const double* x, double* out);
  void (*pow)(const double* x, const double* y, double* out);
  void (*sqrt)(const double* x, double* out);
  void (*ramp)(double first, double centre, double scale, double* out);
  void (*radius)(const double* x, const double* y, double* out);
  void (*cart)(const double* r, const double* angle, double* x, double* y);
  void (*fixed)(const double* v, double scale, double centre, double last, int32_t* out);
};

extern const LanesKernels kLanesBaselineKernels;
extern const LanesKernels kLanesAvx2Kernels;
extern const LanesKernels kLanesAvx512Kernels;

}  // namespace gloam
