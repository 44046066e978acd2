// Flat programs: a pure call tree (arithmetic, comparisons, one-argument
// maths, stores into plain variables, and sequences of those) flattened at
// compile time into postfix operations that one loop runs, without a call
// into a handler for every node. Order of evaluation and results are those
// of the handlers.
#pragma once

#include <cstdint>

#include "script/script.h"

namespace gloam {

// The program operations, in the order of script/program_codes.def.
enum ProgramCode : int32_t {
#define GLOAM_PROGRAM_CODE(name) Program##name,
#include "script/program_codes.def"
#undef GLOAM_PROGRAM_CODE
};

struct ProgramOp {
  int32_t code;  // ProgramCode
  union {
    double value;  // ProgramPushConstant
    double* slot;  // ProgramPushVariable and the stores
    const Script* script;  // ProgramBudgetCheck: the script the budget is spent in
  };
};

constexpr int kMaxProgramStack = 512;  // values a program holds at once; 256 levels of nesting need about 260

// Notes whether a call just parsed is pure: its row and all its arguments
// can run as a flat program.
void markPure(CallNode* call);
// Gives every pure call at the top of its tree within call a program. A call
// left without one (no memory, too deep) runs through its handler as before.
void attachPrograms(const Script* script, CallNode* call);
// Whether attachPrograms gives programs at all: on, unless a test turns it
// off to run the same script through the handlers alone.
void setProgramsEnabled(bool enabled);
// Programs on again, as at load (tests).
void resetPrograms();

}  // namespace gloam
