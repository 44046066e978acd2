// The external control function: test-compiles a script file into the
// caller's buffer, or posts the next script of a kind into the shared block.
#pragma once

#include <cstdint>

#include "engine/library.h"
#include "gloam/module.h"

namespace gloam {

int32_t gloamApi(uint32_t type, const char* data, char* reply);
// GloamLint: compiles and lints a file or a text, calling back each note;
// the number of warnings, or -1 when it did not compile.
int32_t lintForCaller(const char* path, const char* text, uint32_t length, int32_t symbols,
                      GloamLintCallback callback, void* context);
// GloamWords: the functions, then the kind's variables and blocks.
int32_t listWords(int32_t kind, GloamWordCallback callback, void* context);
// Writes one post into the kind's slot.
void postScriptName(ScriptKind kind, const char* name);
// GloamLayerLook: the kind's shown script into name; 1 locked, 0 not, -1 no such kind.
int32_t layerLook(int32_t kind, char* name, uint32_t size);

}  // namespace gloam
