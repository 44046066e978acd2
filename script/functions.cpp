// The built-in function table in its fixed order, and the two lookups the
// parser makes in it. Rows sharing an id share a handler; a call always
// refers to the first row of its id.
#include "script/functions.h"

#include "script/builtins.h"

namespace gloam {

static const FunctionDef kFunctionTable[] = {
    {1, "DECLARE", 0, kNoUpperBound, builtinSequence},
    {37, "BLOCK", 0, kNoUpperBound, builtinSequence},
    {2, "+", 2, kNoUpperBound, builtinAdd},
    {3, "-", 2, 2, builtinSubtract},
    {4, "*", 2, kNoUpperBound, builtinMultiply},
    {5, "/", 2, 2, builtinDivide},
    {29, "%", 2, 2, builtinModulo},
    {6, "&&", 2, kNoUpperBound, builtinAnd},
    {7, "||", 2, kNoUpperBound, builtinOr},
    {8, "!", 1, 1, builtinNot},
    {9, "==", 2, 2, builtinEqual},
    {10, "!=", 2, 2, builtinNotEqual},
    {11, "<", 2, 2, builtinLess},
    {12, "<=", 2, 2, builtinLessEqual},
    {13, ">", 2, 2, builtinGreater},
    {14, ">=", 2, 2, builtinGreaterEqual},
    {15, "SIN", 1, 1, builtinSin},
    {16, "COS", 1, 1, builtinCos},
    {17, "TAN", 1, 1, builtinTan},
    {18, "ECHO", 1, 1, builtinEcho},
    {19, "IF", 2, 3, builtinIf},
    {20, "RND", 0, 2, builtinRnd},
    {32, "WRAP", 1, 3, builtinWrap},
    {21, "ABS", 1, 1, builtinAbs},
    {22, "TRUNC", 1, 1, builtinTrunc},
    {23, "SQRT", 1, 1, builtinSqrt},
    {24, "ATAN", 1, 1, builtinAtan},
    {57, "ASIN", 1, 1, builtinAsin},
    {58, "ACOS", 1, 1, builtinAcos},
    {25, "SIGN", 1, 1, builtinSign},
    {26, "LOG", 1, 1, builtinLog},
    {27, "EXP", 1, 1, builtinExp},
    {28, "POW", 2, 2, builtinPow},
    {29, "MOD", 2, 2, builtinModulo},
    {30, "CLAMP", 1, 3, builtinClamp},
    {31, "POS", 1, 1, builtinPos},
    {33, "SET", 2, 2, builtinSet},
    {34, "=", 2, 2, builtinSet},
    {50, "+=", 2, 2, builtinAddAssign},
    {51, "-=", 2, 2, builtinSubtractAssign},
    {52, "/=", 2, 2, builtinDivideAssign},
    {53, "*=", 2, 2, builtinMultiplyAssign},
    {54, "%=", 2, 2, builtinModuloAssign},
    {35, "LOOP", 4, 4, builtinLoop},
    {36, "WHILE", 2, 2, builtinWhile},
    {38, "POLAR", 4, 4, builtinPolar},
    {39, "CART", 4, 4, builtinCart},
    {40, "LSPECT", 1, 1, builtinLeftSpectrum},
    {41, "RSPECT", 1, 1, builtinRightSpectrum},
    {42, "LWAVE", 1, 1, builtinLeftWave},
    {43, "RWAVE", 1, 1, builtinRightWave},
    {44, "&", 2, kNoUpperBound, builtinBitAnd},
    {45, "|", 2, kNoUpperBound, builtinBitOr},
    {46, "<<", 2, 2, builtinShiftLeft},
    {47, ">>", 2, 2, builtinShiftRight},
    {48, "NEG", 1, 1, builtinNegate},
    {49, "CASE", 1, kNoUpperBound, builtinCase},
    {55, "3DSETUP", 3, 3, builtin3dSetup},
    {56, "3DROTATE", 6, 6, builtin3dRotate},
    {0, nullptr, 0, 0, nullptr},
};
static_assert(sizeof kFunctionTable / sizeof kFunctionTable[0] == 60, "59 rows and the end row");

const FunctionDef* functionTable() { return kFunctionTable; }

int lookupFunction(const char* name) {
  char first = name[0];
  if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
  for (const FunctionDef* row = kFunctionTable; row->id != 0; row++)
    if (row->name[0] == first && compareNames(row->name, name) == 0) return row->id;
  return -1;
}

const FunctionDef* functionById(int id) {
  for (const FunctionDef* row = kFunctionTable; row->id != 0; row++)
    if (row->id == id) return row;
  return nullptr;
}

}  // namespace gloam
