// The external control function: test-compiles a script file into the
// caller's buffer, or posts the next script of a kind into the shared block.
#pragma once

#include <cstdint>

#include "engine/library.h"

namespace gloam {

int32_t gloamApi(uint32_t type, const char* data, char* reply);
// Writes one post into the kind's slot.
void postScriptName(ScriptKind kind, const char* name);

}  // namespace gloam
