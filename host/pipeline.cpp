// The frame pipeline: one render call of the host runs the letter box, the
// sound analysis, the colormap, the movemap with the title screen or the
// warp, the waveform and particle layers, the output and the overlays. It
// sits above engine/ and overlay/ and is the one place that calls both.
#include "host/pipeline.h"

#include "engine/colormap.h"
#include "engine/draw.h"
#include "engine/frame.h"
#include "engine/library.h"
#include "engine/movemap.h"
#include "engine/particles.h"
#include "engine/scale.h"
#include "engine/settings.h"
#include "engine/sound.h"
#include "engine/warp.h"
#include "engine/waveform.h"
#include "gloam/module.h"
#include "overlay/osd.h"
#include "overlay/overlays.h"
#include "overlay/reports.h"
#include "overlay/text.h"
#include "overlay/title.h"
#include "platform/clock.h"
#include "platform/worker_pool.h"
#include "script/builtins.h"
#include "script/diagnostics.h"
#include "script/eval.h"
#include "script/program.h"
#include "script/random.h"

namespace gloam {

// Stands in for a host that passes no sound: a silent frame.
static const SoundFrame kSilentFrame = {};

int32_t renderFrame(uint32_t* pixels, int32_t width, int32_t height, int32_t pitch,
                    const SoundFrame* sound) {
  const SoundFrame* frame = sound ? sound : &kSilentFrame;
  beginEchoFrame();
  setupFrame(pixels, width, height, pitch);
  analyseSound(frame->leftWave, frame->rightWave, frame->leftSpectrum, frame->rightSpectrum);
  scheduleColormap();
  scheduleMovemap();
  allocatePictures();
  prepareDecayTable();
  if (titleOver())
    applyMovemap();
  else
    drawTitleScreen();
  swapPictures();
  beginDrawBatch();
  runWaveformStep();
  runParticleStep();
  endDrawBatch();
  presentPicture();
  drawSongTitleOverlay();
  drawScriptNamesOverlay();
  drawReportOverlay();
  drawOnScreenDisplay();
  // The host's sound is gone after the call; nothing may read it until the next.
  resetSoundArrays();
  return 1;
}

void resetEngine() {
  resetOverlays();
  resetReportOverlay();
  resetOnScreenDisplay();
  resetTextSlots();
  resetParticles();
  resetWaveform();
  resetMovemap();
  resetColormap();
  resetWarp();
  resetDraw();
  resetFrame();
  resetScale();
  resetSound();
  resetRotationMatrix();
  resetLibraries();
  resetSettings();
  resetEvalBudget();
  resetPrograms();
  resetDiagnostics();
  resetRandom();
  resetWorkerPool();
  resetClock();
}

}  // namespace gloam
