// Fuzzes the compiler over in-memory source text: any bytes end in
// diagnostics and a result, never a crash, hang or leak.
#include <cstddef>
#include <cstdint>

#include "script/compiler.h"
#include "script/diagnostics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static char diagnostics[1024];
  diagnostics[0] = '\0';
  gloam::setReportMode(gloam::CallerBuffer);
  gloam::setCallerBuffer(diagnostics, sizeof diagnostics);
  gloam::Script* script = gloam::compileText(reinterpret_cast<const char*>(data), size, "fuzz");
  gloam::releaseScript(script);
  return 0;
}
