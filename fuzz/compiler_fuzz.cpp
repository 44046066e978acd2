// Fuzzes the compiler over in-memory source text: any bytes end in
// diagnostics and a result, never a crash, hang or leak. What compiles is
// then run: every block, twice, each on an evaluation budget of its own.
#include <cstddef>
#include <cstdint>

#include "script/compiler.h"
#include "script/diagnostics.h"
#include "script/eval.h"

constexpr int64_t kFuzzPasses = 100000;    // loop passes a block may run: ample, and quick to spend
constexpr int64_t kFuzzMilliseconds = 100;
constexpr int kRuns = 2;                   // a second run sees the values the first left

static void ignoreMessage(const char*, const char*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static char diagnostics[1024];
  diagnostics[0] = '\0';
  gloam::setReportMode(gloam::CallerBuffer);
  gloam::setCallerBuffer(diagnostics, sizeof diagnostics);
  gloam::Script* script = gloam::compileText(reinterpret_cast<const char*>(data), size, "fuzz");
  if (script) {
    gloam::setEvalBudgetLimits(kFuzzPasses, kFuzzMilliseconds);
    gloam::setMessageSink(ignoreMessage);
    gloam::setScriptDebugging(true);  // run-time messages take their way too
    for (int run = 0; run < kRuns; run++)
      for (int i = 0; i < script->blockCount; i++) {
        gloam::startEvalBudget();
        (void)gloam::evalCall(script, script->blocks[i]);
      }
  }
  gloam::releaseScript(script);
  return 0;
}
