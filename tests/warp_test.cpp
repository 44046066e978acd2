// Tests of the movemap application: the decay table, the bilinear read, the
// blend of two maps, and the vector code held against the one-pixel rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/draw.h"
#include "engine/frame.h"
#include "engine/movemap.h"
#include "host/pipeline.h"
#include "engine/settings.h"
#include "engine/warp.h"
#include "platform/worker_pool.h"
#include "script/random.h"

namespace gloam {
namespace {

// A picture laid out as the engine lays it out: width + 1 guard bytes on
// either side, with its row table.
struct WarpPicture {
  int32_t width;
  int32_t height;
  std::vector<uint8_t> block;
  std::vector<int32_t> rows;
  uint8_t* pixels() { return block.data() + width + 1; }
  uint8_t& at(int32_t col, int32_t row) { return pixels()[row * width + col]; }
};

WarpPicture makePicture(int32_t width, int32_t height, uint8_t level = 0) {
  WarpPicture picture{width, height, {}, {}};
  picture.block.assign(static_cast<size_t>(width) * height + 2 * width + 2, 0);
  for (int32_t i = 0; i < width * height; i++) picture.pixels()[i] = level;
  for (int32_t i = 0; i < height; i++) picture.rows.push_back(i * width);
  return picture;
}

std::vector<MapEntry> identityMap(int32_t width, int32_t height) {
  std::vector<MapEntry> map;
  for (int32_t row = 0; row < height; row++)
    for (int32_t col = 0; col < width; col++) map.push_back({col << 16, row << 16});
  return map;
}

class WarpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetWarp();
    seedRandom(12345);
    buildDecayTable();
  }
};

// The decay of levels 1 to 20 is always the level minus 1, whatever the
// draws, so cases built from such levels show the interpolated value itself.
TEST_F(WarpTest, DecayTableBoundsForManySeeds) {
  for (uint32_t seed : {1u, 2u, 777u, 65535u, 0xDEADBEEFu}) {
    seedRandom(seed);
    buildDecayTable();
    const uint8_t* decay = decayTable();
    EXPECT_EQ(decay[0], 0);
    EXPECT_EQ(decay[1], 0);
    EXPECT_EQ(decay[19], 18);
    EXPECT_EQ(decay[20], 19);
    EXPECT_GE(decay[255], 242);
    EXPECT_LE(decay[255], 254);
    for (int i = 1; i < 256; i++) {
      EXPECT_LT(decay[i], i) << "level " << i;
      EXPECT_GE(decay[i], static_cast<int>(0.95 * i) - 1) << "level " << i;
    }
  }
}

// Each level draws its own factor, so the table is not the plain 0.95 rule
// and differs from one seed to the next.
TEST_F(WarpTest, DecayFactorsVaryWithTheDraws) {
  seedRandom(5);
  buildDecayTable();
  std::vector<uint8_t> first(decayTable(), decayTable() + 256);
  seedRandom(6);
  buildDecayTable();
  std::vector<uint8_t> second(decayTable(), decayTable() + 256);
  EXPECT_NE(first, second);
  int aboveFloor = 0;
  for (int i = 100; i < 256; i++) aboveFloor += first[i] > static_cast<int>(0.95 * i);
  EXPECT_GT(aboveFloor, 50);
}

TEST_F(WarpTest, DecayTableTakesOneDrawPerLevel) {
  seedRandom(99);
  buildDecayTable();
  int next = drawRandom();
  seedRandom(99);
  for (int i = 0; i < 256; i++) drawRandom();
  EXPECT_EQ(drawRandom(), next);
}

struct InterpolationCase {
  int tl, tr, bl, br;
  int32_t u, v;
  int value;
};

// Every pixel of a 16 x 2 picture (two vector steps) reads the same
// neighbours at (u, v) past column 0 of row 0.
TEST_F(WarpTest, BilinearInterpolationRoundsDown) {
  const InterpolationCase cases[] = {
      {10, 20, 10, 20, 32768, 0, 15},
      {20, 19, 20, 19, 32768, 0, 19},  // -32768 >> 16 is -1
      {19, 20, 19, 20, 32768, 0, 19},
      {10, 20, 0, 0, 0, 0, 10},
      {10, 10, 20, 20, 0, 32768, 15},
      {20, 20, 19, 19, 0, 32768, 19},
      {0, 16, 16, 0, 32768, 32768, 8},
      {1, 20, 1, 20, 65535, 0, 19},
      {3, 3, 3, 3, 65535, 65535, 3},
  };
  const int32_t width = 16, height = 2;
  for (const InterpolationCase& c : cases) {
    WarpPicture src = makePicture(width, height);
    src.at(0, 0) = static_cast<uint8_t>(c.tl);
    src.at(1, 0) = static_cast<uint8_t>(c.tr);
    src.at(0, 1) = static_cast<uint8_t>(c.bl);
    src.at(1, 1) = static_cast<uint8_t>(c.br);
    std::vector<MapEntry> map(width * height, MapEntry{c.u, c.v});
    WarpPicture vector = makePicture(width, height, 77);
    WarpPicture scalar = makePicture(width, height, 77);
    warpPicture(src.pixels(), vector.pixels(), map.data(), nullptr, false, 255, width, height,
                src.rows.data());
    applyMovemapScalar(src.pixels(), scalar.pixels(), map.data(), nullptr, false, 255, width,
                       height, src.rows.data());
    for (int32_t p = 0; p < width * height; p++) {
      EXPECT_EQ(vector.pixels()[p], c.value - 1) << "tl " << c.tl << " tr " << c.tr << " pixel " << p;
      EXPECT_EQ(scalar.pixels()[p], c.value - 1) << "tl " << c.tl << " tr " << c.tr << " pixel " << p;
    }
  }
}

TEST_F(WarpTest, BlendMidpointDropsLowBits) {
  EXPECT_EQ(blendMapCoordinate(10u << 16, 20u << 16, 128), 15u << 16);
  EXPECT_EQ(blendMapCoordinate(10u << 16 | 15, 20u << 16 | 15, 128), 15u << 16);
  EXPECT_EQ(blendMapCoordinate(10u << 16, 20u << 16, 192), (12u << 16) + 32768);
}

struct FadeCase {
  bool fading;
  int32_t weight;
  int value;  // the level read, before the decay
};

// Map 0 points at column 10 and map 1 at column 20 of a picture whose column
// c holds level c + 1.
TEST_F(WarpTest, FadingWeightChoosesTheMaps) {
  const FadeCase cases[] = {
      {true, 128, 16},   // column 15
      {true, 192, 13},   // column 12.5 between levels 13 and 14
      {true, 255, 11},   // map 0 alone
      {true, 0, 11},     // map 0 alone
      {false, 128, 11},  // not fading: map 0
  };
  const int32_t width = 24, height = 1;
  WarpPicture src = makePicture(width, height);
  for (int32_t col = 0; col < width; col++) src.at(col, 0) = static_cast<uint8_t>(col + 1);
  std::vector<MapEntry> m0(width, MapEntry{10 << 16, 0});
  std::vector<MapEntry> m1(width, MapEntry{20 << 16, 0});
  for (const FadeCase& c : cases) {
    WarpPicture dst = makePicture(width, height);
    warpPicture(src.pixels(), dst.pixels(), m0.data(), m1.data(), c.fading, c.weight, width,
                height, src.rows.data());
    for (int32_t col = 0; col < width; col++)
      EXPECT_EQ(dst.at(col, 0), c.value - 1) << "weight " << c.weight << " column " << col;
  }
}

TEST_F(WarpTest, IdentityMapDecaysEveryPixelToZero) {
  const int32_t width = 37, height = 13;  // not a multiple of the vector step
  std::vector<MapEntry> map = identityMap(width, height);
  WarpPicture a = makePicture(width, height, 200);
  WarpPicture b = makePicture(width, height);
  warpPicture(a.pixels(), b.pixels(), map.data(), nullptr, false, 0, width, height, a.rows.data());
  uint8_t level = decayTable()[200];
  EXPECT_GE(level, 190);
  EXPECT_LE(level, 199);
  for (int32_t p = 0; p < width * height; p++) ASSERT_EQ(b.pixels()[p], level) << "pixel " << p;
  // Every level drops by at least one a frame, so 255 frames reach 0.
  for (int frame = 0; frame < 255; frame++) {
    warpPicture(b.pixels(), a.pixels(), map.data(), nullptr, false, 0, width, height,
                a.rows.data());
    std::swap(a.block, b.block);
  }
  for (int32_t p = 0; p < width * height; p++) ASSERT_EQ(b.pixels()[p], 0) << "pixel " << p;
}

enum MapShape { Scattered, Smooth, Mirrored, Gentle, Turned };

struct RandomCase {
  int32_t width, height;
  MapShape shape;
  bool fading;
  int32_t weight;
};

uint32_t clampCoordinate(double value, int32_t size) {
  double top = static_cast<double>(size - 1) * 65536.0;
  return static_cast<uint32_t>(value < 0.0 ? 0.0 : (value > top ? top : value));
}

// A clamped map: scattered points anywhere, or a smooth field that scales,
// slants across rows and runs off the edges, as move scripts give, left to
// right or mirrored; or a gentle one, without the jitter and slanting less,
// whose runs of pixels read across two rows at a time; or the picture
// turned about a point and scaled, whose runs read across one row to
// dozens. All put a share of entries on the last column and row.
std::vector<MapEntry> randomMap(std::mt19937& gen, int32_t width, int32_t height, MapShape shape) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  double scale = 0.5 + 1.3 * unit(gen), slant = 0.4 * unit(gen) - 0.2;
  double shiftX = 40.0 * unit(gen) - 20.0, shiftY = 10.0 * unit(gen) - 5.0;
  double phase = 6.3 * unit(gen), zoom = 0.3 + 4.2 * unit(gen);
  double centreX = width * unit(gen), centreY = height * unit(gen);
  std::vector<MapEntry> map(static_cast<size_t>(width) * height);
  for (int32_t row = 0; row < height; row++) {
    for (int32_t col = 0; col < width; col++) {
      double x = unit(gen) * width, y = unit(gen) * height;
      if (shape == Turned) {
        double dx = col - centreX, dy = row - centreY, angle = 1.3 * std::sin(0.37 * row + phase);
        x = centreX + zoom * (dx * std::cos(angle) - dy * std::sin(angle));
        y = centreY + zoom * (dx * std::sin(angle) + dy * std::cos(angle));
      } else if (shape == Gentle) {
        x = col * scale + shiftX;
        y = row + col * slant * 0.25 + shiftY;
      } else if (shape != Scattered) {
        x = col * scale + shiftX + unit(gen) * 0.5;
        y = row + col * slant + shiftY + unit(gen) * 0.5;
      }
      if (shape == Mirrored) x = width - x;
      MapEntry& e = map[static_cast<size_t>(row) * width + col];
      e.x = static_cast<int32_t>(clampCoordinate(x * 65536.0, width));
      e.y = static_cast<int32_t>(clampCoordinate(y * 65536.0, height));
    }
  }
  return map;
}

// A picture of random levels, two random maps of one shape, and what the
// scalar rule warps them into: what every road of the warp must give.
struct RandomWarp {
  WarpPicture src, expected;
  std::vector<MapEntry> m0, m1;
};

RandomWarp randomWarp(std::mt19937& gen, int32_t width, int32_t height, MapShape shape,
                      bool fading, int32_t weight) {
  std::uniform_int_distribution<int> level(0, 255);
  RandomWarp w = {makePicture(width, height), makePicture(width, height), {}, {}};
  for (int32_t p = 0; p < width * height; p++) w.src.pixels()[p] = static_cast<uint8_t>(level(gen));
  w.m0 = randomMap(gen, width, height, shape);
  w.m1 = randomMap(gen, width, height, shape);
  applyMovemapScalar(w.src.pixels(), w.expected.pixels(), w.m0.data(), w.m1.data(), fading, weight,
                     width, height, w.src.rows.data());
  return w;
}

TEST_F(WarpTest, VectorCodeMatchesScalarRule) {
  const RandomCase cases[] = {
      {37, 11, Scattered, false, 0},   {64, 32, Scattered, true, 128},
      {13, 7, Scattered, true, 77},    {1, 9, Scattered, true, 200},
      {3, 1, Scattered, true, 5},      {120, 45, Scattered, true, 1},
      {120, 45, Scattered, true, 254}, {640, 20, Scattered, false, 255},
      {5000, 3, Scattered, true, 99},  {4100, 2, Scattered, true, 250},
      {4096, 4, Scattered, true, 3},   {37, 11, Smooth, false, 0},
      {640, 48, Smooth, false, 0},     {640, 48, Smooth, true, 128},
      {333, 65, Smooth, true, 31},     {16, 16, Smooth, true, 240},
      {5000, 6, Smooth, true, 128},    {4500, 5, Smooth, false, 0},
      {640, 48, Mirrored, false, 0},   {333, 65, Mirrored, true, 200},
      {4500, 5, Mirrored, true, 64},   {640, 48, Gentle, false, 0},
      {333, 65, Gentle, true, 90},     {4500, 5, Gentle, true, 128},
      {640, 48, Turned, false, 0},     {640, 48, Turned, true, 160},
      {333, 65, Turned, false, 0},     {200, 200, Turned, true, 40},
      {4500, 5, Turned, true, 128},    {90, 70, Turned, false, 0},
  };
  if (!warpVectorized()) GTEST_SKIP() << "no AVX2 on this processor: the vector code never runs";
  // Every vector code the processor runs: AVX2, and AVX-512 where it has it.
  const int highest = warpVectorLevel();
  for (int code = 1; code <= highest; code++) {
    limitWarpVectorLevel(code);
    std::mt19937 gen(2024);
    for (const RandomCase& c : cases) {
      RandomWarp w = randomWarp(gen, c.width, c.height, c.shape, c.fading, c.weight);
      // In one band, and in bands of rows on workers, which start the vector
      // code at any column.
      for (int32_t threads : {1, 3}) {
        setBandThreads(threads);
        WarpPicture vector = makePicture(c.width, c.height);
        warpPicture(w.src.pixels(), vector.pixels(), w.m0.data(), w.m1.data(), c.fading, c.weight,
                    c.width, c.height, w.src.rows.data());
        EXPECT_EQ(vector.block, w.expected.block)
            << c.width << " x " << c.height << " shape " << c.shape << " weight " << c.weight
            << " threads " << threads << " code " << code;
      }
      resetWorkerPool();
    }
  }
}

// The warp that writes the host's pixels as well: the picture's bytes are
// the warp's, and the host rows those of the output through the palette,
// bars black, nothing past the width of a row or outside the rows touched.
// Host rows start at every 4-byte offset within 64 bytes, so the streamed
// stores begin at any column, in whole cache lines or not, with and
// without a scalar head and tail. The colours fill all 32 bits.
TEST_F(WarpTest, PresentingWarpWritesThePictureAndItsOutput) {
  struct Case {
    int32_t width, height;
    MapShape shape;
    bool fading;
    int32_t weight;
    int32_t pitch, hostRows, topBar;
  };
  const Case cases[] = {
      {37, 11, Smooth, false, 0, 37, 11, 0},      {64, 32, Scattered, true, 128, 70, 36, 2},
      {640, 48, Smooth, true, 128, 640, 48, 0},   {333, 65, Mirrored, true, 200, 340, 70, 3},
      {5, 3, Smooth, false, 0, 8, 5, 1},          {13, 7, Scattered, false, 0, 13, 9, 1},
      {4500, 5, Smooth, true, 64, 4500, 5, 0},    {120, 0, Smooth, false, 0, 120, 4, 2},
      {640, 48, Gentle, true, 100, 640, 48, 0},  {333, 65, Turned, false, 0, 336, 65, 0},
      {200, 90, Turned, true, 40, 200, 92, 1},
  };
  const uint32_t kSentinel = 0xFFABCDEFu;
  // The scalar code and every vector code the processor runs.
  const int highest = warpVectorLevel();
  for (int code = 0; code <= highest; code++) {
    limitWarpVectorLevel(code);
    std::mt19937 gen(77);
    std::vector<uint32_t> colours(kPaletteSize);
    for (uint32_t& colour : colours) colour = static_cast<uint32_t>(gen());
    for (const Case& c : cases) {
      RandomWarp w = randomWarp(gen, c.width, c.height, c.shape, c.fading, c.weight);
      WarpPicture& expected = w.expected;
      for (int32_t threads : {1, 4}) {
        setBandThreads(threads);
        for (int32_t lead = 0; lead < 16; lead++) {
          SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " pitch " << c.pitch
                                          << " threads " << threads << " lead " << lead
                                          << " code " << code);
          // 64-byte aligned storage, the host's first pixel lead pixels on.
          std::vector<uint32_t> storage(static_cast<size_t>(c.pitch) * c.hostRows + 48, kSentinel);
          uintptr_t address = reinterpret_cast<uintptr_t>(storage.data());
          size_t skip = (64 - address % 64) % 64 / sizeof(uint32_t) + static_cast<size_t>(lead);
          uint32_t* host = storage.data() + skip;
          WarpPicture got = makePicture(c.width, c.height);
          warpAndPresent(w.src.pixels(), got.pixels(), w.m0.data(), w.m1.data(), c.fading,
                         c.weight, c.width, c.height, w.src.rows.data(),
                         HostPixels{host, c.pitch, c.hostRows, c.topBar, colours.data()});
          ASSERT_EQ(got.block, expected.block);
          for (size_t i = 0; i < storage.size(); i++) {
            int64_t at = static_cast<int64_t>(i) - static_cast<int64_t>(skip);
            int64_t row = at >= 0 ? at / c.pitch : -1, col = at >= 0 ? at % c.pitch : -1;
            uint32_t want = kSentinel;
            if (row >= 0 && row < c.hostRows && col < c.width) {
              int64_t pictureRow = row - c.topBar;
              want = pictureRow >= 0 && pictureRow < c.height
                         ? colours[expected.at(static_cast<int32_t>(col),
                                               static_cast<int32_t>(pictureRow))]
                         : 0u;
            }
            ASSERT_EQ(storage[i], want) << "row " << row << " column " << col;
          }
        }
      }
      resetWorkerPool();
    }
  }
}

// A host that cannot hold the picture is left alone, and so is the picture.
TEST_F(WarpTest, PresentingWarpRefusesAHostTooSmall) {
  const int32_t width = 16, height = 4;
  WarpPicture src = makePicture(width, height, 40);
  std::vector<MapEntry> map = identityMap(width, height);
  std::vector<uint32_t> palette(kPaletteSize, 7u);
  const struct {
    bool pixels;
    int32_t pitch, rows;
  } hosts[] = {{false, width, height}, {true, width - 1, height}, {true, width, height - 1}};
  for (const auto& h : hosts) {
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * height, 1u);
    WarpPicture dst = makePicture(width, height, 3);
    warpAndPresent(src.pixels(), dst.pixels(), map.data(), nullptr, false, 0, width, height,
                   src.rows.data(),
                   HostPixels{h.pixels ? pixels.data() : nullptr, h.pitch, h.rows, 0, palette.data()});
    EXPECT_EQ(dst.at(5, 2), 3);
    for (uint32_t p : pixels) ASSERT_EQ(p, 1u);
  }
}

// The engine's own warp: the pictures, row table and maps of the frame
// state, here the zoom map of a start without title screen.
class EngineWarpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetEngine();
    settings().value[LetterBoxPercent] = 100;
    settings().value[DisableTitleScreen] = 1;
  }
  void TearDown() override { resetEngine(); }
};

TEST_F(EngineWarpTest, WarpsCurrentPictureIntoSpareThroughMapZero) {
  const int32_t width = 41, height = 30;
  setupFrame(nullptr, width, height, width);
  ASSERT_EQ(frameGeometry().pictureHeight, height);
  ASSERT_EQ(allocatePictures(), 1);
  prepareDecayTable();  // as the frame does after the allocation
  ASSERT_EQ(allocateMaps(), 1);
  ASSERT_NE(movemap(0), nullptr);
  uint8_t* current = currentPicture().pixels;
  for (int32_t p = 0; p < width * height; p++) current[p] = static_cast<uint8_t>(p * 37);
  std::vector<uint8_t> spareBefore(sparePicture().block,
                                   sparePicture().block + width * height + 2 * width + 2);
  applyMovemap();
  WarpPicture expected = makePicture(width, height);
  applyMovemapScalar(current, expected.pixels(), movemap(0), movemap(1), movemapFading(),
                     movemapWeight(), width, height, rowOffsetTable());
  const uint8_t* spare = sparePicture().pixels;
  EXPECT_TRUE(std::equal(spare, spare + width * height, expected.pixels()));
  // The centre pixel maps onto itself, and the guard bytes stay as they were.
  int32_t centre = (height / 2) * width + width / 2;
  EXPECT_EQ(spare[centre], decayTable()[current[centre]]);
  EXPECT_TRUE(std::equal(sparePicture().block, sparePicture().block + width + 1,
                         spareBefore.begin()));
  EXPECT_TRUE(std::equal(spare + width * height, spare + width * height + width + 1,
                         spareBefore.begin() + width + 1 + width * height));
}

// With host pixels the warp shows the picture itself: after the draws the
// host holds exactly what the output of the drawn picture gives, bars
// black and nothing past the width, and presentPicture leaves it so.
TEST_F(EngineWarpTest, WarpShowsThePictureAndTheDrawsKeepTheHostInStep) {
  const int32_t width = 41, height = 30, pitch = 45;
  const uint32_t kSentinel = 0xFF123456u;
  settings().value[LetterBoxPercent] = 50;
  std::vector<uint32_t> host(static_cast<size_t>(pitch) * height, kSentinel);
  setupFrame(host.data(), width, height, pitch);
  const FrameGeometry& g = frameGeometry();
  ASSERT_GT(g.topBar, 0);
  ASSERT_EQ(allocatePictures(), 1);
  prepareDecayTable();
  ASSERT_EQ(allocateMaps(), 1);
  std::mt19937 gen(3);
  for (int i = 0; i < kPaletteSize; i++) palette()[i] = static_cast<uint32_t>(gen()) & 0x00FFFFFFu;
  uint8_t* before = currentPicture().pixels;
  for (int32_t p = 0; p < width * g.pictureHeight; p++) before[p] = static_cast<uint8_t>(gen());
  WarpPicture warped = makePicture(width, g.pictureHeight);
  applyMovemapScalar(before, warped.pixels(), movemap(0), movemap(1), movemapFading(),
                     movemapWeight(), width, g.pictureHeight, rowOffsetTable());
  applyMovemap();
  ASSERT_NE(presentedPictureOrigin(), nullptr);
  EXPECT_TRUE(std::equal(warped.pixels(), warped.pixels() + width * g.pictureHeight,
                         sparePicture().pixels));
  swapPictures();
  drawLine(2, 3, 38, 17, 90, Add);
  drawPoint(20, 10, 250, Replace);
  drawParticleMark(10, 8, 10, 8, 2048, 2048, 200, 0, Lighten);
  presentPicture();
  const uint8_t* shown = currentPicture().pixels;
  for (int32_t row = 0; row < height; row++) {
    for (int32_t col = 0; col < pitch; col++) {
      uint32_t want = kSentinel;
      if (col < width) {
        int32_t pictureRow = row - g.topBar;
        want = pictureRow >= 0 && pictureRow < g.pictureHeight
                   ? palette()[shown[pictureRow * width + col]]
                   : 0u;
      }
      ASSERT_EQ(host[static_cast<size_t>(row) * pitch + col], want) << row << "," << col;
    }
  }
  // The next frame starts unpresented: its output is presentPicture's again.
  setupFrame(host.data(), width, height, pitch);
  EXPECT_EQ(presentedPictureOrigin(), nullptr);
}

// Faults that crashed or corrupted before.

TEST_F(EngineWarpTest, WithoutMapsOrPicturesNothingIsWritten) {
  setupFrame(nullptr, 16, 8, 16);
  applyMovemap();  // no pictures, no maps yet
  ASSERT_EQ(allocatePictures(), 1);
  sparePicture().pixels[0] = 99;
  applyMovemap();  // pictures but no maps
  EXPECT_EQ(sparePicture().pixels[0], 99);
}

// The 32-bit blend wrapped beyond 4096 pixels; up to there the wider sum
// gives the same bits.
TEST_F(WarpTest, BlendMatchesThirtyTwoBitRuleUpTo4096) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<uint32_t> coordinate(0, (4096u << 16) - 1);
  for (int i = 0; i < 20000; i++) {
    uint32_t c0 = coordinate(gen), c1 = coordinate(gen);
    uint32_t weight = 1 + i % 254;
    uint32_t narrow = ((c1 >> 4) * (256 - weight) + (c0 >> 4) * weight) >> 4;
    ASSERT_EQ(blendMapCoordinate(c0, c1, static_cast<int32_t>(weight)), narrow)
        << c0 << " " << c1 << " " << weight;
  }
}

TEST_F(WarpTest, BlendBeyond4096DoesNotWrap) {
  EXPECT_EQ(blendMapCoordinate(4998u << 16, 4000u << 16, 128), 4499u << 16);
  EXPECT_EQ(blendMapCoordinate(8191u << 16, 8191u << 16, 77), 8191u << 16);
  EXPECT_EQ(blendMapCoordinate(0x7FFFFFFFu, 0x7FFFFFFFu, 254), 0x7FFFFFF0u);

  const int32_t width = 5000, height = 1;
  WarpPicture src = makePicture(width, height);
  src.at(4499, 0) = 12;
  std::vector<MapEntry> m0(width, MapEntry{4998 << 16, 0});
  std::vector<MapEntry> m1(width, MapEntry{4000 << 16, 0});
  WarpPicture vector = makePicture(width, height);
  WarpPicture scalar = makePicture(width, height);
  warpPicture(src.pixels(), vector.pixels(), m0.data(), m1.data(), true, 128, width, height,
              src.rows.data());
  applyMovemapScalar(src.pixels(), scalar.pixels(), m0.data(), m1.data(), true, 128, width, height,
                     src.rows.data());
  for (int32_t col = 0; col < width; col++) {
    ASSERT_EQ(vector.at(col, 0), 11) << "column " << col;
    ASSERT_EQ(scalar.at(col, 0), 11) << "column " << col;
  }
}

}  // namespace
}  // namespace gloam
