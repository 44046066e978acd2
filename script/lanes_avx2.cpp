// The lane runner and its maths built for processors with AVX2; the
// build gives this unit its instruction set (CMakeLists.txt).
#define GLOAM_LANES_KERNELS kLanesAvx2Kernels
#include "script/lanes_body.h"
