// The host's scaled picture: each target column and row knows its two
// source columns or rows and the weight between them (8-bit fixed point,
// worked out once a size), and the bands blend four pixels a target pixel,
// red with blue and green on their own, in integer maths.
#include "engine/scale.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/worker_pool.h"

namespace gloam {

// One target column or row: the first of its two source ones and the
// second's share out of 256.
struct ScaleStep {
  int32_t first;
  int32_t share;
};

static struct {
  ScaleStep* columns;  // kMaxScaleSide + kMaxScaleSide entries: columns then rows
  int32_t from[2];     // the sizes the steps were worked out for: source, target
  int32_t to[2];
} scale = {nullptr, {0, 0}, {0, 0}};

ScalePlace scalePlace(int32_t width, int32_t height, int32_t targetWidth, int32_t targetHeight) {
  ScalePlace place = {0, 0, targetWidth, targetHeight};
  int64_t w = width, h = height;
  if (int64_t{targetWidth} * h > int64_t{targetHeight} * w) {
    place.width = static_cast<int32_t>(targetHeight * w / h);  // bars left and right
    if (place.width < 1) place.width = 1;
    place.x = (targetWidth - place.width) / 2;
  } else {
    place.height = static_cast<int32_t>(targetWidth * h / w);  // bars above and below
    if (place.height < 1) place.height = 1;
    place.y = (targetHeight - place.height) / 2;
  }
  return place;
}

// The steps of n target pixels over a source of size pixels: pixel centres
// mapped onto each other, clamped at both ends, in 16.16 fixed point.
static void makeSteps(ScaleStep* steps, int32_t size, int32_t n) {
  int64_t step = (int64_t{size} << 16) / n;
  int64_t at = step / 2 - 32768;
  for (int32_t i = 0; i < n; i++, at += step) {
    int64_t c = at < 0 ? 0 : at;
    int32_t first = static_cast<int32_t>(c >> 16);
    int32_t share = static_cast<int32_t>((c & 0xFFFF) >> 8);
    if (first >= size - 1) {
      first = size - 1;
      share = 0;
    }
    steps[i] = {first, share};
  }
}

// a and b mixed, b's share out of 256, the channels kept apart.
static inline uint32_t mix(uint32_t a, uint32_t b, uint32_t share) {
  uint32_t keep = 256 - share;
  uint32_t rb = (((a & 0xFF00FF) * keep + (b & 0xFF00FF) * share) >> 8) & 0xFF00FF;
  uint32_t g = (((a & 0x00FF00) * keep + (b & 0x00FF00) * share) >> 8) & 0x00FF00;
  return rb | g;
}

struct ScalePass {
  const uint32_t* source;
  int32_t width, height, pitch;
  uint32_t* target;
  int32_t targetWidth, targetPitch;
  ScalePlace place;
  const ScaleStep* columns;
  const ScaleStep* rows;
  bool copy;  // same size: rows copied as they are
};

// Target rows first to end - 1.
static void scaleBand(void* context, int32_t first, int32_t end) {
  const ScalePass& p = *static_cast<const ScalePass*>(context);
  const ScalePlace& place = p.place;
  size_t left = static_cast<size_t>(place.x);
  size_t right = static_cast<size_t>(p.targetWidth - place.x - place.width);
  for (int32_t y = first; y < end; y++) {
    uint32_t* out = p.target + static_cast<ptrdiff_t>(y) * p.targetPitch;
    int32_t inside = y - place.y;
    if (inside < 0 || inside >= place.height) {
      memset(out, 0, sizeof(uint32_t) * static_cast<size_t>(p.targetWidth));
      continue;
    }
    memset(out, 0, sizeof(uint32_t) * left);
    memset(out + left + place.width, 0, sizeof(uint32_t) * right);
    out += left;
    if (p.copy) {
      memcpy(out, p.source + static_cast<ptrdiff_t>(inside) * p.pitch,
             sizeof(uint32_t) * static_cast<size_t>(place.width));
      continue;
    }
    const ScaleStep row = p.rows[inside];
    const uint32_t* top = p.source + static_cast<ptrdiff_t>(row.first) * p.pitch;
    const uint32_t* bottom = row.share ? top + p.pitch : top;
    uint32_t share = static_cast<uint32_t>(row.share);
    for (int32_t x = 0; x < place.width; x++) {
      ScaleStep c = p.columns[x];
      int32_t next = c.first + (c.share ? 1 : 0);
      uint32_t upper = mix(top[c.first], top[next], static_cast<uint32_t>(c.share));
      uint32_t lower = mix(bottom[c.first], bottom[next], static_cast<uint32_t>(c.share));
      out[x] = mix(upper, lower, share);
    }
  }
}

int scalePicture(const uint32_t* source, int32_t width, int32_t height, int32_t pitch,
                 uint32_t* target, int32_t targetWidth, int32_t targetHeight, int32_t targetPitch) {
  auto side = [](int32_t n) { return n >= 1 && n <= kMaxScaleSide; };
  if (!source || !target || !side(width) || !side(height) || !side(targetWidth) ||
      !side(targetHeight) || pitch < width || targetPitch < targetWidth)
    return -1;
  ScalePlace place = scalePlace(width, height, targetWidth, targetHeight);
  bool copy = place.width == width && place.height == height;
  if (!copy) {
    if (!scale.columns) {
      scale.columns = static_cast<ScaleStep*>(malloc(sizeof(ScaleStep) * 2 * kMaxScaleSide));
      if (!scale.columns) return -1;
      scale.from[0] = scale.from[1] = scale.to[0] = scale.to[1] = 0;
    }
    // Worked out again only when a size changes: a window's size stays for many frames.
    if (scale.from[0] != width || scale.to[0] != place.width) {
      makeSteps(scale.columns, width, place.width);
      scale.from[0] = width;
      scale.to[0] = place.width;
    }
    if (scale.from[1] != height || scale.to[1] != place.height) {
      makeSteps(scale.columns + kMaxScaleSide, height, place.height);
      scale.from[1] = height;
      scale.to[1] = place.height;
    }
  }
  ScalePass pass = {source, width, height, pitch, target, targetWidth, targetPitch, place,
                    scale.columns, scale.columns ? scale.columns + kMaxScaleSide : nullptr, copy};
  runInBands(scaleBand, &pass, targetHeight);
  return 0;
}

void resetScale() {
  free(scale.columns);
  scale = {nullptr, {0, 0}, {0, 0}};
}

}  // namespace gloam
