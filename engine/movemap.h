// The movemap layer: move scripts become displacement maps, computed a few
// rows a frame within a time budget, held, cross-faded, merged; the schedule
// also ends the title screen.
#pragma once

#include <cstdint>

#include "script/lanes.h"
#include "script/script.h"

namespace gloam {

struct MapEntry {
  int32_t x;  // 16.16 source column, 0 to (width - 1) << 16
  int32_t y;  // 16.16 source row, 0 to (picture height - 1) << 16
};

// What the move layer binds in a move script.
struct MoveBinding {
  Script* script;  // the script bound, or null
  double* x;
  double* y;
  double* radius;
  double* theta;
  double* srcX;
  double* srcY;
  double* srcRadius;
  double* srcTheta;
  int32_t requireRadius;
  int32_t requireTheta;
  int32_t usePolar;
  int32_t useAspect;
  CallNode* moveBlock;
  LanesProgram* lanes;  // the pure move block in lanes (bindMoveLanes), or null for one pixel at a time
};

// How far the computation of a map has come: its finished rows, and where a
// row that ran out of budget goes on. The next call for the same size and
// row resumes at that column; a call for another starts its row afresh.
struct MapProgress {
  int32_t rows;          // finished rows of the map
  int32_t resumeColumn;  // the column an interrupted row goes on at
  int32_t lastWidth;     // the size and row of the last row computation, -1 for none
  int32_t lastHeight;
  int32_t lastRow;
};

// A map not begun, with no row to resume.
inline MapProgress newMapProgress() { return MapProgress{0, 0, -1, -1, -1}; }

// Runs the script's "init" and binds it into m.
void bindMoveScript(MoveBinding* m, Script* script);
// Gives a binding whose move block is pure a lane program, so that its map
// rows are computed kLanes pixels at a time: 1 when it has one, 0 when the
// block keeps the scalar path. releaseMoveLanes frees it.
int bindMoveLanes(MoveBinding* m);
void releaseMoveLanes(MoveBinding* m);
// The source point of (x, y) in normalised coordinates.
void mapPoint(const MoveBinding* m, double x, double y, double* outX, double* outY);
// Computes row of a width x height map, resuming where progress says an
// interrupted row stopped, and reduces *budget by the ms it took: 0 when the
// row is finished, -1 when the budget ran out part-way (progress then keeps
// the column to go on at).
int computeMapRow(const MoveBinding* m, MapProgress* progress, MapEntry* map, int32_t width,
                  int32_t height, int32_t row, int32_t* budget);
// 1 when the map being computed is complete, 0 when the budget is used up,
// -1 without a current script.
int computeMapRows(int32_t budget);
// 1 when the maps were (re)allocated, 0 when nothing changed.
int allocateMaps();
void rotateMaps();
void pickMoveScript();
// The movemap schedule of a frame.
void scheduleMovemap();

// What the warp reads.
const MapEntry* movemap(int index);  // 0: in use, 1: blend target
bool movemapFading();
int32_t movemapWeight();
// False while the title screen is drawn in place of the warp.
bool titleOver();
const char* movemapShownName();
// True when the rows of the bound script's map run on every band thread (a
// pure script and more than one thread), false when they stay on the
// calling thread.
bool movemapOnEveryThread();
// True when the bound script's map rows are computed kLanes pixels at a
// time (a pure block with a lane program), false one pixel at a time.
bool movemapInLanes();
void resetMovemap();

}  // namespace gloam
