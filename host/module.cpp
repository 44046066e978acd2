// The module record the host player finds through QueryModule, and its
// seven entry points: init once a process, the frame, the settings file,
// the click, the song-information object and the no-op shutdown.
#include "host/module.h"

#include "engine/library.h"
#include "engine/scale.h"
#include "engine/settings.h"
#include "host/pipeline.h"
#include "host/settings_file.h"
#include "overlay/overlays.h"
#include "overlay/reports.h"
#include "platform/clock.h"
#include "platform/messagebox.h"
#include "platform/shared_block.h"
#include "platform/worker_pool.h"
#include "script/diagnostics.h"
#include "script/random.h"

namespace gloam {

struct ModuleState {
  bool initialised;  // set by the first moduleInit and never cleared
  int32_t threadsOverride;  // the host's thread count, -1 to follow the setting
};

static ModuleState state = {false, -1};

// Sends script diagnostics to the dialog, seeds the generator, loads the
// libraries and opens the shared block, once.
static void moduleInit() {
  if (state.initialised) return;
  state.initialised = true;
  setMessageSink(showMessageBox);
  seedRandom(tickCount());
  loadAllLibraries();
  if (openControlBlock() != 0) {
    // Without the block the module works on, without external control.
  }
}

void setRenderThreadsOverride(int32_t threads) {
  state.threadsOverride = threads < 0 ? -1 : threads > kMaxBandThreads ? kMaxBandThreads : threads;
}

int32_t renderThreadsInUse() {
  int32_t threads = state.threadsOverride >= 0 ? state.threadsOverride : setting(RenderThreads);
  return threads == 0 ? automaticBandThreads() : threads;
}

// The workers are started by the first frame after a change of count, and
// kept from then on.
static int32_t moduleRender(uint32_t* pixels, int32_t width, int32_t height, int32_t pitch,
                            const SoundFrame* sound) {
  setBandThreads(renderThreadsInUse());
  return renderFrame(pixels, width, height, pitch, sound);
}

int32_t scaleForHost(const uint32_t* source, int32_t width, int32_t height, int32_t pitch,
                     uint32_t* target, int32_t targetWidth, int32_t targetHeight,
                     int32_t targetPitch) {
  setBandThreads(renderThreadsInUse());
  return scalePicture(source, width, height, pitch, target, targetWidth, targetHeight, targetPitch);
}

static int32_t moduleSaveSettings(const char* path) {
  saveSettings(path);
  return 1;
}

static int32_t moduleOpenSettings(const char* path) {
  openSettings(path);
  return 1;
}

// Scripts, pictures and the shared block stay for the life of the process;
// the band workers end, and a later frame starts them again.
static int32_t moduleDeinit() {
  stopBandWorkers();
  return 1;
}

static int32_t moduleClicked() {
  toggleScriptNames();
  return 1;
}

static int32_t receiveQueryInterface(QueryInterface* query) {
  setQueryInterface(query);
  return 0;
}

static ModuleInfo moduleInfo = {
    2,
    "gloam :: tarn : quill",
    3,
    moduleInit,
    moduleRender,
    moduleSaveSettings,
    moduleOpenSettings,
    moduleDeinit,
    moduleClicked,
    receiveQueryInterface,
};

static struct {
  GloamReportCallback callback;
  void* context;
} reportHost;

// Hands a report to the host's callback.
static void passReport(const Report* report) {
  GloamReport r = {report->runtime ? 1 : 0, report->script, report->line, report->message};
  reportHost.callback(&r, reportHost.context);
}

void setReportDestination(int32_t sink, GloamReportCallback callback, void* context) {
  reportHost.callback = callback;
  reportHost.context = context;
  if (sink == GLOAM_REPORTS_IN_FRAME)
    setReportSink(keepReportInFrame);
  else if (sink == GLOAM_REPORTS_CALLBACK && callback)
    setReportSink(passReport);
  else
    setReportSink(nullptr);
}

ModuleInfo* queryModule() { return &moduleInfo; }

void resetModule() {
  resetEngine();  // the band workers and the message sink included
  closeControlBlock();
  setReportDestination(GLOAM_REPORTS_DIALOG, nullptr, nullptr);
  state = ModuleState{false, -1};
}

}  // namespace gloam
