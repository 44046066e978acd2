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

// The most calls and values a per-pixel block may hold and still be run by
// several threads at once: far below what the evaluation budget could cut
// within one row.
constexpr int kMaxPureBlockNodes = 4096;

// 1 when block, run once per pixel with the slots of presets set before
// each run, carries nothing from one run to the next and touches nothing
// outside its script's scalars, so that copies of it on other threads give
// the same values: every scalar the block reads is either never stored to
// by the block (set by init or the layer) or stored earlier in the same run
// on every path (a store inside a branch of IF, CASE, &&, ||, CLAMP, WRAP or
// the dividend of / and % does not count, nor one inside the same call's
// other arguments); it uses no array element, no RND, ECHO, LOOP, WHILE or
// 3DSETUP/3DROTATE (which keep state outside the script); every store is to
// a plain scalar; and it has at most kMaxPureBlockNodes nodes. 0 otherwise.
int perPixelPure(const Script* script, const CallNode* block, double* const* presets, int presetCount);
// A copy of a pure call tree whose scalar slots, and those of its programs,
// lie in to instead of from (both a script's scalars), or null when memory
// is exhausted or the tree holds an array element. Released by releaseCall.
CallNode* copyCall(const CallNode* call, const double* from, double* to);

}  // namespace gloam
