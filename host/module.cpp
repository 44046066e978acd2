// The module record the host player finds through QueryModule, and its
// seven entry points: init once a process, the frame, the settings file,
// the click, the song-information object and the no-op shutdown.
#include "host/module.h"

#include "engine/library.h"
#include "host/pipeline.h"
#include "host/settings_file.h"
#include "overlay/overlays.h"
#include "platform/clock.h"
#include "platform/messagebox.h"
#include "platform/shared_block.h"
#include "script/diagnostics.h"
#include "script/random.h"

namespace gloam {

struct ModuleState {
  bool initialised;  // set by the first moduleInit and never cleared
};

static ModuleState state;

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

static int32_t moduleRender(uint32_t* pixels, int32_t width, int32_t height, int32_t pitch,
                            const SoundFrame* sound) {
  return renderFrame(pixels, width, height, pitch, sound);
}

static int32_t moduleSaveSettings(const char* path) {
  saveSettings(path);
  return 1;
}

static int32_t moduleOpenSettings(const char* path) {
  openSettings(path);
  return 1;
}

// Scripts, pictures and the shared block stay for the life of the process.
static int32_t moduleDeinit() { return 1; }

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

ModuleInfo* queryModule() { return &moduleInfo; }

void resetModule() {
  resetEngine();
  closeControlBlock();
  setMessageSink(nullptr);
  state = ModuleState{};
}

}  // namespace gloam
