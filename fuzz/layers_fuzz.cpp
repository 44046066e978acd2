// Fuzzes scripts as the layers run them: the input is the one script of
// every library (move, colour, waveform and particle), and a few frames are
// rendered through the whole pipeline, with phases short enough that picks,
// holds and cross-fades follow one another. Every block kind is run: init,
// move, color, newline, waveform, newFrame and particle. Never a crash, a
// hang or a leak; runaway loops end with the evaluation budget.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/library.h"
#include "engine/settings.h"
#include "gloam/module.h"
#include "host/pipeline.h"
#include "platform/clock.h"
#include "script/diagnostics.h"
#include "script/eval.h"
#include "script/random.h"

constexpr int64_t kFuzzPasses = 100000;  // loop passes a layer's frame may run
constexpr int64_t kFuzzMilliseconds = 100;
constexpr int kFrames = 6;
constexpr int32_t kFrameTicks = 400;  // ms between frames: a phase of 1 s ends within three
constexpr int kWidth = 24, kHeight = 18;

static const char* const kFiles[] = {"Moves/fuzz.sms", "Color/fuzz.scs", "WaveForm/fuzz.sws",
                                     "Particle/fuzz.sps"};

static uint32_t fuzzTicks;
static uint32_t fuzzTick() { return fuzzTicks; }
static void ignoreMessage(const char*, const char*) {}

// The folder the libraries are loaded from, made once; it is entered only
// while they load, so libFuzzer's own paths keep their meaning.
static std::string fuzzFolder;
static void removeFuzzFolder() {
  for (const char* file : kFiles) unlink((fuzzFolder + "/" + file).c_str());
  for (const char* folder : {"Moves", "Color", "WaveForm", "Particle"}) rmdir((fuzzFolder + "/" + folder).c_str());
  rmdir(fuzzFolder.c_str());
}

static void enterFuzzFolder() {
  if (!fuzzFolder.empty()) return;
  char pattern[] = "/tmp/gloam-layers-fuzz-XXXXXX";
  if (!mkdtemp(pattern)) abort();
  fuzzFolder = pattern;
  for (const char* folder : {"Moves", "Color", "WaveForm", "Particle"})
    if (mkdir((fuzzFolder + "/" + folder).c_str(), 0700) != 0) abort();
  atexit(removeFuzzFolder);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enterFuzzFolder();
  for (const char* file : kFiles) {
    FILE* f = fopen((fuzzFolder + "/" + file).c_str(), "wb");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);
  }
  gloam::resetEngine();
  gloam::setEvalBudgetLimits(kFuzzPasses, kFuzzMilliseconds);
  gloam::setMessageSink(ignoreMessage);
  gloam::setScriptDebugging(true);
  gloam::setReportMode(gloam::Dialog);
  for (gloam::SettingKey key : {gloam::MovemapHold, gloam::MovemapFade, gloam::ColormapHold, gloam::ColormapFade,
                                gloam::WaveformHold, gloam::WaveformFade, gloam::ParticleHold, gloam::ParticleFade})
    gloam::settings().value[key] = 10;
  gloam::settings().value[gloam::LetterBoxPercent] = 100;
  gloam::settings().value[gloam::DisableTitleScreen] = 1;
  gloam::settings().particleChance = 1.0;
  fuzzTicks = 1000;
  gloam::setTickSource(fuzzTick);
  gloam::seedRandom(size);
  int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (back < 0 || chdir(fuzzFolder.c_str()) != 0) abort();
  gloam::loadAllLibraries();
  if (fchdir(back) != 0) abort();
  close(back);
  static uint32_t pixels[kWidth * kHeight];
  static SoundFrame sound;
  for (int frame = 0; frame < kFrames; frame++) {
    for (int i = 0; i < 512; i++) sound.leftWave[i] = sound.rightWave[i] = static_cast<int8_t>(i * 7 + frame);
    for (int i = 0; i < 256; i++) sound.leftSpectrum[i] = sound.rightSpectrum[i] = static_cast<uint8_t>(i + frame);
    gloam::renderFrame(pixels, kWidth, kHeight, kWidth, &sound);
    fuzzTicks += kFrameTicks;
  }
  gloam::resetEngine();
  return 0;
}
