// Tests of the drawing primitives: the stepping rule's pixel lists, the
// blends, the mark sizes, and the clipped walks of far lines and huge marks
// against plain walks that visit every step or every pixel.
#include "engine/draw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "engine/frame.h"
#include "engine/settings.h"

namespace gloam {
namespace {

using Pixels = std::set<std::pair<int, int>>;

// Tests call open() first, draw through the engine, then compare the picture with a pixel set or
// with a buffer filled by a plain reference walk. The frame and drawing state is global to the
// engine, so open() and TearDown() reset it and no test sees another's picture.
class DrawTest : public ::testing::Test {
 protected:
  // The letter box setting is raised to 100 so that the picture is as tall as the host, which the
  // assertion confirms; the helpers rely on that when they use one W and H for both. W and H are
  // set last, so after a failed assertion in a fresh test they stay 0 and the loops over the
  // picture visit nothing.
  void open(int w, int h) {
    resetFrame();
    resetSettings();
    settings().value[LetterBoxPercent] = 100;
    host.assign(static_cast<size_t>(w) * h, 0);
    setupFrame(host.data(), w, h, w);
    ASSERT_EQ(frameGeometry().pictureHeight, h);
    allocatePictures();
    ASSERT_NE(currentPicture().pixels, nullptr);
    W = w;
    H = h;
  }
  void TearDown() override {
    resetDraw();
    resetFrame();
  }

  uint8_t* picture() { return currentPicture().pixels; }
  // Rows are W bytes apart with no padding and nothing is checked, so callers must keep x and y
  // inside the picture.
  uint8_t& at(int x, int y) { return picture()[y * W + x]; }
  // Only the W * H pixels are reset, not the guard bytes. A stray write into a guard therefore
  // survives later clears, and one expectFrameUntouched() at the end of a test covers the guards
  // for every draw before it.
  void clear(uint8_t value = 0) { memset(picture(), value, static_cast<size_t>(W) * H); }
  // A pixel counts as drawn when it is not zero, so tests clear to 0 first and draw with values
  // that end up above 0.
  Pixels drawn() {
    Pixels out;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        if (at(x, y)) out.insert({x, y});
    return out;
  }
  // The one-pixel frame and the guard bytes around the picture stay zero.
  void expectFrameUntouched() {
    // The block starts W + 1 bytes before the first pixel. Checking that many bytes at each end
    // catches a write that is off by up to one row and one pixel.
    const uint8_t* block = currentPicture().block;
    for (int i = 0; i < W + 1; ++i) {
      EXPECT_EQ(block[i], 0) << "guard before, byte " << i;
      EXPECT_EQ(picture()[W * H + i], 0) << "guard after, byte " << i;
    }
    for (int x = 0; x < W; ++x) {
      EXPECT_EQ(at(x, 0), 0);
      EXPECT_EQ(at(x, H - 1), 0);
    }
    for (int y = 0; y < H; ++y) {
      EXPECT_EQ(at(0, y), 0);
      EXPECT_EQ(at(W - 1, y), 0);
    }
  }

  std::vector<uint32_t> host;
  int W = 0;
  int H = 0;
};

// Each boundary belongs to the upper blend: 0.5 is already Add and 1.5 already Lighten. Values
// below 0.5, negative ones included, give Replace, and so does NAN.
TEST(BlendTypeTest, Thresholds) {
  struct Case {
    double u;
    BlendType expected;
  } cases[] = {{0.49, Replace}, {0.5, Add},      {1.49, Add},  {1.5, Lighten},
               {7, Lighten},    {-3, Replace},   {NAN, Replace}, {INFINITY, Lighten}};
  for (const Case& c : cases) EXPECT_EQ(blendTypeFromValue(c.u), c.expected) << c.u;
}

// Add stops at 255 (200 + 100), Lighten keeps the larger of the two values, and blend numbers
// outside the known ones, such as 5 and -1, act as Replace.
TEST_F(DrawTest, BlendsCombineWithThePixel) {
  open(16, 16);
  struct Case {
    int32_t blend;
    uint8_t before;
    int32_t v;
    uint8_t after;
  } cases[] = {
      {Add, 200, 100, 255},     {Add, 100, 100, 200},     {Lighten, 100, 100, 100},
      {Lighten, 100, 101, 101}, {Lighten, 100, 50, 100},  {Replace, 200, 7, 7},
      {5, 200, 7, 7},           {-1, 200, 7, 7},
  };
  for (const Case& c : cases) {
    at(5, 5) = c.before;
    drawPoint(5, 5, c.v, c.blend);
    EXPECT_EQ(at(5, 5), c.after) << "blend " << c.blend << " before " << int(c.before);
  }
}

// In a 20 by 10 picture the drawable pixels are x 1 to 18 and y 1 to 8. The row of 2000000000
// would overflow a 32-bit offset once multiplied by the width, so the clip has to come before the
// address is computed.
TEST_F(DrawTest, PointsClipToThePictureLessItsFrame) {
  open(20, 10);
  struct Case {
    int x, y;
    bool drawn;
  } cases[] = {{0, 5, false},  {19, 5, false}, {5, 0, false},  {5, 9, false},
               {1, 1, true},   {18, 8, true},  {-7, 3, false}, {3, 2000000000, false}};
  for (const Case& c : cases) {
    clear();
    drawPoint(c.x, c.y, 9, Replace);
    Pixels expected;
    if (c.drawn) expected.insert({c.x, c.y});
    EXPECT_EQ(drawn(), expected) << c.x << "," << c.y;
  }
}

// A line takes max(|dx|, |dy|) steps and leaves out its end point, so a line of no length draws
// nothing. Positions round down, which makes slopes lopsided: from 10,10 to 13,11 the row stays 10
// throughout, while from 10,10 to 13,9 it drops to 9 on the first step.
TEST_F(DrawTest, LinesFollowTheSteppingRule) {
  open(64, 48);
  struct Case {
    int x0, y0, x1, y1;
    Pixels expected;
  } cases[] = {
      {5, 5, 5, 5, {}},
      {1, 1, 4, 1, {{1, 1}, {2, 1}, {3, 1}}},
      {10, 10, 9, 13, {{10, 10}, {9, 11}, {9, 12}}},
      {10, 10, 13, 9, {{10, 10}, {11, 9}, {12, 9}}},
      {10, 10, 13, 11, {{10, 10}, {11, 10}, {12, 10}}},
      {0, 0, 3, 3, {{1, 1}, {2, 2}}},
      {60, 5, 66, 5, {{60, 5}, {61, 5}, {62, 5}}},
      {20, 3, 20, -2, {{20, 3}, {20, 2}, {20, 1}}},
  };
  for (const Case& c : cases) {
    clear();
    drawLine(c.x0, c.y0, c.x1, c.y1, 77, Replace);
    EXPECT_EQ(drawn(), c.expected) << c.x0 << "," << c.y0 << " -> " << c.x1 << "," << c.y1;
  }
}

// The plain walk: every one of the n steps, each pixel clipped on its own.
// Positions are 16.16 in 32 bits, which holds within +-32767; wide is the
// same walk in 64 bits for longer lines.
template <typename Position>
static void plainLine(std::vector<uint8_t>& out, int w, int h, int32_t x0, int32_t y0, int32_t x1,
                      int32_t y1, uint8_t v) {
  // The differences are taken in 64 bits because the ends may lie further apart than 32 bits can
  // hold. The longer axis then moves one whole pixel a step, and the other a fraction cut towards
  // zero.
  int64_t dx = static_cast<int64_t>(x1) - x0;
  int64_t dy = static_cast<int64_t>(y1) - y0;
  int64_t n = std::max(std::llabs(dx), std::llabs(dy));
  if (n == 0) return;
  Position stepX = static_cast<Position>(dx * 65536 / n);
  Position stepY = static_cast<Position>(dy * 65536 / n);
  Position posX = static_cast<Position>(static_cast<int64_t>(x0) * 65536);
  Position posY = static_cast<Position>(static_cast<int64_t>(y0) * 65536);
  for (int64_t k = 0; k < n; ++k) {
    // The shift rounds down. For 10,10 to 9,13 the x step is -65536 / 3 = -21845, so the second
    // position is 633515, about 9.67, and lands in column 9.
    int64_t col = posX >> 16;
    int64_t row = posY >> 16;
    if (col >= 1 && col < w - 1 && row >= 1 && row < h - 1) out[row * w + col] = v;
    posX += stepX;
    posY += stepY;
  }
}

TEST_F(DrawTest, ClippedWalkMatchesThePlainWalkOnRandomLines) {
  open(64, 48);
  // The seed is fixed, so a failing line comes up again on the next run.
  std::mt19937 gen(12345);
  std::uniform_int_distribution<int32_t> near(-40, 104);
  std::uniform_int_distribution<int32_t> far(-32767, 32767);
  std::vector<uint8_t> expected(static_cast<size_t>(W) * H);
  int linesThatDrew = 0;
  for (int i = 0; i < 20000; ++i) {
    auto pick = [&](int which) { return which ? far(gen) : near(gen); };
    // The bound of 32767 on far coordinates keeps the 32-bit reference walk from overflowing:
    // 32767 * 65536 still fits in an int32_t.
    int kind = i % 4;  // both near, first far, second far, both far
    int32_t x0 = pick(kind == 1 || kind == 3), y0 = pick(kind == 1 || kind == 3);
    int32_t x1 = pick(kind >= 2), y1 = pick(kind >= 2);
    std::fill(expected.begin(), expected.end(), 0);
    plainLine<int32_t>(expected, W, H, x0, y0, x1, y1, 1);
    clear();
    drawLine(x0, y0, x1, y1, 1, Replace);
    ASSERT_EQ(memcmp(picture(), expected.data(), expected.size()), 0)
        << x0 << "," << y0 << " -> " << x1 << "," << y1;
    if (std::any_of(expected.begin(), expected.end(), [](uint8_t b) { return b != 0; })) ++linesThatDrew;
  }
  EXPECT_GT(linesThatDrew, 5000);  // the sample really crosses the picture
  expectFrameUntouched();
}

TEST_F(DrawTest, FarLinesDrawOnlyInsideTheClip) {
  open(64, 48);
  // Lines up to a few million pixels long, checked against the full walk.
  struct Case {
    int32_t x0, y0, x1, y1;
  } walked[] = {
      {-2000000, -1999990, 2000000, 2000010}, {3000000, 20, -3000000, 27},
      {31, -2500000, 33, 2500000},           {-1000003, 7, 5, 11},
  };
  std::vector<uint8_t> expected(static_cast<size_t>(W) * H);
  for (const Case& c : walked) {
    std::fill(expected.begin(), expected.end(), 0);
    // Over such lengths the cut fraction decides the result. From 3000000,20 to -3000000,27 the y
    // step is 7 * 65536 / 6000000, which is cut to 0, so the whole line stays on row 20. A clipped
    // walk that computed the ideal crossing would differ.
    plainLine<int64_t>(expected, W, H, c.x0, c.y0, c.x1, c.y1, 3);
    clear();
    drawLine(c.x0, c.y0, c.x1, c.y1, 3, Replace);
    EXPECT_EQ(memcmp(picture(), expected.data(), expected.size()), 0)
        << c.x0 << "," << c.y0 << " -> " << c.x1 << "," << c.y1;
    EXPECT_FALSE(drawn().empty());
    expectFrameUntouched();
  }
  // The whole 32-bit range: the main diagonal steps exactly one pixel a step.
  clear();
  drawLine(-1000000000, -1000000000, 1000000000, 1000000000, 5, Add);
  Pixels diagonal;
  for (int i = 1; i <= H - 2; ++i) diagonal.insert({i, i});
  EXPECT_EQ(drawn(), diagonal);
  clear();
  // These spans reach 4294967295 steps, more than an int32_t holds and too many to walk in a test,
  // so only the frame and guards are checked.
  drawLine(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, 5, Add);
  drawLine(INT32_MAX, 0, INT32_MIN, 40, 5, Add);
  drawLine(INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN, 5, Add);
  expectFrameUntouched();
}

// Sizes carry 8 fraction bits, so 256 is one pixel. The dimmed values expected here fit v * sizeX
// * sizeY / 65536, rounded down: 200 * 128 * 128 / 65536 = 50 and 200 * 65 * 65 / 65536 = 12. A
// side of 15 draws nothing, however long the other is.
TEST_F(DrawTest, MarkSizes) {
  open(32, 32);
  const int c = 15;
  Pixels square, plus, centre{{c, c}};
  for (int y = -1; y <= 1; ++y)
    for (int x = -1; x <= 1; ++x) square.insert({c + x, c + y});
  plus = {{c, c}, {c - 1, c}, {c + 1, c}, {c, c - 1}, {c, c + 1}};
  struct Case {
    int32_t sizeX, sizeY, v, style;
    Pixels expected;
    int value;
  } cases[] = {
      {128, 128, 200, 0, centre, 50},  {1024, 1024, 200, 1, square, 200},
      {512, 512, 200, 3, plus, 200},   {300, 600, 200, 0, centre, 200},
      {15, 1024, 200, 0, {}, 0},       {1024, 15, 200, 0, {}, 0},
      {64, 64, 255, 0, centre, 15},    {65, 65, 200, 0, centre, 12},
  };
  for (const Case& k : cases) {
    clear();
    drawParticleMark(c, c, 0, 0, k.sizeX, k.sizeY, k.v, k.style, Replace);
    EXPECT_EQ(drawn(), k.expected) << k.sizeX << "x" << k.sizeY;
    if (!k.expected.empty()) {
      EXPECT_EQ(at(c, c), k.value) << k.sizeX << "x" << k.sizeY;
    }
  }
  clear();
  // With both sides 16 the squared distance must be below 16, and 45 whole-pixel offsets satisfy
  // that.
  drawParticleMark(c, c, 0, 0, 16 * 256, 16 * 256, 9, 0, Replace);
  EXPECT_EQ(drawn().size(), 45u);
}

// The sizes include 0 and 15, at which the other styles tested draw nothing. The second point is
// the line's end and is left out as in drawLine.
TEST_F(DrawTest, StyleTwoDrawsALineWhateverTheSize) {
  open(32, 32);
  for (int32_t size : {0, 15, 1024, INT32_MAX}) {
    clear();
    drawParticleMark(5, 5, 8, 5, size, size, 90, 2, Replace);
    EXPECT_EQ(drawn(), (Pixels{{5, 5}, {6, 5}, {7, 5}})) << size;
  }
}

// The box rule over every pixel of the clip rectangle, in 64 bits.
static void plainMark(std::vector<uint8_t>& out, int w, int h, int64_t x0, int64_t y0, int32_t sizeX,
                      int32_t sizeY, uint8_t v) {
  // sizeX sets the extent in y and sizeY the extent in x. The limit is the mean of the two sides
  // and is compared with a squared distance, so sides of 4 give offsets with a squared distance
  // below 4, a 3 by 3 square.
  int64_t a = sizeX >> 8, b = sizeY >> 8, limit = (a + b) / 2;
  for (int64_t y = 1; y < h - 1; ++y)
    for (int64_t x = 1; x < w - 1; ++x) {
      // The box test must come first: with a centre at INT32_MIN on both axes the sum of the
      // squares would overflow 64 bits, while inside the box the offsets are only a few million.
      bool inBox = y >= y0 - a / 2 && y <= y0 - a / 2 + a && x >= x0 - b / 2 && x <= x0 - b / 2 + b;
      if (inBox && (x - x0) * (x - x0) + (y - y0) * (y - y0) < limit) out[y * w + x] = v;
    }
}

TEST_F(DrawTest, HugeMarksDrawOnlyInsideTheClip) {
  open(64, 48);
  struct Case {
    // The second mark has limit 2010 * 2010 around x = -2000, so just its right edge shows, in
    // columns 1 to 9.
    int32_t x0, y0, sizeX, sizeY;
    size_t drawnPixels;  // or 0: some, checked against the box rule only
  } cases[] = {
      {30, 20, INT32_MAX, INT32_MAX, 62u * 46u},
      {-2000, 24, 2010 * 2010 * 256, 2010 * 2010 * 256, 0},
      {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, 0},
      {INT32_MAX, 10, INT32_MAX, 256 * 40, 0},
      {30, 20, 256 * 40, 256 * 12, 0},
      {-1000000000, 20, INT32_MAX, INT32_MAX, 0},
  };
  std::vector<uint8_t> expected(static_cast<size_t>(W) * H);
  for (const Case& c : cases) {
    std::fill(expected.begin(), expected.end(), 0);
    plainMark(expected, W, H, c.x0, c.y0, c.sizeX, c.sizeY, 4);
    clear();
    drawParticleMark(c.x0, c.y0, 0, 0, c.sizeX, c.sizeY, 4, 0, Replace);
    EXPECT_EQ(memcmp(picture(), expected.data(), expected.size()), 0) << c.x0 << "," << c.y0;
    if (c.drawnPixels) {
      EXPECT_EQ(drawn().size(), c.drawnPixels);
    }
    expectFrameUntouched();
  }
}

// Faults that crashed or corrupted before.
TEST_F(DrawTest, OutOfRangeValuesStayBytes) {
  open(16, 16);
  at(4, 4) = 100;
  // A negative value adds nothing rather than darkening or wrapping, and 300 is held at 255
  // instead of becoming its low byte, 44.
  drawPoint(4, 4, -50, Add);
  EXPECT_EQ(at(4, 4), 100);
  drawLine(2, 2, 5, 2, 300, Replace);
  EXPECT_EQ(at(3, 2), 255);
}

TEST_F(DrawTest, PicturesTooSmallForAnInsideDrawNothing) {
  // Every pixel of a 2 by 2 picture belongs to the frame, so the clip rectangle is empty.
  open(2, 2);
  drawLine(-5, -5, 5, 5, 9, Replace);
  drawParticleMark(1, 1, 0, 0, INT32_MAX, INT32_MAX, 9, 0, Replace);
  drawPoint(1, 1, 9, Replace);
  EXPECT_TRUE(drawn().empty());
}

// A batch writes the bytes the same primitives write one pixel at a time:
// into the picture and, once it is shown, the host, in the order drawn,
// when blends of every kind land on the same pixels and the queue fills
// several times over.
TEST_F(DrawTest, ABatchDrawsTheSameBytesAsPixelsWrittenAtOnce) {
  open(96, 64);
  markPicturePresented();
  uint32_t* colours = palette();
  // The odd multiplier gives each of the 256 levels a different colour, so a wrong level in the
  // host cannot pass for the right one.
  for (int i = 0; i < 256; ++i) colours[i] = 0x01000193u * static_cast<uint32_t>(i) + 7u;
  std::mt19937 gen(31);
  std::vector<uint8_t> start(static_cast<size_t>(W) * H);
  for (uint8_t& level : start) level = static_cast<uint8_t>(gen());
  std::uniform_int_distribution<int> coordinate(-20, 110), level(0, 255), blend(0, 2), kind(0, 9);
  struct Draw {
    int kind, x0, y0, x1, y1, v, blend;
  };
  std::vector<Draw> draws(3000);
  for (Draw& d : draws)
    d = {kind(gen), coordinate(gen), coordinate(gen), coordinate(gen), coordinate(gen), level(gen),
         blend(gen)};
  // Both runs start from the same picture and a host that already matches it through the palette,
  // so any difference at the end comes from batching alone.
  auto run = [&](bool batched, std::vector<uint8_t>* picturePixels, std::vector<uint32_t>* hostPixels) {
    memcpy(picture(), start.data(), start.size());
    for (size_t p = 0; p < start.size(); ++p) host[p] = colours[start[p]];
    if (batched) beginDrawBatch();
    for (const Draw& d : draws) {
      if (d.kind == 0)
        drawPoint(d.x0, d.y0, d.v, d.blend);
      else if (d.kind == 1)
        drawParticleMark(d.x0, d.y0, d.x1, d.y1, 256 * (d.x1 & 7), 256 * (d.y1 & 7), d.v, 0, d.blend);
      else
        drawLine(d.x0, d.y0, d.x1, d.y1, d.v, d.blend);
    }
    // The batch must end before the buffers are copied, since queued pixels may not have been
    // written yet.
    if (batched) endDrawBatch();
    picturePixels->assign(picture(), picture() + start.size());
    *hostPixels = host;
  };
  std::vector<uint8_t> pictureAtOnce, pictureBatched;
  std::vector<uint32_t> hostAtOnce, hostBatched;
  run(false, &pictureAtOnce, &hostAtOnce);
  run(true, &pictureBatched, &hostBatched);
  // Guards against an empty comparison: the draws must have changed something.
  EXPECT_NE(pictureAtOnce, start);
  EXPECT_EQ(pictureBatched, pictureAtOnce);
  EXPECT_EQ(hostBatched, hostAtOnce);
  // Equal hosts could both be stale, so each host pixel is also checked against the palette colour
  // of its picture level.
  for (size_t p = 0; p < start.size(); ++p) ASSERT_EQ(hostAtOnce[p], colours[pictureAtOnce[p]]);
}

}  // namespace
}  // namespace gloam
