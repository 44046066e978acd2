// The waveform layer: waveform scripts draw the sound as paths, held and
// cross-faded through recorded paths.
#pragma once

#include <cstdint>

#include "script/script.h"

namespace gloam {

void bindWaveformScript(Script* script);
// mode 0 draws; 1 or 2 records into that record set.
void drawWaveformScript(Script* script, int32_t width, int32_t height, int mode);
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
