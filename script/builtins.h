// Handlers of the built-in function table, in three units: operators and
// logic, maths with control flow and assignment, geometry with sound and
// 3-D. Only the function table refers to them.
#pragma once

#include <cstdint>

#include "script/script.h"

namespace gloam {

// What WRAP with a range and "%" give, for the lane programs, which run them
// lane by lane so that a lane gives exactly what the handler gives:
// x folded into [lo, hi] (builtins_math.cpp), and the 32-bit remainder of
// m by d with 0 for a divisor of 0 (builtins_ops.cpp).
double wrapValue(double x, double lo, double hi);
double moduloValue(double m, double d);
// And what LSPECT, RSPECT, LWAVE and RWAVE give for a position
// (builtins_geometry.cpp).
enum SoundReader : int32_t { ReadLeftSpectrum, ReadRightSpectrum, ReadLeftWave, ReadRightWave };
double soundValue(SoundReader reader, double position);

// builtins_ops.cpp
double builtinSequence(Script*, CallNode*);  // DECLARE and BLOCK
double builtinAdd(Script*, CallNode*);
double builtinSubtract(Script*, CallNode*);
double builtinMultiply(Script*, CallNode*);
double builtinDivide(Script*, CallNode*);
double builtinModulo(Script*, CallNode*);  // "%" and MOD
double builtinAnd(Script*, CallNode*);
double builtinOr(Script*, CallNode*);
double builtinNot(Script*, CallNode*);
double builtinEqual(Script*, CallNode*);
double builtinNotEqual(Script*, CallNode*);
double builtinLess(Script*, CallNode*);
double builtinLessEqual(Script*, CallNode*);
double builtinGreater(Script*, CallNode*);
double builtinGreaterEqual(Script*, CallNode*);
double builtinBitAnd(Script*, CallNode*);
double builtinBitOr(Script*, CallNode*);
double builtinShiftLeft(Script*, CallNode*);
double builtinShiftRight(Script*, CallNode*);
double builtinNegate(Script*, CallNode*);

// builtins_math.cpp
double builtinSin(Script*, CallNode*);
double builtinCos(Script*, CallNode*);
double builtinTan(Script*, CallNode*);
double builtinEcho(Script*, CallNode*);
double builtinIf(Script*, CallNode*);
double builtinRnd(Script*, CallNode*);
double builtinWrap(Script*, CallNode*);
double builtinAbs(Script*, CallNode*);
double builtinTrunc(Script*, CallNode*);
double builtinSqrt(Script*, CallNode*);
double builtinAtan(Script*, CallNode*);
double builtinAsin(Script*, CallNode*);
double builtinAcos(Script*, CallNode*);
double builtinSign(Script*, CallNode*);
double builtinLog(Script*, CallNode*);
double builtinExp(Script*, CallNode*);
double builtinPow(Script*, CallNode*);
double builtinClamp(Script*, CallNode*);
double builtinPos(Script*, CallNode*);
double builtinSet(Script*, CallNode*);  // SET and "="
double builtinAddAssign(Script*, CallNode*);
double builtinSubtractAssign(Script*, CallNode*);
double builtinDivideAssign(Script*, CallNode*);
double builtinMultiplyAssign(Script*, CallNode*);
double builtinModuloAssign(Script*, CallNode*);
double builtinLoop(Script*, CallNode*);
double builtinWhile(Script*, CallNode*);
double builtinCase(Script*, CallNode*);

constexpr int32_t kEchoLinesPerFrame = 8;  // ECHO lines a script may write in one frame
constexpr int kEchoLineSize = 400;         // room for "%lf\n" of the largest double
// Starts a new frame for ECHO's count of lines (the frame pipeline, once a
// frame); until the first, every script may write its lines once.
void beginEchoFrame();

// builtins_geometry.cpp
double builtinPolar(Script*, CallNode*);
double builtinCart(Script*, CallNode*);
double builtinLeftSpectrum(Script*, CallNode*);
double builtinRightSpectrum(Script*, CallNode*);
double builtinLeftWave(Script*, CallNode*);
double builtinRightWave(Script*, CallNode*);
double builtin3dSetup(Script*, CallNode*);
double builtin3dRotate(Script*, CallNode*);

// The frame's raw sound as the sound built-ins and the waveform layer read it.
// Until a frame has been received the arrays are a silent frame of zeros.
struct SoundArrays {
  const int8_t* leftWave;       // 512 samples
  const int8_t* rightWave;      // 512 samples
  const int8_t* leftSpectrum;   // 256 bands
  const int8_t* rightSpectrum;  // 256 bands
};
void setSoundArrays(const SoundArrays& arrays);
const SoundArrays& soundArrays();
// Points the arrays back at the silent frame (after a render call ends).
void resetSoundArrays();

// The one process-wide rotation of 3DSETUP and 3DROTATE, zeros at start.
void resetRotationMatrix();

}  // namespace gloam
