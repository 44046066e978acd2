// The module record and its entry points, as the host player sees them.
#pragma once

#include "gloam/module.h"

namespace gloam {

ModuleInfo* queryModule();
// The thread count a host asks for over the setting "Render Threads (0-64)":
// 0 to 64 as the setting reads, or -1 to follow the setting again.
void setRenderThreadsOverride(int32_t threads);
// The threads the next frame runs its passes on: the override, else the
// setting; 0 becomes one a core, at most eight.
int32_t renderThreadsInUse();
// GloamSetReportSink: dialogs, lines over the frame, or the host's callback.
void setReportDestination(int32_t sink, GloamReportCallback callback, void* context);
// Back to the state at load (tests).
void resetModule();

}  // namespace gloam
