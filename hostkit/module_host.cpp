// A host's hold on the visualisation module: loads gloam.so with dlopen,
// keeps its ModuleInfo record and the extra exports the hosts use.
// The player and the GStreamer element both load the module through here.
#include "hostkit/module_host.h"

#include <dlfcn.h>

#include <cstdio>

#include "common/module_file.h"

namespace gloam {

using QueryFunction = ModuleInfo* (*)(void);
using ApiFunction = int32_t (*)(uint32_t, const char*, char*);
using ScaleFunction = int32_t (*)(const uint32_t*, int32_t, int32_t, int32_t, uint32_t*, int32_t,
                                  int32_t, int32_t);
using SetTickFunction = void (*)(TickFunction);
using SetThreadsFunction = void (*)(int32_t);
using SetReportsFunction = void (*)(int32_t, GloamReportCallback, void*);
using LayerLookFunction = int32_t (*)(int32_t, char*, uint32_t);
using ShowOnScreenFunction = void (*)(const char*, int32_t);

// Compared for equality, so a newer record is refused like an older one. It must change together
// with the first field of the module's record.
constexpr int32_t kModuleVersion = 2;  // the only record layout this host knows

// Filled only by loadModule and cleared as a whole by resetModuleHost. A null function pointer
// means either no module or a missing export, and the wrappers below answer both with the same -1
// or 0.
static struct {
  void* handle;
  ModuleInfo* info;
  ApiFunction api;
  ScaleFunction scale;  // optional: null from an older module
  SetTickFunction setTick;
  SetThreadsFunction setThreads;
  SetReportsFunction setReports;
  LayerLookFunction layerLook;        // optional exports: null from an older module
  ShowOnScreenFunction showOnScreen;
} host;

// 1 when every entry point of the record is present.
static int recordComplete(const ModuleInfo* info) {
  return info->moduleInit && info->renderFrame && info->saveSettings && info->openSettings &&
         info->moduleDeinit && info->moduleClicked && info->receiveQueryInterface;
}

// The previous module is closed before the new one is opened, so a failed load leaves no module at
// all, not the old one.
int loadModule(const char* path, char* error, size_t errorSize) {
  resetModuleHost();
  void* handle = openModuleFile(path, error, errorSize);
  if (!handle) return -1;
  auto query = reinterpret_cast<QueryFunction>(dlsym(handle, "QueryModule"));
  ModuleInfo* info = query ? query() : nullptr;
  // The version is tested before the entry points, because the fields of another layout cannot be
  // read through this ModuleInfo.
  if (!info || info->version != kModuleVersion || !recordComplete(info)) {
    snprintf(error, errorSize, "%s is not a Gloam module this host can drive", path);
    dlclose(handle);
    return -1;
  }
  host.handle = handle;
  host.info = info;
  // From here on a missing export does not fail the load: dlsym gives null, and the wrapper that
  // needs it reports that.
  host.api = reinterpret_cast<ApiFunction>(dlsym(handle, "GloamAPI"));
  host.scale = reinterpret_cast<ScaleFunction>(dlsym(handle, "GloamScalePicture"));
  host.setTick = reinterpret_cast<SetTickFunction>(dlsym(handle, "GloamSetTickSource"));
  host.setThreads = reinterpret_cast<SetThreadsFunction>(dlsym(handle, "GloamSetRenderThreads"));
  host.setReports = reinterpret_cast<SetReportsFunction>(dlsym(handle, "GloamSetReportSink"));
  host.layerLook = reinterpret_cast<LayerLookFunction>(dlsym(handle, "GloamLayerLook"));
  host.showOnScreen = reinterpret_cast<ShowOnScreenFunction>(dlsym(handle, "GloamShowOnScreen"));
  return 0;
}

// The pointer leads into the loaded library, so fetch it again after each loadModule or
// resetModuleHost.
const ModuleInfo* moduleInfo() { return host.info; }

// The reply text is dropped with the local buffer; only the number reaches the caller.
int32_t postModuleScript(uint32_t type, const char* name) {
  if (!host.api) return -1;
  char reply[GLOAM_REPLY_SIZE];
  return host.api(type, name, reply);
}

int32_t sendModuleRequest(uint32_t type) {
  if (!host.api) return -1;
  char reply[GLOAM_REPLY_SIZE];
  return host.api(type, nullptr, reply);
}

int32_t moduleLayerLook(int32_t kind, char* name, uint32_t size) {
  // Cleared before the call so that name reads as "" even when the export is missing.
  if (name && size > 0) name[0] = '\0';
  return host.layerLook ? host.layerLook(kind, name, size) : -1;
}

int showOnModuleScreen(const char* text, int32_t seconds) {
  if (!host.showOnScreen) return -1;
  host.showOnScreen(text, seconds);
  return 0;
}

int setModuleRenderThreads(int32_t threads) {
  if (!host.setThreads) return -1;
  host.setThreads(threads);
  return 0;
}

int setModuleReportSink(int32_t sink) {
  if (!host.setReports) return -1;
  // No callback is passed, so GLOAM_REPORTS_CALLBACK cannot be selected through here: the module
  // then clears its sink.
  host.setReports(sink, nullptr, nullptr);
  return 0;
}

int setModuleTickSource(TickFunction tick) {
  if (!host.setTick) return -1;
  host.setTick(tick);
  return 0;
}

int moduleCanScale() { return host.scale ? 1 : 0; }

int scaleModulePicture(const uint32_t* source, int32_t width, int32_t height, int32_t pitch,
                       uint32_t* target, int32_t targetWidth, int32_t targetHeight,
                       int32_t targetPitch) {
  // The module also answers -1 for a failed scaling; moduleCanScale tells the two apart.
  if (!host.scale) return -1;
  return host.scale(source, width, height, pitch, target, targetWidth, targetHeight, targetPitch);
}

// The hooks are taken back while the module is still open, since dlclose only drops a reference: a
// library held elsewhere would keep calling the host's tick function. Clearing the struct
// afterwards leaves no pointer into the closed library and makes a second call do nothing.
void resetModuleHost() {
  if (host.handle) {
    if (host.setTick) host.setTick(nullptr);
    if (host.setReports) host.setReports(GLOAM_REPORTS_DIALOG, nullptr, nullptr);
    dlclose(host.handle);
  }
  host = {};
}

}  // namespace gloam
