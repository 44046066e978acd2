// The drawing primitives: points, lines and particle marks into the current
// picture with three blend types, clipped to the picture less its one-pixel
// frame. Once the warp has shown the picture in the host's pixels, each
// drawn pixel's colour goes there too.
#pragma once

#include <cstdint>

namespace gloam {

enum BlendType : int32_t {
  Replace = 0,
  Add = 1,
  Lighten = 2,
};

BlendType blendTypeFromValue(double u);
// An intensity clamped to the picture's levels, 0 to 255.
inline int32_t clampIntensity(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
void drawPoint(int32_t x, int32_t y, int32_t v, int32_t blend);
void drawLine(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t v, int32_t blend);
void drawParticleMark(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t sizeX, int32_t sizeY,
                      int32_t v, int32_t style, int32_t blend);

// Between the two, the primitives queue the pixels they draw and write them
// when the queue fills and at endDrawBatch, in the order drawn: the same
// bytes, with the cache misses of many pixels under way at once. Nothing
// may read the picture or the host's pixels in between.
void beginDrawBatch();
void endDrawBatch();
// Drops a batch left open (tests).
void resetDraw();

}  // namespace gloam
