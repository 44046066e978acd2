// The waveform layer: once a frame the current waveform script is run along
// the sound and its paths are drawn into the current picture; between scripts
// both are recorded into path records and drawn as a weighted blend.
#include "engine/waveform.h"

#include <cstdio>
#include <cstring>

#include "engine/draw.h"
#include "engine/frame.h"
#include "engine/layer_slot.h"
#include "engine/library.h"
#include "engine/settings.h"
#include "engine/sound.h"
#include "platform/clock.h"
#include "script/builtins.h"
#include "script/eval.h"
#include "script/exchange.h"

namespace gloam {

// A frame starts in runWaveformStep, which lets the slot settle on its script or pair of scripts
// and then runs them through drawWaveformScript. Outside a fade that function draws straight into
// the picture. During a fade it writes points through recordPathPoint instead, one record set per
// script, and drawWaveformCrossFade then blends the two sets. Bindings and records live in one
// static state: the slot refers to bindings by record number, and the path records are cleared
// before they are refilled.
constexpr int kRecordPositions = 512;  // one position for each waveform sample
constexpr int kUsablePaths = 15;       // the binding tables hold 16; scripts get 15
constexpr int kMinSteps = 2;           // a frame needs two points for a line
constexpr int kMaxSteps = 512;         // no more steps than samples
constexpr int kDefaultSteps = 256;     // "Steps" left at 0

// One path of one script during a cross-fade, joined across all positions.
struct PathRecord {
  int16_t x[kRecordPositions];
  int16_t y[kRecordPositions];
  int16_t v[kRecordPositions];
  int16_t last;  // position of the latest recorded point
};

struct WaveformState {
  PathRecord records[2][kMaxPaths];  // set 1 outgoing, set 2 incoming
  LayerSlot slot;
  WaveformBindings bindings[kSlotRecords];  // the records the slot's scripts name
};

// Declared ahead because the table below needs its address, while its body needs the state that is
// built from that table.
static void bindRecord(Script* script, int32_t record);

static const LayerOps kWaveformOps = {bindRecord, WaveformHold, WaveformFade, kMayhemHold};

// No script at load: the first frame picks one.
static WaveformState state = {{}, newSlot(Waveform, &kWaveformOps), {}};

static void bindRecord(Script* script, int32_t record) {
  bindWaveformScript(&state.bindings[record], script);
}

static double variableByNumber(Script* script, const char* pattern, int j) {
  char name[32];
  snprintf(name, sizeof name, pattern, j);
  return getVariable(script, name);
}

static double* slotByNumber(Script* script, const char* pattern, int j) {
  char name[32];
  snprintf(name, sizeof name, pattern, j);
  return findVariable(script, name);
}

// Resetting the binding first means a null script leaves it empty, and drawWaveformScript then
// returns at once. The x, y, fade and sound-position entries are pointers kept for use at every
// step. Loop and no-lines flags, path and step counts, aspect, time mode and blend type are read
// here once, so a later change by the script has no effect until it is bound again.
void bindWaveformScript(WaveformBindings* binding, Script* script) {
  *binding = WaveformBindings{};
  if (!script) return;
  WaveformBindings& w = *binding;
  w.script = script;
  // Must run before the reads below, so that values set by the script's init are the ones picked
  // up.
  runScriptInit(script);
  int32_t paths = toInteger(getVariable(script, exchangeName(Exchange::WaveformPaths)));
  if (paths <= 0) paths = 1;
  if (paths > kUsablePaths) paths = kUsablePaths;
  int32_t steps = toInteger(getVariable(script, exchangeName(Exchange::WaveformSteps)));
  // Zero is tested before the lower limit, otherwise it would become 2 rather than the default. So
  // 0 gives 256, 1 and negative values give 2, and 900 gives 512.
  if (steps == 0) steps = kDefaultSteps;
  if (steps < kMinSteps) steps = kMinSteps;
  if (steps > kMaxSteps) steps = kMaxSteps;
  w.paths = paths;
  w.steps = steps;
  for (int j = 0; j < kMaxPaths; ++j) {
    // Entries past the path count stay null or 0; the drawing loops stop at paths and do not touch
    // them.
    bool used = j < paths;
    w.loop[j] = used ? flagOf(variableByNumber(script, exchangeName(Exchange::WaveformLoop), j)) : 0;
    w.noLines[j] = used ? flagOf(variableByNumber(script, exchangeName(Exchange::WaveformNoLines), j)) : 0;
    w.x[j] = used ? slotByNumber(script, exchangeName(Exchange::WaveformX), j) : nullptr;
    w.y[j] = used ? slotByNumber(script, exchangeName(Exchange::WaveformY), j) : nullptr;
    w.fade[j] = used ? slotByNumber(script, exchangeName(Exchange::WaveformFade), j) : nullptr;
  }
  w.time = findVariable(script, exchangeName(Exchange::Time));
  w.step = findVariable(script, exchangeName(Exchange::WaveformStep));
  w.left = findVariable(script, exchangeName(Exchange::WaveformLeft));
  w.right = findVariable(script, exchangeName(Exchange::WaveformRight));
  w.mid = findVariable(script, exchangeName(Exchange::WaveformMid));
  bindSoundVariables(script, &w.sound);
  w.useAspect = flagOf(getVariable(script, exchangeName(Exchange::UseAspect)));
  w.relativeTime = flagOf(getVariable(script, exchangeName(Exchange::RelativeTime)));
  clearTimeOrigin(&w.origin);
  w.blend = blendTypeFromValue(getVariable(script, exchangeName(Exchange::UseBlendType)));
  w.waveformBlock = findBlock(script, exchangeName(Exchange::WaveformBlock));
  w.newlineBlock = findBlock(script, exchangeName(Exchange::NewlineBlock));
}

// Intensity of path j from its "Fade%d" value: 0 gives 255, 1 gives 0.
static int32_t pathIntensity(const WaveformBindings& w, int j) {
  return clampIntensity(toInteger((1.0 - *w.fade[j]) * 255.0));
}

void drawWaveformScript(WaveformBindings* binding, int32_t width, int32_t height, int mode) {
  if (!binding || !binding->script) return;
  WaveformBindings& w = *binding;
  Script* script = w.script;
  if (!w.waveformBlock) return;
  refreshSoundVariables(&w.sound);
  *w.time = scriptSeconds(&w.origin, w.relativeTime, tickNow());
  // Runs once per call, after the time is set and before the first step, so the waveform block
  // sees what it leaves behind.
  if (w.newlineBlock) evalCall(script, w.newlineBlock);
  const ScriptScale scale = scriptScale(width, height, w.useAspect);
  const double centreX = scale.centreX, centreY = scale.centreY;
  const double halfW = scale.halfW, halfH = scale.halfH;
  const SoundArrays& sound = soundArrays();
  bool recording = mode == 1 || mode == 2;
  int previousPosition = 0;
  for (int i = 0; i < w.steps; ++i) {
    // Spreads the steps evenly over the 512 samples: with 256 steps, step 1 reads sample 2 and
    // step 255 reads sample 510. As steps is at most 512, positions rise strictly from step to
    // step.
    int position = i * kRecordPositions / w.steps;
    *w.step = static_cast<double>(i) / w.steps;
    *w.left = sound.leftWave[position] / 128.0;
    *w.right = sound.rightWave[position] / 128.0;
    *w.mid = (*w.left + *w.right) / 2.0;
    refreshMusicVariables(&w.sound);
    evalCall(script, w.waveformBlock);
    for (int j = 0; j < w.paths; ++j) {
      // Script coordinates are relative to the centre: with centreX and halfW both 160, an x of
      // -0.5 lands on pixel 80.
      int32_t px = toInteger(*w.x[j] * halfW + centreX);
      int32_t py = toInteger(*w.y[j] * halfH + centreY);
      // The first step has no predecessor to join, so its point is just kept, also for closing a
      // loop after the last step.
      if (i == 0) {
        w.firstX[j] = px;
        w.firstY[j] = py;
      } else {
        // Fade is read after the current step has run, so a recorded point, which belongs to the
        // step before, carries the intensity of the segment leading away from it.
        int32_t v = pathIntensity(w, j);
        if (recording)
          recordPathPoint(mode, j, previousPosition, w.lastX[j], w.lastY[j], v);
        else if (w.noLines[j])
          drawPoint(px, py, v, w.blend);
        else
          drawLine(px, py, w.lastX[j], w.lastY[j], v, w.blend);
      }
      w.lastX[j] = px;
      w.lastY[j] = py;
    }
    previousPosition = position;
  }
  // When recording, the final point is still pending and goes to position 511 whatever its own
  // sample was, so records of scripts with different step counts span the same range. When
  // drawing, this closes looped paths.
  for (int j = 0; j < w.paths; ++j) {
    int32_t v = pathIntensity(w, j);
    if (recording)
      recordPathPoint(mode, j, kRecordPositions - 1, w.lastX[j], w.lastY[j], v);
    else if (w.loop[j] && !w.noLines[j])
      drawLine(w.firstX[j], w.firstY[j], w.lastX[j], w.lastY[j], v, w.blend);
  }
}

void clearPathRecords() { memset(state.records, 0, sizeof state.records); }

// Stores one point and joins it linearly to the path's previous point.
void recordPathPoint(int set, int path, int position, int32_t x, int32_t y, int32_t v) {
  if (set < 1 || set > 2 || path < 0 || path >= kMaxPaths || position < 0 ||
      position >= kRecordPositions)
    return;
  PathRecord& r = state.records[set - 1][path];
  r.x[position] = static_cast<int16_t>(x);
  r.y[position] = static_cast<int16_t>(y);
  r.v[position] = static_cast<int16_t>(v);
  // Position 0 starts the path afresh; later points must come in rising order, since the gap back
  // to the latest one is filled in.
  if (position == 0) {
    r.last = 0;
    return;
  }
  int last = r.last;
  // Multiplying before dividing keeps the fraction: from 10 at position 0 to 30 at position 4, the
  // gap gets 15, 20 and 25. With adjacent positions the loop does not run.
  for (int k = last + 1; k < position; ++k) {
    int span = position - last;
    r.x[k] = static_cast<int16_t>(r.x[last] + (r.x[position] - r.x[last]) * (k - last) / span);
    r.y[k] = static_cast<int16_t>(r.y[last] + (r.y[position] - r.y[last]) * (k - last) / span);
    r.v[k] = static_cast<int16_t>(r.v[last] + (r.v[position] - r.v[last]) * (k - last) / span);
  }
  r.last = static_cast<int16_t>(position);
}

void drawRecordedPathPair(int pathA, int pathB, int32_t weightA, int32_t weightB, bool asPoints) {
  if (pathA < 0 || pathA >= kMaxPaths || pathB < 0 || pathB >= kMaxPaths) return;
  const PathRecord& a = state.records[0][pathA];
  const PathRecord& b = state.records[1][pathB];
  // The shorter record sets the length, so if either path has nothing recorded, last is 0 and the
  // pair draws nothing.
  int n = a.last < b.last ? a.last : b.last;
  int32_t prevX = 0, prevY = 0;
  for (int k = 0; k < n; ++k) {
    // Weights are in 256ths: 100 at weight 64 and 200 at weight 192 give 44800 >> 8, which is 175.
    int32_t x = (weightA * a.x[k] + weightB * b.x[k]) >> 8;
    int32_t y = (weightA * a.y[k] + weightB * b.y[k]) >> 8;
    int32_t v = (weightA * a.v[k] + weightB * b.v[k]) >> 8;
    if (asPoints)
      drawPoint(x, y, v, Replace);
    else if (k > 0)
      drawLine(prevX, prevY, x, y, v, Replace);
    prevX = x;
    prevY = y;
  }
}

void drawWaveformCrossFade(int pathsA, int pathsB, const int32_t* noLinesA, const int32_t* noLinesB,
                           int32_t weightA, int32_t weightB) {
  // Also keeps the remainders below from dividing by zero.
  if (pathsA <= 0 || pathsB <= 0) return;
  if (pathsA > kMaxPaths) pathsA = kMaxPaths;
  if (pathsB > kMaxPaths) pathsB = kMaxPaths;
  // The script with fewer paths reuses them so that no path is left out: 2 against 3 gives the
  // pairs 0-0, 1-1 and 0-2. One side asking for no lines is enough to draw the pair as points.
  int pairs = pathsA > pathsB ? pathsA : pathsB;
  for (int i = 0; i < pairs; ++i) {
    int a = i % pathsA;
    int b = i % pathsB;
    drawRecordedPathPair(a, b, weightA, weightB, noLinesA[a] || noLinesB[b]);
  }
}

void runWaveformStep() {
  // One reading of the clock serves both the phase step and the fade weight, so they agree within
  // the frame.
  int32_t now = tickNow();
  // Started once per frame, so during a fade both scripts spend from the same budget.
  startEvalBudget();
  if (stepSlotPhase(&state.slot, now) < 0) return;
  const FrameGeometry& g = frameGeometry();
  WaveformBindings* current = &state.bindings[state.slot.current.record];
  if (slotFading(&state.slot)) {
    WaveformBindings* next = &state.bindings[state.slot.next.record];
    int32_t a = fadeWeight(&state.slot, TimeGone, now);
    // A script without a waveform block records nothing; without this, its points from an earlier
    // frame would be blended in.
    clearPathRecords();
    drawWaveformScript(current, g.width, g.pictureHeight, 1);
    drawWaveformScript(next, g.width, g.pictureHeight, 2);
    drawWaveformCrossFade(current->paths, next->paths, current->noLines, next->noLines,
                          kFullFade - a, a);
  } else {
    drawWaveformScript(current, g.width, g.pictureHeight, 0);
  }
  // A runaway script gives way to the default from the next frame on.
  (void)abandonScriptOverBudget(&state.slot);
}

const char* waveformShownName() { return state.slot.shownName; }

bool waveformFading() { return slotFading(&state.slot); }

void resetWaveform() {
  resetSlot(&state.slot);
  // A zeroed binding has a null script, so no pointer into a script from before the reset stays
  // behind.
  memset(state.bindings, 0, sizeof state.bindings);
  clearPathRecords();
}

}  // namespace gloam
