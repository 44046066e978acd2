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
// GloamScalePicture: the picture scaled into the host's target on the
// threads the frames use. 0 or -1.
int32_t scaleForHost(const uint32_t* source, int32_t width, int32_t height, int32_t pitch,
                     uint32_t* target, int32_t targetWidth, int32_t targetHeight,
                     int32_t targetPitch);
// GloamSetReportSink: dialogs, lines over the frame, or the host's callback.
void setReportDestination(int32_t sink, GloamReportCallback callback, void* context);
// Back to the state at load (tests).
void resetModule();

}  // namespace gloam
