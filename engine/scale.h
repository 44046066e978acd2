// The host's scaled picture: a frame copied into a target of another size
// with its aspect kept, centred between black bars and smoothed, on the band
// workers. Hosts that show the frame in a window of their own size use it.
#pragma once

#include <cstdint>

namespace gloam {

constexpr int32_t kMaxScaleSide = 16384;  // the largest side a host picture may have

// Where a width x height picture sits in a targetWidth x targetHeight one
// with its aspect kept: the whole width with bars above and below, or the
// whole height with bars left and right.
struct ScalePlace {
  int32_t x, y, width, height;
};
ScalePlace scalePlace(int32_t width, int32_t height, int32_t targetWidth, int32_t targetHeight);

// Scales source (width x height 0x00RRGGBB pixels, rows pitch apart) into
// target at its place, bilinear in 8-bit fixed point, with the rows and
// columns outside the place black; equal sizes are a copy. Rows are
// independent, so the bytes are the same for every thread count. 0, or -1
// for a side outside 1 to kMaxScaleSide, a pitch shorter than its width or
// a null picture.
[[nodiscard]] int scalePicture(const uint32_t* source, int32_t width, int32_t height, int32_t pitch,
                               uint32_t* target, int32_t targetWidth, int32_t targetHeight,
                               int32_t targetPitch);

// Frees the column table (tests).
void resetScale();

}  // namespace gloam
