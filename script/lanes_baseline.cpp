// The lane runner and its maths built for every x86-64 processor (SSE2); the
// build gives this unit its instruction set (CMakeLists.txt).
#define GLOAM_LANES_KERNELS kLanesBaselineKernels
#include "script/lanes_body.h"
