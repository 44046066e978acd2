// A host's hold on the visualisation module: loads gloam.so with dlopen,
// keeps its ModuleInfo record and the extra exports the hosts use.
// The player and the GStreamer element both load the module through here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gloam/module.h"

namespace gloam {

using TickFunction = uint32_t (*)(void);

// Loads the module at path and checks its record: 0 on success, -1 with a
// one-line reason in error otherwise.
[[nodiscard]] int loadModule(const char* path, char* error, size_t errorSize);
// The loaded module's record, or null before loadModule succeeded.
const ModuleInfo* moduleInfo();
// Posts name as the next script of the request type (16 to 19) through the
// module's control function: its result, or -1 without a module.
int32_t postModuleScript(uint32_t type, const char* name);
// Installs the module's clock (null restores the system clock): 0, or -1
// when the module does not export the hook.
int setModuleTickSource(TickFunction tick);
// Sets the module's render thread count over its settings file (0 to 64,
// -1 to follow the file): 0, or -1 when the module does not export the hook.
int setModuleRenderThreads(int32_t threads);
// Chooses where the module's script reports go (GLOAM_REPORTS_*): 0, or -1
// when the module does not export the hook.
int setModuleReportSink(int32_t sink);
// Sends a request that carries no data (a looks request, 40 to 51): its
// result, or -1 without a module.
int32_t sendModuleRequest(uint32_t type);
// The script the kind's layer shows, into name (size bytes): 1 when the
// layer is locked, 0 when not, -1 for no such kind or when the module does
// not export GloamLayerLook (name is then "").
int32_t moduleLayerLook(int32_t kind, char* name, uint32_t size);
// Shows text over the module's frames for seconds: 0, or -1 when the
// module does not export GloamShowOnScreen.
int showOnModuleScreen(const char* text, int32_t seconds);
// 1 when the module scales pictures for the host (GloamScalePicture).
int moduleCanScale();
// The picture scaled into the target with its aspect kept, on the module's
// band workers: 0, or -1 when it refuses the sizes or does not export the call.
int scaleModulePicture(const uint32_t* source, int32_t width, int32_t height, int32_t pitch,
                       uint32_t* target, int32_t targetWidth, int32_t targetHeight,
                       int32_t targetPitch);
// Restores the system clock and closes the module.
void resetModuleHost();

}  // namespace gloam
