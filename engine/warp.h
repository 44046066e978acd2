// The movemap application: every pixel of the new picture is read from the
// previous one at its map position by bilinear interpolation and sinks a
// little through the decay table.
#pragma once

#include <cstdint>

#include "engine/movemap.h"

namespace gloam {

// Draws the decay table afresh: one draw of the generator per level.
void buildDecayTable();
// Draws the decay table unless it is drawn already. The frame pipeline calls
// it each frame right after allocatePictures, so that its draws fall in the
// first frame whether the title screen or the warp follows.
void prepareDecayTable();
const uint8_t* decayTable();
// Warps the current picture into the spare one through the maps in use and
// the decay table, which prepareDecayTable has drawn. When the frame has
// host pixels that can take the picture, the same pass writes them through
// the palette, as presentPicture would (see warpAndPresent), and marks the
// frame presented; the frame then swaps the pictures before it draws.
void applyMovemap();

// One coordinate of the cross-fade between two maps, weight being map 0's
// share out of 256. Exact for every 32-bit coordinate: the same as the
// 32-bit rule for pictures up to 4096 pixels wide and high, and without its
// overflow beyond.
uint32_t blendMapCoordinate(uint32_t c0, uint32_t c1, int32_t weight);

// Warps src into dst (width x height pixels, rows addressed through rows)
// through m0, or through the blend of m0 and m1 when fading with a weight
// strictly between 0 and 255. m1 is read only then. Uses the vector code
// when the processor has it, and runs in bands of rows on the band workers;
// the bytes are those of applyMovemapScalar.
void warpPicture(const uint8_t* src, uint8_t* dst, const MapEntry* m0, const MapEntry* m1,
                 bool fading, int32_t weight, int32_t width, int32_t height, const int32_t* rows);
// The host's pixels a warp writes besides the picture: rows host rows,
// pitch pixels apart (at least the picture's width), the picture's row 0 at
// host row topBar, the rows above and below it black, and each picture
// pixel's colour palette[level].
struct HostPixels {
  uint32_t* pixels;
  int32_t pitch;
  int32_t rows;
  int32_t topBar;
  const uint32_t* palette;
};

// warpPicture, and in the same pass per band the output of the new picture
// into host: width pixels of every host row, the bars black, the picture's
// rows through the palette. Does nothing when host cannot hold the picture
// (no pixels, a pitch below the width, fewer rows than the picture's).
void warpAndPresent(const uint8_t* src, uint8_t* dst, const MapEntry* m0, const MapEntry* m1,
                    bool fading, int32_t weight, int32_t width, int32_t height,
                    const int32_t* rows, const HostPixels& host);
// The same warp one pixel at a time: the reference the vector code matches.
void applyMovemapScalar(const uint8_t* src, uint8_t* dst, const MapEntry* m0, const MapEntry* m1,
                        bool fading, int32_t weight, int32_t width, int32_t height,
                        const int32_t* rows);

// True when warpPicture runs vector code on this processor.
bool warpVectorized();
// The vector code the warp runs: 0 none, 1 AVX2, 2 AVX-512 with byte
// permutes; never above the limit limitWarpVectorLevel set. Every level
// gives the same bytes.
int warpVectorLevel();
// Keeps the warp at or below level highest until resetWarp (tests, so each
// level's code runs on a processor that has a higher one).
void limitWarpVectorLevel(int highest);
// Clears the decay table and the choice of code path (tests).
void resetWarp();

}  // namespace gloam
