// The module record and its entry points, as the host player sees them.
#pragma once

#include "gloam/module.h"

namespace gloam {

ModuleInfo* queryModule();
// Back to the state at load (tests).
void resetModule();

}  // namespace gloam
