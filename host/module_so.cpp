// The loadable module's C exports: the module record for the host player,
// the external control function for companion tools, the tick source hook
// for offline rendering and tests, and the host's render thread count.
// Only these leave gloam.so.
#include "gloam/module.h"

#include "host/control.h"
#include "host/module.h"
#include "overlay/osd.h"
#include "platform/clock.h"

extern "C" {

// The record is a static object inside the module: the caller does not free it, and the pointer
// ends with the library's unloading. Hosts look this name up as a string with dlsym, so it needs C
// linkage to stay unmangled.
__attribute__((visibility("default"))) ModuleInfo* QueryModule(void) {
  return gloam::queryModule();
}

__attribute__((visibility("default"))) int32_t GloamAPI(uint32_t type, const char* data,
                                                        char* reply) {
  return gloam::gloamApi(type, data, reply);
}

__attribute__((visibility("default"))) void GloamSetTickSource(uint32_t (*tick)(void)) {
  gloam::setTickSource(tick);
}

// Takes effect at the next frame or scaling call, which sets the worker count before it starts. A
// negative count is stored as -1, so -5 also means follow the setting, and one above
// kMaxBandThreads is cut to it.
__attribute__((visibility("default"))) void GloamSetRenderThreads(int32_t threads) {
  gloam::setRenderThreadsOverride(threads);
}

__attribute__((visibility("default"))) int32_t GloamScalePicture(
    const uint32_t* source, int32_t width, int32_t height, int32_t pitch, uint32_t* target,
    int32_t targetWidth, int32_t targetHeight, int32_t targetPitch) {
  return gloam::scaleForHost(source, width, height, pitch, target, targetWidth, targetHeight,
                             targetPitch);
}

// The callback and context are kept until the next call, so both must stay valid that long.
// GLOAM_REPORTS_CALLBACK with a null callback clears the sink instead.
__attribute__((visibility("default"))) void GloamSetReportSink(int32_t sink, GloamReportCallback callback,
                                                             void* context) {
  gloam::setReportDestination(sink, callback, context);
}

__attribute__((visibility("default"))) int32_t GloamWords(int32_t kind, GloamWordCallback callback,
                                                         void* context) {
  return gloam::listWords(kind, callback, context);
}

// A result of 0 means the script compiled without warnings, so a caller tests for -1, not for
// nonzero.
__attribute__((visibility("default"))) int32_t GloamLint(const char* path, const char* text, uint32_t length,
                                                        int32_t symbols, GloamLintCallback callback,
                                                        void* context) {
  return gloam::lintForCaller(path, text, length, symbols, callback, context);
}

__attribute__((visibility("default"))) int32_t GloamLayerLook(int32_t kind, char* name, uint32_t size) {
  return gloam::layerLook(kind, name, size);
}

__attribute__((visibility("default"))) void GloamShowOnScreen(const char* text, int32_t seconds) {
  gloam::showOnScreen(text, seconds);
}

}  // extern "C"
