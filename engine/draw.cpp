// The drawing primitives the waveform and particle layers draw with: points,
// 16.16 stepped lines and particle marks, combined into the current picture
// by a blend type and clipped to the picture less its one-pixel frame.
#include "engine/draw.h"

#include "engine/frame.h"

namespace gloam {

constexpr int64_t kOne = 65536;  // 1.0 in 16.16 fixed point
constexpr int32_t kQueuedPixels = 2048;  // drawn pixels a batch holds before it writes them

// Where the primitives draw this call: the picture and its clip rectangle.
struct Target {
  uint8_t* pixels;
  const int32_t* rows;
  int32_t left, top, right, bottom;  // inclusive clip rectangle
  uint32_t* host;  // the host pixel of row 0, column 0 when the warp has shown the picture
  int32_t pitch;
  const uint32_t* colours;
};

// The current picture and its clip rectangle: 0, or -1 when there is nothing
// that can be drawn (no picture, or a picture too small to have an inside).
static int currentTarget(Target* t) {
  const FrameGeometry& g = frameGeometry();
  t->pixels = currentPicture().pixels;
  t->rows = rowOffsetTable();
  t->left = 1;
  t->top = 1;
  t->right = g.width - 2;
  t->bottom = g.pictureHeight - 2;
  t->host = presentedPictureOrigin();
  t->pitch = g.pitch;
  t->colours = palette();
  if (!t->pixels || !t->rows || t->right < t->left || t->bottom < t->top) return -1;
  return 0;
}

// A drawn pixel not yet written: its picture byte, its host pixel (null
// while the picture is not shown), the level and the blend.
struct QueuedPixel {
  uint8_t* pixel;
  uint32_t* hostPixel;
  int32_t v;
  int32_t blend;
};

// The batch of drawn pixels. The warp leaves the picture and the host's
// lines mostly out of the caches, so a pixel written at once stalls on two
// misses; queued, its lines are fetched at once and arrive while the
// scripts work out the next primitives, and the writes land later in the
// order they were drawn.
struct DrawState {
  QueuedPixel queue[kQueuedPixels];
  int32_t queued;
  const uint32_t* colours;  // the palette the queued host pixels take
  bool batching;            // between beginDrawBatch and endDrawBatch
};

static DrawState draw = {};

static inline int32_t clampValue(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

static inline void blendPixel(uint8_t* p, int32_t v, int32_t blend) {
  if (blend == Add) {
    int32_t s = *p + v;
    *p = static_cast<uint8_t>(s > 255 ? 255 : s);
  } else if (blend == Lighten) {
    if (*p < v) *p = static_cast<uint8_t>(v);
  } else {
    *p = static_cast<uint8_t>(v);
  }
}

// Writes the queued pixels in the order they were drawn.
static void writeQueuedPixels() {
  for (int32_t i = 0; i < draw.queued; i++) {
    const QueuedPixel& q = draw.queue[i];
    blendPixel(q.pixel, q.v, q.blend);
    if (q.hostPixel) *q.hostPixel = draw.colours[*q.pixel];
  }
  draw.queued = 0;
}

void beginDrawBatch() { draw.batching = true; }

void endDrawBatch() {
  writeQueuedPixels();
  draw.batching = false;
}

void resetDraw() { draw = DrawState{}; }

// Blends v into the pixel at (x, y) and keeps the host's pixel, when the
// picture is shown already, in step with it; in a batch, queues it.
static inline void blendAt(const Target& t, int64_t x, int64_t y, int32_t v, int32_t blend) {
  uint8_t* p = t.pixels + t.rows[y] + x;
  uint32_t* host = t.host ? t.host + y * t.pitch + x : nullptr;
  if (!draw.batching) {
    blendPixel(p, v, blend);
    if (host) *host = t.colours[*p];
    return;
  }
  __builtin_prefetch(p, 1);
  if (host) __builtin_prefetch(host, 1);
  if (draw.queued == kQueuedPixels) writeQueuedPixels();
  draw.colours = t.colours;
  draw.queue[draw.queued++] = {p, host, v, blend};
}

BlendType blendTypeFromValue(double u) {
  if (u >= 1.5) return Lighten;
  if (u >= 0.5) return Add;
  return Replace;
}

void drawPoint(int32_t x, int32_t y, int32_t v, int32_t blend) {
  Target t;
  if (currentTarget(&t) != 0) return;
  if (x < t.left || x > t.right || y < t.top || y > t.bottom) return;
  blendAt(t, x, y, clampValue(v), blend);
}

// Floor of a / b for b > 0.
static inline int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

static inline int64_t ceilDiv(int64_t a, int64_t b) { return -floorDiv(-a, b); }

// Narrows [*kMin, *kMax] to the steps k whose coordinate floor((start + k *
// step) / 65536) lies in lo to hi inclusive.
static void narrowSteps(int64_t start, int64_t step, int64_t lo, int64_t hi, int64_t* kMin,
                        int64_t* kMax) {
  int64_t low = lo * kOne;         // first position inside
  int64_t high = (hi + 1) * kOne;  // first position past the inside
  int64_t first, last;
  if (step == 0) {
    if (start >= low && start < high) return;
    first = 1;
    last = 0;
  } else if (step > 0) {
    first = ceilDiv(low - start, step);
    last = ceilDiv(high - start, step) - 1;
  } else {
    first = floorDiv(start - high, -step) + 1;
    last = floorDiv(start - low, -step);
  }
  if (first > *kMin) *kMin = first;
  if (last < *kMax) *kMax = last;
}

// Steps from (x0, y0) toward (x1, y1), n pixels, the end point left out. Only
// the steps whose pixel lies inside the clip rectangle are walked, so a line
// of any length costs at most about one picture diagonal.
void drawLine(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t v, int32_t blend) {
  int64_t dx = static_cast<int64_t>(x1) - x0;
  int64_t dy = static_cast<int64_t>(y1) - y0;
  int64_t n = (dx < 0 ? -dx : dx) > (dy < 0 ? -dy : dy) ? (dx < 0 ? -dx : dx) : (dy < 0 ? -dy : dy);
  if (n == 0) return;
  Target t;
  if (currentTarget(&t) != 0) return;
  int64_t stepX = dx * kOne / n;
  int64_t stepY = dy * kOne / n;
  int64_t startX = static_cast<int64_t>(x0) * kOne;
  int64_t startY = static_cast<int64_t>(y0) * kOne;
  int64_t kMin = 0;
  int64_t kMax = n - 1;
  narrowSteps(startX, stepX, t.left, t.right, &kMin, &kMax);
  narrowSteps(startY, stepY, t.top, t.bottom, &kMin, &kMax);
  if (kMin > kMax) return;
  v = clampValue(v);
  int64_t posX = startX + kMin * stepX;
  int64_t posY = startY + kMin * stepY;
  for (int64_t k = kMin; k <= kMax; ++k) {
    int32_t col = static_cast<int32_t>(posX >> 16);
    int32_t row = static_cast<int32_t>(posY >> 16);
    blendAt(t, col, row, v, blend);
    posX += stepX;
    posY += stepY;
  }
}

// A filled disc in a box of a + 1 rows by b + 1 columns, or a line for style 2.
// Only the part of the box inside the clip rectangle is visited.
void drawParticleMark(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t sizeX, int32_t sizeY,
                      int32_t v, int32_t style, int32_t blend) {
  if (style == 2) {
    drawLine(x0, y0, x1, y1, v, blend);
    return;
  }
  if (sizeX < 16 || sizeY < 16) return;
  v = clampValue(v);
  if (sizeX < 256) {
    v = (v * sizeX) >> 8;
    sizeX = 256;
  }
  if (sizeY < 256) {
    v = (v * sizeY) >> 8;
    sizeY = 256;
  }
  Target t;
  if (currentTarget(&t) != 0) return;
  int64_t a = sizeX >> 8;
  int64_t b = sizeY >> 8;
  int64_t limit = (a + b) / 2;
  int64_t rowFirst = static_cast<int64_t>(y0) - a / 2;
  int64_t rowLast = rowFirst + a;
  int64_t colFirst = static_cast<int64_t>(x0) - b / 2;
  int64_t colLast = colFirst + b;
  if (rowFirst < t.top) rowFirst = t.top;
  if (rowLast > t.bottom) rowLast = t.bottom;
  if (colFirst < t.left) colFirst = t.left;
  if (colLast > t.right) colLast = t.right;
  for (int64_t y = rowFirst; y <= rowLast; ++y) {
    int64_t dy = y - y0;
    int64_t room = limit - dy * dy;
    if (room <= 0) continue;
    for (int64_t x = colFirst; x <= colLast; ++x) {
      int64_t ddx = x - x0;
      if (ddx * ddx < room) blendAt(t, x, y, v, blend);
    }
  }
}

}  // namespace gloam
