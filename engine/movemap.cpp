// The movemap layer: the move script in use is turned into a displacement
// map a few rows a frame within a time budget, while the warp keeps reading
// the finished maps; the schedule holds, cross-fades or merges the maps and
// decides when the title screen gives way to the moving picture.
#include "engine/movemap.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/frame.h"
#include "engine/layer_slot.h"
#include "engine/library.h"
#include "engine/music.h"
#include "engine/settings.h"
#include "platform/clock.h"
#include "platform/large_block.h"
#include "platform/worker_pool.h"
#include "script/eval.h"
#include "script/exchange.h"
#include "script/compiler.h"
#include "script/diagnostics.h"
#include "script/program.h"

#include <atomic>

namespace gloam {

constexpr int kMaxMaps = 3;              // in use, target, and the one being computed under merge
constexpr int32_t kTitleHold = 1500;     // the title stays at least this long, ms
constexpr int32_t kBudgetNormal = 5;     // ms of map rows a frame once running
constexpr int32_t kBudgetStart = 15;     // without a title screen, and under mayhem
constexpr int32_t kBudgetFirst = 25;     // a first map, or a posted script
constexpr int kTickStride = 16;          // pixels between two reads of the clock
constexpr int kLanesTickStride = 4 * kLanes;  // the same, for a block in lanes
constexpr int32_t kZoomStep = 64500;     // the zoom map's scale, out of 65536
constexpr int32_t kMayhemMapHold = 1;    // ms: under mayhem a finished map replaces the last at once
// The most time one map may take in all, summed over the frames that
// computed its rows: 4000 frames of the usual 5 ms. A script slower than
// that holds its turn without ever showing a map, so it gives way to the
// default as a runaway does. It is measured on the schedule's clock, like
// the frame budget, so a render on a virtual clock (where a frame's rows
// take no time) never meets it and its bytes do not depend on the machine.
constexpr int64_t kMaxMapMilliseconds = 20000;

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

// A copy of the bound move script's move block with scalars of its own,
// for one band worker: pure scripts' rows are computed on all of them.
struct MoveReplica {
  Script* script;  // owned: scalars only, and the name for reports
  CallNode* block;  // owned: the move block relocated into script's scalars
  MoveBinding binding;  // its lanes owned, when the block runs in lanes
  std::atomic<int32_t> busy;  // taken by a band
};

// The schedule's phases are the slot's. Without merge it runs Computing
// (the next map's rows), Holding (the map complete, waiting for the hold
// end) and Fading (no rows; the blend moves from map 0 to map 1), then
// Computing again; Title stands before the first Fading while the title
// screen is drawn. Under merge the blend never stops: each new map starts
// Computing, then Holding. Until the first frame the phase is Idle.
struct MovemapState {
  LayerSlot slot;  // the script whose map is being computed, the shown name, and the phase:
                   // its end is the hold's end while computing or holding, the fade's while fading
  MoveBinding binding;  // the current script's bindings
  MapEntry* maps[kMaxMaps];
  int32_t mapWidth;
  int32_t mapHeight;
  MapProgress progress;  // of the map being computed
  int32_t pure;  // the bound script's move block may run on several threads at once
  MoveReplica* replicas;  // owned: one a band thread while pure, else null
  int32_t replicaCount;
  int64_t mapSpent;  // ms its rows have taken so far, on the schedule's clock
  int32_t budget;
  int32_t fadeLength;  // ms: the cross-fade that follows the map, drawn with it; under merge
                       // the span the blend's time term is weighed over
  int32_t weight;      // map 0's share of the blend; 255 is map 0 alone
};

static void bindRecord(Script* script, int32_t record);

// Mayhem leaves the holds of this table alone: under mayhem the merge
// schedule replaces each map as soon as it is complete.
static const LayerOps kMoveOps = {bindRecord, MovemapHold, MovemapFade, 0};

// The state at load: no maps, no script, the title screen to come.
static MovemapState initialState() {
  MovemapState s;
  memset(&s, 0, sizeof s);
  s.slot = newSlot(Move, &kMoveOps);
  showScriptName(&s.slot, nullptr);
  s.mapWidth = s.mapHeight = -1;
  s.progress = newMapProgress();
  s.budget = kBudgetNormal;
  s.weight = 255;
  return s;
}

static MovemapState state = initialState();

static void releaseReplicas() {
  for (int32_t i = 0; i < state.replicaCount; i++) {
    releaseMoveLanes(&state.replicas[i].binding);
    releaseCall(state.replicas[i].block);
    releaseScript(state.replicas[i].script);
  }
  delete[] state.replicas;
  state.replicas = nullptr;
  state.replicaCount = 0;
}

// The slot in copy at the place of slot in the bound script.
static double* replicaSlot(double* slot, const Script* from, Script* copy) {
  return slot ? copy->scalars + (slot - from->scalars) : nullptr;
}

// One replica a band thread of the bound pure script; false when memory ran
// out, and the rows stay on the calling thread.
static bool makeReplicas(int32_t count) {
  releaseReplicas();
  const MoveBinding& m = state.binding;
  state.replicas = new (std::nothrow) MoveReplica[count];
  if (!state.replicas) return false;
  for (int32_t i = 0; i < count; i++) {
    MoveReplica& r = state.replicas[i];
    r.script = nullptr;
    r.block = nullptr;
    r.busy.store(0, std::memory_order_relaxed);
  }
  state.replicaCount = count;
  for (int32_t i = 0; i < count; i++) {
    MoveReplica& r = state.replicas[i];
    r.script = newScript();
    if (!r.script) break;
    r.script->name = m.script->name ? strdup(m.script->name) : nullptr;
    r.block = copyCall(m.moveBlock, m.script->scalars, r.script->scalars);
    if (!r.block) break;
    r.binding = m;
    r.binding.script = r.script;
    r.binding.moveBlock = r.block;
    double** own[] = {&r.binding.x,      &r.binding.y,         &r.binding.radius,
                      &r.binding.theta,  &r.binding.srcX,      &r.binding.srcY,
                      &r.binding.srcRadius, &r.binding.srcTheta};
    for (double** slot : own) *slot = replicaSlot(*slot, m.script, r.script);
    r.binding.lanes = nullptr;
    if (m.lanes && !bindMoveLanes(&r.binding)) break;
    if (i + 1 == count) return true;
  }
  releaseReplicas();
  return false;
}

// Whether the bound move block carries nothing from one pixel to the next,
// given what the layer sets before each pixel.
static int movePure(const MoveBinding& m) {
  double* presets[] = {m.x, m.y, m.srcX, m.srcY, m.requireRadius ? m.radius : nullptr,
                       m.requireRadius ? m.srcRadius : nullptr, m.requireTheta ? m.theta : nullptr,
                       m.requireTheta ? m.srcTheta : nullptr};
  return m.script && m.moveBlock ? perPixelPure(m.script, m.moveBlock, presets, 8) : 0;
}

int bindMoveLanes(MoveBinding* m) {
  releaseMoveLanes(m);
  if (!movePure(*m)) return 0;
  m->lanes = buildLanesProgram(m->script, m->moveBlock);
  return m->lanes ? 1 : 0;
}

void releaseMoveLanes(MoveBinding* m) {
  releaseLanesProgram(m->lanes);
  m->lanes = nullptr;
}

// One script at a time: one record.
static void bindRecord(Script* script, int32_t) {
  releaseReplicas();
  releaseMoveLanes(&state.binding);
  bindMoveScript(&state.binding, script);
  state.pure = movePure(state.binding);
  if (state.pure) bindMoveLanes(&state.binding);
}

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

// One pixel of a map row: the script's source point, in 16.16.
static inline void mapPixel(const MoveBinding& m, bool moves, const ScriptScale& scale, double ny,
                            int32_t col, double lastX, double lastY, MapEntry* out) {
  const double hw = scale.centreX, hh = scale.centreY;
  const double sx = scale.halfW, sy = scale.halfH;
  double nx = (col - hw) / sx;
  double px = nx, py = ny;
  if (moves) runMove(m, nx, ny, &px, &py);
  out[col].x = fixedCoordinate(px * sx + hw, lastX);
  out[col].y = fixedCoordinate(py * sy + hh, lastY);
}

// True when the binding's rows are computed in lanes: a lane program, lanes
// not turned off, and no script debugging (whose reports come per pixel).
static inline bool inLanes(const MoveBinding& m) { return m.lanes && lanesEnabled() && !scriptDebugging(); }

// kLanes pixels of a map row from column col, of which the first count are
// written: mapPixel in lanes, the layer's own polar maths included.
static void mapLanes(const MoveBinding& m, const ScriptScale& scale, double ny, int32_t col, int32_t count,
                     double lastX, double lastY, MapEntry* out) {
  LanesProgram* p = m.lanes;
  double* x = lanesOf(p, m.x);
  double* y = lanesOf(p, m.y);
  double* srcX = lanesOf(p, m.srcX);
  double* srcY = lanesOf(p, m.srcY);
  lanesRamp(col, scale.centreX, scale.halfW, x);
  for (int i = 0; i < kLanes; i++) y[i] = ny;
  memcpy(srcX, x, sizeof(double) * kLanes);
  memcpy(srcY, y, sizeof(double) * kLanes);
  if (m.requireRadius) {
    double* radius = lanesOf(p, m.radius);
    lanesRadius(x, y, radius);
    memcpy(lanesOf(p, m.srcRadius), radius, sizeof(double) * kLanes);
  }
  if (m.requireTheta) {
    double* theta = lanesOf(p, m.theta);
    lanesAtan2(y, x, theta);
    memcpy(lanesOf(p, m.srcTheta), theta, sizeof(double) * kLanes);
  }
  runLanesProgram(p);
  double cartX[kLanes], cartY[kLanes];
  const double* px = srcX;
  const double* py = srcY;
  if (m.usePolar) {
    lanesCart(lanesOf(p, m.srcRadius), lanesOf(p, m.srcTheta), cartX, cartY);
    px = cartX;
    py = cartY;
  }
  int32_t fx[kLanes], fy[kLanes];
  lanesFixed(px, scale.halfW, scale.centreX, lastX, fx);
  lanesFixed(py, scale.halfH, scale.centreY, lastY, fy);
  for (int i = 0; i < count; i++) out[col + i] = MapEntry{fx[i], fy[i]};
}

// The clock is read at the first pixel of a call, then before every
// kTickStride-th pixel and before the row's last pixel, not before every
// pixel: a read costs more than a whole move script. The budget, the resume
// column and the results keep their meaning: a row overruns its budget by at
// most kTickStride pixels, and the budget is reduced by the time measured
// before the last pixel, as a read before every pixel would give.
int computeMapRow(const MoveBinding* binding, MapProgress* progress, MapEntry* map, int32_t width,
                  int32_t height, int32_t row, int32_t* budget) {
  if (!map || width <= 0 || height <= 0 || row < 0 || row >= height) return 0;
  // A copy, so the evaluator's stores cannot make the loop reload it.
  MoveBinding m = binding && binding->script ? *binding : MoveBinding{};
  bool moves = m.moveBlock != nullptr;
  const ScriptScale scale = scriptScale(width, height, m.useAspect);
  double ny = (row - scale.centreY) / scale.halfH;
  MapProgress& p = *progress;
  if (width != p.lastWidth || height != p.lastHeight || row != p.lastRow) {
    p.resumeColumn = 0;
    p.lastWidth = width;
    p.lastHeight = height;
    p.lastRow = row;
  }
  double lastX = width - 1.0;
  double lastY = height - 1.0;
  MapEntry* out = map + static_cast<size_t>(row) * static_cast<size_t>(width);
  int32_t start = tickNow();
  int32_t elapsed = 0;  // the start read stands for the first pixel's read
  int32_t first = p.resumeColumn;
  int32_t lastColumn = width - 1;
  if (inLanes(m)) {
    // kLanesTickStride pixels between two reads of the clock.
    loadLanes(m.lanes);
    for (int32_t col = first; col < width; col += kLanes) {
      if (col != first && (col - first) % kLanesTickStride == 0) elapsed = ticksSince(tickNow(), start);
      if (elapsed > *budget) {
        p.resumeColumn = col;
        *budget -= elapsed;
        return -1;
      }
      mapLanes(m, scale, ny, col, width - col < kLanes ? width - col : kLanes, lastX, lastY, out);
    }
    p.resumeColumn = 0;
    *budget -= elapsed;
    return 0;
  }
  for (int32_t col = first; col < width; ++col) {
    if ((col - first) % kTickStride == 0 || col == lastColumn) {
      if (col != first) elapsed = ticksSince(tickNow(), start);
      if (elapsed > *budget) {
        p.resumeColumn = col;
        *budget -= elapsed;
        return -1;
      }
    }
    mapPixel(m, moves, scale, ny, col, lastX, lastY, out);
  }
  p.resumeColumn = 0;
  *budget -= elapsed;
  return 0;
}

// A whole row without the clock, as computeMapRow computes it: for a band
// worker, whose rows the calling thread times in rounds.
static void computeWholeRow(const MoveBinding& m, MapEntry* map, int32_t width, int32_t height,
                            int32_t row) {
  const ScriptScale scale = scriptScale(width, height, m.useAspect);
  double ny = (row - scale.centreY) / scale.halfH;
  double lastX = width - 1.0;
  double lastY = height - 1.0;
  MapEntry* out = map + static_cast<size_t>(row) * static_cast<size_t>(width);
  if (inLanes(m)) {
    loadLanes(m.lanes);
    for (int32_t col = 0; col < width; col += kLanes)
      mapLanes(m, scale, ny, col, width - col < kLanes ? width - col : kLanes, lastX, lastY, out);
    return;
  }
  for (int32_t col = 0; col < width; ++col) mapPixel(m, true, scale, ny, col, lastX, lastY, out);
}

// The map that rows are computed into: map 2 under merge, else map 1.
static MapEntry* computedMap() { return state.maps[settingOn(MapConstantMerge) ? 2 : 1]; }

// Rows a band thread computes in one round of a pure script's map: the
// calling thread reads the clock between rounds, so a frame overruns its
// budget by at most one round.
constexpr int32_t kRowsPerThreadRound = 2;

// One round: rows first to first + n - 1 of the map.
struct MapRound {
  MapEntry* map;
  int32_t width;
  int32_t height;
  int32_t first;
};

// A band of a round, on a replica no other band holds: no more bands run at
// once than there are threads, and there is a replica a thread. A pure block
// is bounded in size and has no loop, so this thread's evaluation counts no
// steps towards the budget, which only the calling thread looks at.
static void replicaBand(void* context, int32_t first, int32_t end) {
  const MapRound& round = *static_cast<const MapRound*>(context);
  MoveReplica* mine = nullptr;
  for (int32_t i = 0; i < state.replicaCount && !mine; i++) {
    int32_t idle = 0;
    if (state.replicas[i].busy.compare_exchange_strong(idle, 1, std::memory_order_acquire))
      mine = &state.replicas[i];
  }
  if (!mine) return;  // cannot happen; the rows would stay unset rather than race
  int64_t steps = stepsUntilBudgetCheck();
  stepsUntilBudgetCheck() = INT64_MAX / 2;
  for (int32_t row = first; row < end; row++)
    computeWholeRow(mine->binding, round.map, round.width, round.height, round.first + row);
  stepsUntilBudgetCheck() = steps;
  mine->busy.store(0, std::memory_order_release);
}

// True when the map's rows run on every band thread: a pure script, more
// than one thread, and no script debugging (its run-time reports come one at
// a time from one thread).
static bool rowsOnEveryThread() {
  int32_t threads = bandThreads();
  if (!state.pure || threads < 2 || scriptDebugging()) return false;
  return state.replicaCount == threads || makeReplicas(threads);
}

// The frame's rows of a pure script's map on every band thread, in rounds,
// within *budget. A pure script's entries do not depend on which thread or
// in which order they are computed, so the map is the one-thread map.
static int computeRowsInRounds(int32_t* budget) {
  MapEntry* map = computedMap();
  MapProgress& p = state.progress;
  const MoveBinding& m = state.binding;
  // Whole rows only: an interrupted row is computed again from its start.
  p.resumeColumn = 0;
  p.lastRow = -1;
  for (int32_t i = 0; i < state.replicaCount; i++)
    memcpy(state.replicas[i].script->scalars, m.script->scalars, sizeof m.script->scalars);
  int32_t rowsPerRound = state.replicaCount * kRowsPerThreadRound;
  int32_t start = tickNow();
  int32_t elapsed = 0;
  bool ran = false;
  while (p.rows < state.mapHeight && !evalBudgetSpent()) {
    startEvalBudget();
    MapRound round = {map, state.mapWidth, state.mapHeight, p.rows};
    int32_t n = state.mapHeight - p.rows;
    if (n > rowsPerRound) n = rowsPerRound;
    runInBands(replicaBand, &round, n);
    p.rows += n;
    ran = true;
    elapsed = ticksSince(tickNow(), start);
    if (elapsed >= *budget) break;
  }
  // The script's own scalars as the last pixel leaves them on one thread.
  if (ran) {
    const ScriptScale scale = scriptScale(state.mapWidth, state.mapHeight, m.useAspect);
    double px, py;
    runMove(m, (state.mapWidth - 1 - scale.centreX) / scale.halfW, (p.rows - 1 - scale.centreY) / scale.halfH,
            &px, &py);
  }
  *budget -= elapsed;
  return p.rows >= state.mapHeight && !evalBudgetSpent() ? 1 : 0;
}

// The frame's rows of the map being computed, within *budget.
static int computeRowsWithin(int32_t* budget) {
  if (state.progress.rows < state.mapHeight && rowsOnEveryThread()) return computeRowsInRounds(budget);
  // The maps' own size, which is the frame's once allocateMaps has run.
  MapEntry* map = computedMap();
  while (state.progress.rows < state.mapHeight) {
    // Each row has an evaluation budget of its own, so a heavy honest script
    // is never cut however many rows a frame computes; a runaway one ends
    // the frame's rows at its first. A budget spent already (by an init
    // block) is left for the schedule to see.
    if (evalBudgetSpent()) return 0;
    startEvalBudget();
    int rc = computeMapRow(&state.binding, &state.progress, map, state.mapWidth, state.mapHeight,
                           state.progress.rows, budget);
    if (evalBudgetSpent()) return 0;
    if (rc == 0) state.progress.rows++;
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
    releaseLargeBlock(state.maps[i]);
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
    state.maps[i] = static_cast<MapEntry*>(allocateLargeBlock(entries * sizeof(MapEntry)));
    if (!state.maps[i]) {
      // No room: no maps this frame; the next frame tries again.
      releaseMaps();
      state.mapWidth = state.mapHeight = -1;
      return 0;
    }
  }
  state.mapWidth = g.width;
  state.mapHeight = g.pictureHeight;
  // The maps are new: an interrupted row of the old ones must not resume.
  state.progress = newMapProgress();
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

// Enters a phase through the slot, for length ms, with what the movemap
// needs besides: Computing under merge starts the blend over from map 0
// alone; Fading runs over the fade drawn with its map, capped at one and a
// half fade settings, from map 0 alone, and its length is that fade's.
static void enterMapPhase(SlotPhase phase, int32_t now, int32_t length) {
  if (phase == Computing && settingOn(MapConstantMerge)) state.weight = 255;
  if (phase == Fading) {
    int32_t longest = setting(state.slot.ops->fade) * 300 / 2;
    if (state.fadeLength > longest) state.fadeLength = longest;
    length = state.fadeLength;
    state.weight = 255;
  }
  enterSlotPhase(&state.slot, phase, now, length);
}

// The ms from now to the end of the phase: the length that keeps its end.
static int32_t phaseLeft(int32_t now) { return ticksSince(state.slot.phase.end, now); }

// Starts computing a map from row 0 with the budget and the fade of how it
// starts, drawing the hold before the fade: the hold's length in ms, from
// now, for the phase the caller enters.
static int32_t startMap(MapStart how, int32_t now) {
  bool mayhem = settingOn(TotalMayhem);
  int32_t hold = 0;
  switch (how) {
    case StartPosted:
      state.budget = kBudgetFirst;
      state.fadeLength = fadeLength(&state.slot);
      break;
    case StartTitle:
      state.budget = kBudgetFirst;
      hold = kTitleHold;
      state.fadeLength = 0;
      break;
    case StartFirst:
      state.budget = kBudgetStart;
      hold = shortHoldLength(&state.slot);
      state.fadeLength = fadeLength(&state.slot);
      break;
    case StartNext:
      state.budget = kBudgetNormal;
      hold = holdLength(&state.slot);
      state.fadeLength = fadeLength(&state.slot);
      break;
    case StartMerged:
      state.budget = mayhem ? kBudgetStart : kBudgetNormal;
      hold = mayhem ? kMayhemMapHold : shortHoldLength(&state.slot);
      state.fadeLength = hold;
      break;
    case StartMergedAgain:
      state.budget = mayhem ? kBudgetStart : kBudgetNormal;
      hold = phaseLeft(now);
      break;
  }
  state.progress.rows = 0;
  state.mapSpent = 0;
  return hold;
}

// A map started in the middle of a phase: a cross-fade runs on to its end,
// a phase that waited on a finished map goes back to computing, and any
// other phase stays with the new hold's end.
static void restartMapPhase(int32_t now, int32_t hold) {
  SlotPhase phase = state.slot.phase.state;
  if (phase == Fading) return;
  if (phase == Holding)
    enterMapPhase(Computing, now, hold);
  else
    enterSlotPhase(&state.slot, phase, now, hold);
}

// The merge schedule: the blend never stops, and map 2 replaces map 1 when
// it is complete and the hold is over, or at once under mayhem.
static void scheduleMerged(int32_t now) {
  bool mayhem = settingOn(TotalMayhem);
  int64_t weight = 255;
  if (state.mapHeight > 0)
    weight = static_cast<int64_t>(state.mapHeight - state.progress.rows) * 256 / state.mapHeight;
  // The time term: what is left of the hold, over the fade drawn for it.
  if (!mayhem) {
    int32_t t = spanWeight(TimeLeft, phaseLeft(now), state.fadeLength);
    if (t > weight) weight = t;
  }
  if (weight <= 0) weight = 1;
  if (weight > 255) weight = 255;
  state.weight = static_cast<int32_t>(weight);
  int rc = computeMapRows(state.budget);
  SlotPhase phase = state.slot.phase.state;
  if (rc == 1 && ((slotPhaseOver(&state.slot, now) && holdMayEnd(state.slot.phase.end, now)) ||
                  (mayhem && !slotHeldByLock(&state.slot)))) {
    state.slot.postWaiting = false;
    rotateMaps();
    pickMoveScript();
    enterMapPhase(Computing, now, startMap(StartMerged, now));
  } else if (rc == 1 && phase == Computing) {
    enterMapPhase(Holding, now, phaseLeft(now));
  }
  if (rc == -1) {
    takeNextScript();
    restartMapPhase(now, startMap(StartMergedAgain, now));
  }
}

// Without merge: compute the next map, hold, then cross-fade with no rows
// computed, and swap the maps when the fade is over.
static void scheduleSingle(int32_t now) {
  if (state.slot.phase.state == Fading) {
    int32_t left = phaseLeft(now);
    int32_t weight = spanWeight(TimeLeft, left, state.fadeLength);
    if (left > 0 && state.fadeLength > 0) state.weight = weight > 255 ? 255 : weight;
    if (weight > 0) return;
    rotateMaps();
    pickMoveScript();
    enterMapPhase(Computing, now, startMap(StartNext, now));
  }
  int rc = computeMapRows(state.budget);
  if (rc == 1 && slotPhaseOver(&state.slot, now) && holdMayEnd(state.slot.phase.end, now)) {
    state.slot.postWaiting = false;
    enterMapPhase(Fading, now, 0);
  } else if (rc == 1 && state.slot.phase.state == Computing) {
    enterMapPhase(Holding, now, phaseLeft(now));
  }
  if (rc == -1) {
    takeNextScript();
    restartMapPhase(now, startMap(StartNext, now));
  }
}

// A runaway move script gives way to the default, whose map is computed
// from its first row again.
static void abandonRunawayScript() {
  if (abandonScriptOverBudget(&state.slot) != 1) return;
  state.progress.rows = 0;
  state.progress.lastRow = -1;
  state.mapSpent = 0;
}

void scheduleMovemap() {
  int32_t now = tickNow();
  startEvalBudget();
  if (hasPendingName(Move)) {
    // The hold ends now: the posted script's map replaces the one in use
    // as soon as it is complete, even when the layer is locked.
    if (state.slot.phase.state == Fading) {
      // A cross-fade under way ends at once, as the other layers' do for a
      // post: the map fading in is the one in use, and its script is named.
      rotateMaps();
      pickMoveScript();
      enterMapPhase(Computing, now, startMap(StartPosted, now));
    } else {
      // The posted script replaces the one computing, whose map never
      // showed: the name stays that of the map in use.
      takeNextScript();
      restartMapPhase(now, startMap(StartPosted, now));
    }
    state.slot.postWaiting = true;
  }
  if (allocateMaps() == 1) {
    pickMoveScript();
    bool title = !settingOn(DisableTitleScreen);
    enterMapPhase(title ? Title : Computing, now, startMap(title ? StartTitle : StartFirst, now));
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

bool movemapFading() {
  SlotPhase phase = state.slot.phase.state;
  if (phase == Fading) return true;
  return settingOn(MapConstantMerge) && (phase == Computing || phase == Holding);
}

int32_t movemapWeight() { return state.weight; }

bool titleOver() { return state.slot.phase.state != Title; }

const char* movemapShownName() { return state.slot.shownName; }

bool movemapOnEveryThread() { return rowsOnEveryThread(); }

bool movemapInLanes() { return inLanes(state.binding); }

void resetMovemap() {
  releaseReplicas();
  releaseMoveLanes(&state.binding);
  resetSlot(&state.slot);
  releaseMaps();
  state = initialState();
}

}  // namespace gloam
