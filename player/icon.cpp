// The window's icon, drawn in code: the shapes of player/data/icons/gloam.svg
// on its 256-unit canvas, supersampled four times a side.
#include "player/icon.h"

#include <cmath>

namespace gloam {

constexpr int kSamples = 4;  // a side: 16 samples a pixel

struct Ring {
  double radius, width;
  double r, g, b, opacity;
};

static const Ring kRings[] = {
    {96, 6, 0x2e / 255.0, 0xc4 / 255.0, 0xb6 / 255.0, 0.55},
    {78, 7, 0x3f / 255.0, 0xa7 / 255.0, 0xd6 / 255.0, 0.7},
    {60, 8, 0x7b / 255.0, 0x6c / 255.0, 0xf6 / 255.0, 0.85},
    {42, 9, 0xe1 / 255.0, 0x5f / 255.0, 0xb8 / 255.0, 1.0},
};

static void blend(double* c, double r, double g, double b, double opacity) {
  c[0] += (r - c[0]) * opacity;
  c[1] += (g - c[1]) * opacity;
  c[2] += (b - c[2]) * opacity;
}

// The colour at (x, y) of the canvas into c: 1 inside the rounded square, 0 outside.
static int sampleIcon(double x, double y, double* c) {
  double nx = x < 56 ? 56 : x > 200 ? 200 : x, ny = y < 56 ? 56 : y > 200 ? 200 : y;
  if (x < 8 || x > 248 || y < 8 || y > 248 || std::hypot(x - nx, y - ny) > 48) return 0;
  double d = std::hypot(x - 128, y - 128);
  double t = d / 144 < 1 ? d / 144 : 1;  // the night's gradient, centre to edge
  c[0] = (0x1b + (0x07 - 0x1b) * t) / 255.0;
  c[1] = (0x2a + (0x0b - 0x2a) * t) / 255.0;
  c[2] = (0x4a + (0x18 - 0x4a) * t) / 255.0;
  for (const Ring& ring : kRings)
    if (std::fabs(d - ring.radius) <= ring.width / 2) blend(c, ring.r, ring.g, ring.b, ring.opacity);
  if (d <= 34) {  // the glow: warm white to amber, fading out
    double g = d / 34;
    if (g < 0.35)
      blend(c, 1.0, (0xf6 + (0xb3 - 0xf6) * g / 0.35) / 255.0, (0xd8 + (0x47 - 0xd8) * g / 0.35) / 255.0, 1.0);
    else
      blend(c, 1.0, 0xb3 / 255.0, 0x47 / 255.0, 1.0 - (g - 0.35) / 0.65);
  }
  return 1;
}

void drawIcon(uint32_t* pixels) {
  constexpr double kScale = 256.0 / kIconSize;
  for (int py = 0; py < kIconSize; py++) {
    for (int px = 0; px < kIconSize; px++) {
      double sum[3] = {0, 0, 0};
      int inside = 0;
      for (int sy = 0; sy < kSamples; sy++) {
        for (int sx = 0; sx < kSamples; sx++) {
          double c[3];
          if (!sampleIcon((px + (sx + 0.5) / kSamples) * kScale,
                          (py + (sy + 0.5) / kSamples) * kScale, c))
            continue;
          for (int i = 0; i < 3; i++) sum[i] += c[i];
          inside++;
        }
      }
      uint32_t a = static_cast<uint32_t>(255.0 * inside / (kSamples * kSamples) + 0.5);
      uint32_t rgb = 0;
      for (int i = 0; i < 3 && inside > 0; i++)
        rgb = rgb << 8 | static_cast<uint32_t>(255.0 * sum[i] / inside + 0.5);
      pixels[py * kIconSize + px] = a << 24 | rgb;
    }
  }
}

}  // namespace gloam
