// The waveform layer: waveform scripts draw the sound as paths, held and
// cross-faded through recorded paths.
#pragma once

#include <cstdint>

#include "engine/layer_slot.h"
#include "engine/sound.h"
#include "script/script.h"

namespace gloam {

constexpr int kMaxPaths = 16;  // binding tables hold 16 paths; 15 are used

// What the waveform layer binds in a waveform script.
struct WaveformBindings {
  Script* script;  // the script bound, or null
  double* x[kMaxPaths];
  double* y[kMaxPaths];
  double* fade[kMaxPaths];
  double* step;
  double* time;
  double* left;
  double* right;
  double* mid;
  int32_t loop[kMaxPaths];
  int32_t noLines[kMaxPaths];
  int32_t useAspect;
  int32_t relativeTime;
  int32_t blend;  // BlendType
  int32_t paths;
  int32_t steps;
  int32_t lastX[kMaxPaths];
  int32_t lastY[kMaxPaths];
  int32_t firstX[kMaxPaths];
  int32_t firstY[kMaxPaths];
  TimeOrigin origin;
  CallNode* newlineBlock;
  CallNode* waveformBlock;
  SoundBinding sound;
};

// Runs the script's "init" and binds it into w.
void bindWaveformScript(WaveformBindings* w, Script* script);
// mode 0 draws; 1 or 2 records into that record set.
void drawWaveformScript(WaveformBindings* w, int32_t width, int32_t height, int mode);
void clearPathRecords();
void recordPathPoint(int set, int path, int position, int32_t x, int32_t y, int32_t v);
void drawRecordedPathPair(int pathA, int pathB, int32_t weightA, int32_t weightB, bool asPoints);
void drawWaveformCrossFade(int pathsA, int pathsB, const int32_t* noLinesA, const int32_t* noLinesB,
                           int32_t weightA, int32_t weightB);
// The waveform step of a frame.
void runWaveformStep();
const char* waveformShownName();
// True while the layer cross-fades between two scripts.
bool waveformFading();
void resetWaveform();

}  // namespace gloam
