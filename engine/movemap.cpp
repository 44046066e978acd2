// The movemap layer: the move script in use is turned into a displacement
// map a few rows a frame within a time budget, while the warp keeps reading
// the finished maps; the schedule holds, cross-fades or merges the maps and
// decides when the title screen gives way to the moving picture.
#include "engine/movemap.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/frame.h"
#include "engine/layer_slot.h"
#include "engine/library.h"
#include "engine/schedule.h"
#include "engine/settings.h"
#include "platform/clock.h"
#include "script/eval.h"
#include "script/exchange.h"

namespace gloam {

constexpr int kMaxMaps = 3;              // in use, target, and the one being computed under merge
constexpr int32_t kTitleHold = 1500;     // the title stays at least this long, ms
constexpr int32_t kBudgetNormal = 5;     // ms of map rows a frame once running
constexpr int32_t kBudgetStart = 15;     // without a title screen, and under mayhem
constexpr int32_t kBudgetFirst = 25;     // a first map, or a posted script
constexpr int kTickStride = 16;          // pixels between two reads of the clock
constexpr int32_t kZoomStep = 64500;     // the zoom map's scale, out of 65536
// The most time one map may take in all, summed over the frames that
// computed its rows: 4000 frames of the usual 5 ms. A script slower than
// that holds its turn without ever showing a map, so it gives way to the
// default as a runaway does. It is measured on the schedule's clock, like
// the frame budget, so a render on a virtual clock (where a frame's rows
// take no time) never meets it and its bytes do not depend on the machine.
constexpr int64_t kMaxMapMilliseconds = 20000;

// Where the schedule stands. Without merge it runs Computing (the next map's
// rows), Holding (the map complete, waiting for the hold end) and Fading (no
// rows; the blend moves from map 0 to map 1), then Computing again. Title
// stands before the first Fading while the title screen is drawn. Under
// merge the blend never stops: each new map starts Computing, then Holding.
enum MovemapPhase : int32_t {
  Title,
  Computing,
  Holding,
  Fading,
};

// How the computation of a map starts: its budget, and the hold and fade
// that follow it. Each start takes its draws from the generator in this
// order: the hold, then the fade.
enum MapStart : int32_t {
  StartPosted,       // a posted script: first-map budget, replaces the map in use once complete
  StartTitle,        // the first map behind the title screen, which stays kTitleHold, no fade
  StartFirst,        // the first map without a title screen: a short first hold
  StartNext,         // every later map without merge
  StartMerged,       // the next map under merge: the hold is the blend's time term
  StartMergedAgain,  // a pick that found no script under merge: hold and fade stay
};

struct MovemapState {
  LayerSlot slot;  // the script whose map is being computed, and the shown name
  MoveBinding binding;  // the current script's bindings
  MovemapPhase phase;
  MapEntry* maps[kMaxMaps];
  int32_t mapWidth;
  int32_t mapHeight;
  int32_t progress;  // finished rows of the map being computed
  int64_t mapSpent;  // ms its rows have taken so far, on the schedule's clock
  int32_t resumeColumn;
  int32_t lastWidth;  // the size and row of the last row computation
  int32_t lastHeight;
  int32_t lastRow;
  int32_t budget;
  int32_t holdEnd;
  int32_t fadeDuration;
  int32_t fadeEnd;
  bool fading;     // the warp blends maps 0 and 1
  int32_t weight;  // map 0's share of the blend; 255 is map 0 alone
};

static void bindRecord(Script* script, int32_t record);

// The schedule works out its own lengths from these two settings.
static const LayerOps kMoveOps = {bindRecord, MovemapHold, MovemapFade};

// The state at load: no maps, no script, the title screen to come.
static MovemapState initialState() {
  MovemapState s;
  memset(&s, 0, sizeof s);
  s.slot = newSlot(Move, &kMoveOps);
  showScriptName(&s.slot, nullptr);
  s.mapWidth = s.mapHeight = -1;
  s.lastWidth = s.lastHeight = s.lastRow = -1;
  s.phase = Computing;  // until the first frame allocates the maps and enters Title or Computing
  s.budget = kBudgetNormal;
  s.weight = 255;
  return s;
}

static MovemapState state = initialState();

// One script at a time: one record.
static void bindRecord(Script* script, int32_t) { bindMoveScript(&state.binding, script); }

void bindMoveScript(MoveBinding* binding, Script* script) {
  *binding = MoveBinding{};
  if (!script) return;
  MoveBinding& m = *binding;
  m.script = script;
  runScriptInit(script);
  m.x = findVariable(script, exchangeName(Exchange::MoveX));
  m.y = findVariable(script, exchangeName(Exchange::MoveY));
  m.radius = findVariable(script, exchangeName(Exchange::MoveRadius));
  m.theta = findVariable(script, exchangeName(Exchange::MoveTheta));
  m.srcX = findVariable(script, exchangeName(Exchange::MoveSrcX));
  m.srcY = findVariable(script, exchangeName(Exchange::MoveSrcY));
  m.srcRadius = findVariable(script, exchangeName(Exchange::MoveSrcRadius));
  m.srcTheta = findVariable(script, exchangeName(Exchange::MoveSrcTheta));
  m.requireRadius = flagOf(getVariable(script, exchangeName(Exchange::MoveRequireRadius)));
  m.requireTheta = flagOf(getVariable(script, exchangeName(Exchange::MoveRequireTheta)));
  m.usePolar = flagOf(getVariable(script, exchangeName(Exchange::MoveUsePolar)));
  m.useAspect = flagOf(getVariable(script, exchangeName(Exchange::UseAspect)));
  if (m.usePolar) m.requireRadius = m.requireTheta = 1;
  m.moveBlock = findBlock(script, exchangeName(Exchange::MoveBlock));
}

// mapPoint for a script known to have a move block.
static inline void runMove(const MoveBinding& m, double x, double y, double* outX, double* outY) {
  *m.x = x;
  *m.srcX = x;
  *m.y = y;
  *m.srcY = y;
  if (m.requireRadius) *m.srcRadius = *m.radius = std::sqrt(x * x + y * y);
  if (m.requireTheta) *m.srcTheta = *m.theta = std::atan2(y, x);
  (void)evalCall(m.script, m.moveBlock);
  if (m.usePolar) {
    double r = *m.srcRadius;
    double t = *m.srcTheta;
    *outX = r * std::cos(t);
    *outY = r * std::sin(t);
  } else {
    *outX = *m.srcX;
    *outY = *m.srcY;
  }
}

void mapPoint(const MoveBinding* binding, double x, double y, double* outX, double* outY) {
  if (!binding || !binding->script || !binding->moveBlock) {
    *outX = x;
    *outY = y;
    return;
  }
  runMove(*binding, x, y, outX, outY);
}

// One source coordinate in 16.16: below 0 or a NaN gives 0, beyond the last
// pixel gives the last pixel.
static inline int32_t fixedCoordinate(double c, double last) {
  if (!(c > 0.0)) return 0;
  if (c > last) c = last;
  return static_cast<int32_t>(static_cast<int64_t>(c * 65536.0));
}

// The clock is read at the first pixel of a call, then before every
// kTickStride-th pixel and before the row's last pixel, not before every
// pixel: a read costs more than a whole move script. The budget, the resume
// column and the results keep their meaning: a row overruns its budget by at
// most kTickStride pixels, and the budget is reduced by the time measured
// before the last pixel, as a read before every pixel would give.
int computeMapRow(const MoveBinding* binding, MapEntry* map, int32_t width, int32_t height,
                  int32_t row, int32_t* budget) {
  if (!map || width <= 0 || height <= 0 || row < 0 || row >= height) return 0;
  // A copy, so the evaluator's stores cannot make the loop reload it.
  MoveBinding m = binding && binding->script ? *binding : MoveBinding{};
  bool moves = m.moveBlock != nullptr;
  const ScriptScale scale = scriptScale(width, height, m.useAspect);
  const double hw = scale.centreX, hh = scale.centreY;
  const double sx = scale.halfW, sy = scale.halfH;
  double ny = (row - hh) / sy;
  if (width != state.lastWidth || height != state.lastHeight || row != state.lastRow) {
    state.resumeColumn = 0;
    state.lastWidth = width;
    state.lastHeight = height;
    state.lastRow = row;
  }
  double lastX = width - 1.0;
  double lastY = height - 1.0;
  MapEntry* out = map + static_cast<size_t>(row) * static_cast<size_t>(width);
  int32_t start = tickNow();
  int32_t elapsed = 0;  // the start read stands for the first pixel's read
  int32_t first = state.resumeColumn;
  int32_t lastColumn = width - 1;
  for (int32_t col = first; col < width; ++col) {
    if ((col - first) % kTickStride == 0 || col == lastColumn) {
      if (col != first) elapsed = ticksSince(tickNow(), start);
      if (elapsed > *budget) {
        state.resumeColumn = col;
        *budget -= elapsed;
        return -1;
      }
    }
    double nx = (col - hw) / sx;
    double px = nx, py = ny;
    if (moves) runMove(m, nx, ny, &px, &py);
    out[col].x = fixedCoordinate(px * sx + hw, lastX);
    out[col].y = fixedCoordinate(py * sy + hh, lastY);
  }
  state.resumeColumn = 0;
  *budget -= elapsed;
  return 0;
}

// The map that rows are computed into: map 2 under merge, else map 1.
static MapEntry* computedMap() { return state.maps[settingOn(MapConstantMerge) ? 2 : 1]; }

// The frame's rows of the map being computed, within *budget.
static int computeRowsWithin(int32_t* budget) {
  // The maps' own size, which is the frame's once allocateMaps has run.
  MapEntry* map = computedMap();
  while (state.progress < state.mapHeight) {
    // Each row has an evaluation budget of its own, so a heavy honest script
    // is never cut however many rows a frame computes; a runaway one ends
    // the frame's rows at its first. A budget spent already (by an init
    // block) is left for the schedule to see.
    if (evalBudgetSpent()) return 0;
    startEvalBudget();
    int rc = computeMapRow(&state.binding, map, state.mapWidth, state.mapHeight, state.progress,
                           budget);
    if (evalBudgetSpent()) return 0;
    if (rc == 0) state.progress++;
    if (*budget <= 0) return 0;
  }
  return 1;
}

int computeMapRows(int32_t budget) {
  const Script* script = state.slot.current.script;
  if (!script) return -1;
  int32_t given = budget;
  int rc = computeRowsWithin(&budget);
  // What the rows took, overrun included; a map past its time in all ends
  // its script's turn as running out of evaluation budget does.
  state.mapSpent += static_cast<int64_t>(given) - budget;
  if (rc == 0 && state.mapSpent > kMaxMapMilliseconds && !evalBudgetSpent()) spendEvalBudget(script);
  return rc;
}

// Frees every map; the pointers become null.
static void releaseMaps() {
  for (int i = 0; i < kMaxMaps; ++i) {
    free(state.maps[i]);
    state.maps[i] = nullptr;
  }
}

// The slow zoom: each point takes its value from 64500/65536 of its
// distance to the centre.
static void fillZoomMap(MapEntry* map, int32_t width, int32_t height) {
  int64_t cx = width / 2, cy = height / 2;
  for (int32_t i = 0; i < height; ++i) {
    int32_t y = static_cast<int32_t>((i - cy) * kZoomStep + cy * 65536);
    MapEntry* out = map + static_cast<size_t>(i) * static_cast<size_t>(width);
    for (int32_t j = 0; j < width; ++j) {
      out[j].x = static_cast<int32_t>((j - cx) * kZoomStep + cx * 65536);
      out[j].y = y;
    }
  }
}

// Every point its own position.
static void fillIdentityMap(MapEntry* map, int32_t width, int32_t height) {
  for (int32_t i = 0; i < height; ++i) {
    MapEntry* out = map + static_cast<size_t>(i) * static_cast<size_t>(width);
    for (int32_t j = 0; j < width; ++j) {
      out[j].x = static_cast<int32_t>(static_cast<uint32_t>(j) << 16);
      out[j].y = static_cast<int32_t>(static_cast<uint32_t>(i) << 16);
    }
  }
}

int allocateMaps() {
  const FrameGeometry& g = frameGeometry();
  bool merge = settingOn(MapConstantMerge);
  int count = merge ? 3 : 2;
  bool complete = state.maps[0] && state.maps[1] && (!merge || state.maps[2]);
  if (state.mapWidth == g.width && state.mapHeight == g.pictureHeight && complete) return 0;
  releaseMaps();
  int32_t width = g.width > 0 ? g.width : 0;
  int32_t height = g.pictureHeight > 0 ? g.pictureHeight : 0;
  size_t entries = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (entries == 0) entries = 1;  // an empty picture still gets maps, so they exist
  for (int i = 0; i < count; ++i) {
    state.maps[i] = static_cast<MapEntry*>(calloc(entries, sizeof(MapEntry)));
    if (!state.maps[i]) {
      // No room: no maps this frame; the next frame tries again.
      releaseMaps();
      state.mapWidth = state.mapHeight = -1;
      return 0;
    }
  }
  state.mapWidth = g.width;
  state.mapHeight = g.pictureHeight;
  state.progress = 0;
  // The maps are new: an interrupted row of the old ones must not resume.
  state.resumeColumn = 0;
  state.lastWidth = state.lastHeight = state.lastRow = -1;
  if (settingOn(DisableTitleScreen)) {
    fillZoomMap(state.maps[0], width, height);
    if (merge) memcpy(state.maps[1], state.maps[0], entries * sizeof(MapEntry));
  } else {
    // The warp reads map 0 in the one frame in which the title ends, before
    // the first computed map takes its place: identity keeps the title there
    // to dissolve, where an all-zero map would wipe it to one pixel's value.
    fillIdentityMap(state.maps[0], width, height);
  }
  return 1;
}

void rotateMaps() {
  MapEntry* old = state.maps[0];
  if (settingOn(MapConstantMerge) && state.maps[2]) {
    state.maps[0] = state.maps[1];
    state.maps[1] = state.maps[2];
    state.maps[2] = old;
    return;
  }
  state.maps[0] = state.maps[1];
  state.maps[1] = old;
}

// Replaces the current script by a new pick, releasing one the layer owns.
static void takeNextScript() {
  pickSlotScript(&state.slot, &state.slot.current);
  bindSlotScript(&state.slot, &state.slot.current);
}

void pickMoveScript() {
  showScriptName(&state.slot, state.slot.current.script);
  takeNextScript();
}

// Enters a phase and sets what it needs. Fading starts the cross-fade of
// the fade duration, capped at one and a half fade settings, from map 0
// alone; Computing under merge starts the blend over from map 0 alone.
static void enterPhase(MovemapPhase phase, int32_t now) {
  state.phase = phase;
  switch (phase) {
    case Title:
      state.fading = false;
      break;
    case Computing:
      state.fading = settingOn(MapConstantMerge);
      if (state.fading) state.weight = 255;
      break;
    case Holding:
      break;
    case Fading: {
      state.fading = true;
      int32_t longest = setting(MovemapFade) * 300 / 2;
      if (state.fadeDuration > longest) state.fadeDuration = longest;
      state.fadeEnd = tickAfter(now, state.fadeDuration);
      state.weight = 255;
      break;
    }
  }
}

// Starts computing a map from row 0, with the budget, hold end and fade
// duration of how it starts. A phase that waited on a finished map goes
// back to computing.
static void startMap(MapStart how, int32_t now) {
  bool mayhem = settingOn(TotalMayhem);
  switch (how) {
    case StartPosted:
      state.budget = kBudgetFirst;
      state.holdEnd = now;
      state.fadeDuration = jitteredDuration(setting(MovemapFade), 100);
      break;
    case StartTitle:
      state.budget = kBudgetFirst;
      state.holdEnd = tickAfter(now, kTitleHold);
      state.fadeDuration = 0;
      break;
    case StartFirst:
      state.budget = kBudgetStart;
      state.holdEnd = tickAfter(now, jitteredDuration(setting(MovemapHold), 200));
      state.fadeDuration = jitteredDuration(setting(MovemapFade), 100);
      break;
    case StartNext:
      state.budget = kBudgetNormal;
      state.holdEnd = tickAfter(now, jitteredDuration(setting(MovemapHold), 100));
      state.fadeDuration = jitteredDuration(setting(MovemapFade), 100);
      break;
    case StartMerged: {
      state.budget = mayhem ? kBudgetStart : kBudgetNormal;
      int32_t hold = mayhem ? 1 : jitteredDuration(setting(MovemapHold), 200);
      state.holdEnd = tickAfter(now, hold);
      state.fadeDuration = ticksSince(state.holdEnd, now);
      break;
    }
    case StartMergedAgain:
      state.budget = mayhem ? kBudgetStart : kBudgetNormal;
      break;
  }
  state.progress = 0;
  state.mapSpent = 0;
  if (state.phase == Holding) enterPhase(Computing, now);
}

// The merge schedule: the blend never stops, and map 2 replaces map 1 when
// it is complete and the hold is over, or at once under mayhem.
static void scheduleMerged(int32_t now) {
  bool mayhem = settingOn(TotalMayhem);
  int64_t weight = 255;
  if (state.mapHeight > 0)
    weight = static_cast<int64_t>(state.mapHeight - state.progress) * 256 / state.mapHeight;
  // A fade of no length is complete: its time term adds nothing.
  if (!mayhem && state.fadeDuration > 0) {
    int64_t t = static_cast<int64_t>(ticksSince(state.holdEnd, now)) * 256 / state.fadeDuration;
    if (t > weight) weight = t;
  }
  if (weight <= 0) weight = 1;
  if (weight > 255) weight = 255;
  state.weight = static_cast<int32_t>(weight);
  int rc = computeMapRows(state.budget);
  if (rc == 1 && (tickReached(now, state.holdEnd) || mayhem)) {
    rotateMaps();
    pickMoveScript();
    enterPhase(Computing, now);
    startMap(StartMerged, now);
  } else if (rc == 1 && state.phase == Computing) {
    enterPhase(Holding, now);
  }
  if (rc == -1) {
    takeNextScript();
    startMap(StartMergedAgain, now);
  }
}

// Without merge: compute the next map, hold, then cross-fade with no rows
// computed, and swap the maps when the fade is over.
static void scheduleSingle(int32_t now) {
  if (state.phase == Fading) {
    bool over = true;
    int32_t left = ticksSince(state.fadeEnd, now);
    if (left > 0 && state.fadeDuration > 0) {
      int64_t weight = static_cast<int64_t>(left) * 256 / state.fadeDuration;
      if (weight > 255) weight = 255;
      state.weight = static_cast<int32_t>(weight);
      over = weight <= 0;
    }
    if (!over) return;
    rotateMaps();
    pickMoveScript();
    enterPhase(Computing, now);
    startMap(StartNext, now);
  }
  int rc = computeMapRows(state.budget);
  if (rc == 1 && tickReached(now, state.holdEnd))
    enterPhase(Fading, now);
  else if (rc == 1 && state.phase == Computing)
    enterPhase(Holding, now);
  if (rc == -1) {
    takeNextScript();
    startMap(StartNext, now);
  }
}

// A runaway move script gives way to the default, whose map is computed
// from its first row again.
static void abandonRunawayScript() {
  if (abandonScriptOverBudget(&state.slot) != 1) return;
  state.progress = 0;
  state.mapSpent = 0;
  state.lastRow = -1;
}

void scheduleMovemap() {
  int32_t now = tickNow();
  startEvalBudget();
  if (hasPendingName(Move)) {
    pickMoveScript();
    startMap(StartPosted, now);
  }
  if (allocateMaps() == 1) {
    pickMoveScript();
    bool title = !settingOn(DisableTitleScreen);
    enterPhase(title ? Title : Computing, now);
    startMap(title ? StartTitle : StartFirst, now);
  }
  if (!state.maps[0]) {  // no room for maps: nothing to compute into
    abandonRunawayScript();
    return;
  }
  if (settingOn(MapConstantMerge))
    scheduleMerged(now);
  else
    scheduleSingle(now);
  abandonRunawayScript();
}

const MapEntry* movemap(int index) {
  if (index < 0 || index >= kMaxMaps) return nullptr;
  return state.maps[index];
}

bool movemapFading() { return state.fading; }

int32_t movemapWeight() { return state.weight; }

bool titleOver() { return state.phase != Title; }

const char* movemapShownName() { return state.slot.shownName; }

void resetMovemap() {
  resetSlot(&state.slot);
  releaseMaps();
  state = initialState();
}

}  // namespace gloam
