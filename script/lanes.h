// Lane programs: a pure per-pixel block evaluated for kLanes pixels at once.
// Every value of the block is a row of kLanes doubles; a branch (IF, CASE,
// &&, ||, the dividend of / and %) runs for every lane, its stores masked
// to the lanes that take it. The maths are our own (script/lanes_body.h),
// written with IEEE add, subtract, multiply, divide, square root and
// comparisons only and compiled without contraction, once for the baseline
// x86-64, once for AVX2 and once for AVX-512: the processor picks the
// widest, and every one gives the same bits, so a map does not depend on
// the machine it was computed on.
#pragma once

#include <cstdint>

#include "script/script.h"

namespace gloam {

constexpr int kLanes = 32;  // pixels a lane program evaluates at once: four AVX-512 registers a value

struct LanesProgram;

// A lane program for a block that perPixelPure accepts, or null when the
// block holds a row without a lane form (one perPixelPure refuses), too
// many values, or memory is exhausted: that block keeps the scalar path.
// Its lanes are its own, so each thread needs its own program.
LanesProgram* buildLanesProgram(Script* script, const CallNode* block);
void releaseLanesProgram(LanesProgram* program);
// The kLanes values of one of the script's scalars inside the program: the
// layer writes its inputs there before a run and reads its results after.
// Every scalar of the script has its lanes.
double* lanesOf(LanesProgram* program, const double* slot);
// Every scalar's lanes from the script's own values (what init and the
// layer set), before the layer writes its inputs.
void loadLanes(LanesProgram* program);
// Runs the block once on all lanes.
void runLanesProgram(LanesProgram* program);
// The script's scalars as lane `lane` leaves them.
void storeLane(LanesProgram* program, int lane);

// The maths on kLanes values, as a lane program computes them: the same
// bits on every processor. out may be an input.
void lanesSin(const double* x, double* out);
void lanesCos(const double* x, double* out);
void lanesSinCos(const double* x, double* sinOut, double* cosOut);
void lanesTan(const double* x, double* out);
void lanesAtan(const double* x, double* out);
void lanesAtan2(const double* y, const double* x, double* out);
void lanesAsin(const double* x, double* out);
void lanesAcos(const double* x, double* out);
void lanesExp(const double* x, double* out);
void lanesLog(const double* x, double* out);
void lanesPow(const double* x, const double* y, double* out);
void lanesSqrt(const double* x, double* out);
// The steps a layer takes around a block, at the same width: (first + i -
// centre) / scale for lane i; sqrt(x * x + y * y); r cos(angle) and
// r sin(angle); and v * scale + centre in 16.16, held within 0 and last
// (NaN gives 0).
void lanesRamp(double first, double centre, double scale, double* out);
void lanesRadius(const double* x, const double* y, double* out);
void lanesCart(const double* r, const double* angle, double* x, double* y);
void lanesFixed(const double* v, double scale, double centre, double last, int32_t* out);

// The instruction sets the maths are built for, narrowest first.
enum LanesVariant : int32_t { LanesBaseline, LanesAvx2, LanesAvx512, kLanesVariants };
// Whether this processor runs a variant.
bool lanesVariantRuns(LanesVariant variant);
// The variant in use: the widest this processor runs, unless a test picks
// another (one it runs) to compare their bits. -1 goes back to the widest.
LanesVariant lanesVariant();
void setLanesVariant(int variant);

// Whether the move layer evaluates pure blocks in lanes: on, unless a test
// or a tool turns it off to compare with the scalar path.
bool lanesEnabled();
void setLanesEnabled(bool enabled);

}  // namespace gloam
