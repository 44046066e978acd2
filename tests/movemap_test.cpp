// The movemap layer: map coordinates, clamping, resumable rows under a time
// budget, the zoom map, and the schedule's phases, title flag and restarts,
// driven by a fake tick source.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/frame.h"
#include "engine/library.h"
#include "engine/movemap.h"
#include "engine/settings.h"
#include "platform/clock.h"
#include "platform/shared_block.h"
#include "script/compiler.h"
#include "script/diagnostics.h"
#include "script/random.h"
#include "script/script.h"
#include "tests/layer_fixture.h"
#include "tests/test_support.h"

using namespace gloam;
using namespace gloam::test;

namespace {

Script* compileMove(const std::string& text) {
  return compileText(text.data(), text.size(), "test.sms");
}

const char* kRecorder =
    "(declare init (set $useAspect $aspect))"
    "(declare move (if (== $n 0) (set $firstX $x)) (set $n (+ $n 1))"
    " (set $lastX $x) (set $lastY $y))";

class Movemap : public LayerTest<MoveLayer> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startWorld("movemap_test_", 1000, 7));
    settings().value[MovemapHold] = 150;
    settings().value[MovemapFade] = 30;
    setSize(16, 8);
  }
  void setSize(int32_t width, int32_t height) {
    frameGeometry().width = width;
    frameGeometry().pictureHeight = height;
  }
  MapProgress progress = newMapProgress();  // of the maps the test computes row by row
};

void expectIdentity(const MapEntry* map, int32_t width, int32_t height) {
  for (int32_t r = 0; r < height; ++r)
    for (int32_t c = 0; c < width; ++c) {
      const MapEntry& e = map[r * width + c];
      ASSERT_NEAR(e.x, c * 65536, 1) << r << "," << c;
      ASSERT_NEAR(e.y, r * 65536, 1) << r << "," << c;
    }
}

TEST_F(Movemap, NormalisedCoordinatesOf640By320) {
  struct Case {
    int aspect;
    int32_t row;
    double firstX, lastX, y;
  } cases[] = {
      {0, 0, -1.0, 319.0 / 320, -1.0},
      {0, 319, -1.0, 319.0 / 320, 159.0 / 160},
      {1, 0, -1.0, 319.0 / 320, -0.5},
      {1, 319, -1.0, 319.0 / 320, 159.0 / 320},
  };
  std::vector<MapEntry> map(640 * 320);
  for (const Case& c : cases) {
    Script* s = compileMove(kRecorder);
    ASSERT_NE(s, nullptr);
    owned.push_back(s);
    setVariable(s, "aspect", c.aspect);
    bindMoveScript(binding(s), s);
    int32_t budget = 1000;
    ASSERT_EQ(computeMapRow(binding(s), &progress, map.data(), 640, 320, c.row, &budget), 0);
    EXPECT_DOUBLE_EQ(getVariable(s, "firstX"), c.firstX) << c.aspect << " row " << c.row;
    EXPECT_DOUBLE_EQ(getVariable(s, "lastX"), c.lastX) << c.aspect << " row " << c.row;
    EXPECT_DOUBLE_EQ(getVariable(s, "lastY"), c.y) << c.aspect << " row " << c.row;
    EXPECT_DOUBLE_EQ(getVariable(s, "n"), 640);
  }
}

TEST_F(Movemap, ResultsAreClampedIntoThePicture) {
  struct Case {
    const char* move;
    int32_t x, y;  // expected entry in a 16 x 8 map, the same for every pixel
  } cases[] = {
      {"(set $srcX 5)", 15 << 16, -1},  // y stays the row's own
      {"(set $srcX -7) (set $srcY 3)", 0, 7 << 16},
      {"(set $srcX 1e300) (set $srcY -1e300)", 15 << 16, 0},
      {"(set $srcX (* 1e300 1e300)) (set $srcY (- 0 (* 1e300 1e300)))", 15 << 16, 0},
      {"(set $inf (* 1e300 1e300)) (set $srcX (- $inf $inf)) (set $srcY (- $inf $inf))", 0, 0},
      {"(set $srcRadius (* 1e300 1e300)) (set $srcTheta 0)", 15 << 16, 0},  // inf x sin 0 is NaN
      {"(set $inf (* 1e300 1e300)) (set $srcRadius (- $inf $inf))", 0, 0},
  };
  for (const Case& c : cases) {
    bool polar = strstr(c.move, "srcRadius") != nullptr;
    std::string text = std::string("(declare init (set $usePolar ") + (polar ? "1" : "0") +
                       ")) (declare move " + c.move + ")";
    Script* s = bound(text);
    ASSERT_NE(s, nullptr);
    std::vector<MapEntry> map(16 * 8);
    for (int32_t row = 0; row < 8; ++row) {
      int32_t budget = 1000;
      ASSERT_EQ(computeMapRow(binding(s), &progress, map.data(), 16, 8, row, &budget), 0);
    }
    for (int32_t i = 0; i < 16 * 8; ++i) {
      int32_t row = i / 16;
      ASSERT_EQ(map[i].x, c.x) << c.move << " at " << i;
      if (c.y >= 0)
        ASSERT_EQ(map[i].y, c.y) << c.move << " at " << i;
      else
        ASSERT_NEAR(map[i].y, row * 65536, 1) << c.move << " at " << i;
    }
  }
}

TEST_F(Movemap, ScriptWithoutMoveBlockGivesTheIdentity) {
  Script* s = bound("(declare init (set $useAspect 1) (set $usePolar 1))");
  ASSERT_NE(s, nullptr);
  double x = 0, y = 0;
  mapPoint(binding(s), 0.25, -0.75, &x, &y);
  EXPECT_EQ(x, 0.25);
  EXPECT_EQ(y, -0.75);
  std::vector<MapEntry> map(17 * 9);
  for (int32_t row = 0; row < 9; ++row) {
    int32_t budget = 1000;
    ASSERT_EQ(computeMapRow(binding(s), &progress, map.data(), 17, 9, row, &budget), 0);
  }
  expectIdentity(map.data(), 17, 9);
}

TEST_F(Movemap, PolarScriptsSeeRadiusAndTheta) {
  Script* s =
      bound("(declare init (set $usePolar 1)) (declare move (set $srcTheta (+ $theta $pi)))");
  ASSERT_NE(s, nullptr);
  double x = 0, y = 0;
  mapPoint(binding(s), 0.3, 0.4, &x, &y);  // half a turn about the centre
  EXPECT_NEAR(x, -0.3, 1e-12);
  EXPECT_NEAR(y, -0.4, 1e-12);
  EXPECT_NEAR(getVariable(s, "Radius"), 0.5, 1e-15);
}

TEST_F(Movemap, RowsReadTheClockEverySixteenPixelsAndResume) {
  Script* s = bound("(declare init (set $useAspect 0))");
  ASSERT_NE(s, nullptr);
  std::vector<MapEntry> map(64 * 2);
  // A still clock: the row is done in one call, whole, and costs nothing.
  int32_t budget = 5;
  ASSERT_EQ(computeMapRow(binding(s), &progress, map.data(), 64, 2, 1, &budget), 0);
  for (int32_t c = 0; c < 64; ++c) ASSERT_EQ(map[64 + c].x, c << 16) << c;
  EXPECT_EQ(budget, 5);
  // A clock that moves 1 ms a read: the check before column 48 sees 3 ms.
  fakeStep = 1;
  budget = 2;
  ASSERT_EQ(computeMapRow(binding(s), &progress, map.data(), 64, 2, 0, &budget), -1);
  EXPECT_EQ(budget, -1);
  EXPECT_EQ(map[47].x, 47 << 16);
  EXPECT_EQ(map[48].x, 0);  // not yet written
  // The next call goes on at column 48 and reports the time of the rest.
  budget = 10;
  ASSERT_EQ(computeMapRow(binding(s), &progress, map.data(), 64, 2, 0, &budget), 0);
  EXPECT_EQ(budget, 10 - 1);
  expectIdentity(map.data(), 64, 1);
  // An interrupted row is dropped when another row comes first.
  budget = 0;
  ASSERT_EQ(computeMapRow(binding(s), &progress, map.data(), 64, 2, 0, &budget), -1);
  memset(map.data(), 0, map.size() * sizeof(MapEntry));
  budget = 100;
  ASSERT_EQ(computeMapRow(binding(s), &progress, map.data(), 64, 2, 1, &budget), 0);
  ASSERT_EQ(computeMapRow(binding(s), &progress, map.data(), 64, 2, 0, &budget), 0);
  expectIdentity(map.data(), 64, 2);
}

TEST_F(Movemap, ZoomMapWhenTheTitleScreenIsDisabled) {
  struct Case {
    bool merge;
  } cases[] = {{false}, {true}};
  for (const Case& c : cases) {
    resetMovemap();
    settings().value[DisableTitleScreen] = 1;
    settings().value[MapConstantMerge] = c.merge;
    setSize(640, 4);
    ASSERT_EQ(allocateMaps(), 1);
    ASSERT_EQ(allocateMaps(), 0);
    const MapEntry* zoom = movemap(0);
    ASSERT_NE(zoom, nullptr);
    EXPECT_EQ(zoom[0].x, 331520);
    EXPECT_EQ(zoom[639].x, 41547020);
    EXPECT_EQ(zoom[0].y, 2 * 1036);  // row 0, centre row 2
    EXPECT_EQ(zoom[3 * 640 + 320].x, 320 << 16);
    EXPECT_EQ(zoom[3 * 640 + 320].y, 64500 + (2 << 16));
    if (c.merge) {
      EXPECT_EQ(memcmp(zoom, movemap(1), 640 * 4 * sizeof(MapEntry)), 0);
    }
  }
}

TEST_F(Movemap, TitleScreenEndsWhenTheFirstMapIsReadyAndAfter1500ms) {
  libraryOf("(declare init (set $useAspect 0))");
  frameAt(1000);
  EXPECT_FALSE(titleOver());
  EXPECT_STREQ(movemapShownName(), "None");
  // While the title shows, map 0 keeps every pixel in place.
  expectIdentity(movemap(0), 16, 8);
  const MapEntry* computed = movemap(1);
  expectIdentity(computed, 16, 8);  // complete in the first frame
  frameAt(2499);
  EXPECT_FALSE(titleOver());
  EXPECT_FALSE(movemapFading());
  frameAt(2500);
  EXPECT_TRUE(titleOver());
  // A fade of no length: the next frame switches maps without a cross-fade.
  frameAt(2501);
  EXPECT_TRUE(titleOver());
  EXPECT_FALSE(movemapFading());
  EXPECT_EQ(movemap(0), computed);
  EXPECT_STREQ(movemapShownName(), "only.sms");
}

TEST_F(Movemap, SlowFirstMapKeepsTheTitleUntilItIsComplete) {
  libraryOf("(declare init (set $useAspect 0))");
  setSize(16, 200);
  fakeStep = 1;  // every read of the clock takes 1 ms
  uint32_t t = 1000;
  int frames = 0;
  while (!titleOver() || frames == 0) {
    frameAt(t);
    t = fakeNow + 100;
    ASSERT_LT(++frames, 100);
  }
  // 200 rows at two reads a row do not fit in one 25 ms frame.
  EXPECT_GT(frames, 1);
  EXPECT_GE(fakeNow, 2500u);
  expectIdentity(movemap(1), 16, 200);
}

TEST_F(Movemap, HoldThenCrossFadeWithoutMerge) {
  libraryOf("(declare init (set $useAspect 0))");
  settings().value[DisableTitleScreen] = 1;
  frameAt(1000);
  EXPECT_TRUE(titleOver());
  // First hold: 3750 to 11175 ms; the map is ready at once.
  uint32_t t = 1000;
  while (!movemapFading()) {
    frameAt(t += 5);
    ASSERT_LE(t, 1000u + 11175u + 5);
  }
  EXPECT_GE(t, 1000u + 3750u);
  EXPECT_EQ(movemapWeight(), 255);
  const MapEntry* next = movemap(1);
  // The weight falls to 0 over a fade of 1500 to 4470 ms, no rows computed.
  uint32_t fadeStart = t;
  int32_t previous = 255;
  while (movemapFading()) {
    frameAt(t += 5);
    if (movemapFading()) {
      EXPECT_LE(movemapWeight(), previous);
      previous = movemapWeight();
    }
    ASSERT_LE(t, fadeStart + 4470u + 5);
  }
  EXPECT_GE(t - fadeStart, 1500u - 25);  // ends once the weight rounds to 0
  EXPECT_EQ(movemap(0), next);
  EXPECT_STREQ(movemapShownName(), "only.sms");
}

TEST_F(Movemap, MayhemReplacesEachMapAsSoonAsItIsComplete) {
  libraryOf("(declare init (set $useAspect 0))");
  settings().value[DisableTitleScreen] = 1;
  settings().value[MapConstantMerge] = 1;
  settings().value[TotalMayhem] = 1;
  setSize(16, 64);
  fakeStep = 1;  // two reads a row: 15 rows fill a 15 ms frame
  struct Step {
    int32_t weight;
    bool rotated;
  } steps[] = {{255, false}, {196, false}, {136, false}, {76, false},
               {255, true},  {255, false}, {196, false}};
  for (const Step& s : steps) {
    const MapEntry* computing = movemap(2);
    frameAt(fakeNow + 10);
    EXPECT_TRUE(movemapFading());
    EXPECT_EQ(movemapWeight(), s.weight);
    EXPECT_EQ(movemap(1) == computing, s.rotated);
  }
}

TEST_F(Movemap, MergeWaitsForTheHoldEndAndBlendsOnTime) {
  libraryOf("(declare init (set $useAspect 0))");
  settings().value[DisableTitleScreen] = 1;
  settings().value[MapConstantMerge] = 1;
  settings().value[MovemapHold] = 10;  // first hold 250 to 745 ms
  settings().value[MovemapFade] = 10;  // 500 to 1490 ms
  frameAt(1000);
  const MapEntry* target = movemap(1);
  uint32_t t = 1000;
  while (movemap(1) == target) {
    frameAt(t += 5);
    ASSERT_LE(t, 1000u + 745u + 5);
    EXPECT_TRUE(movemapFading());
    EXPECT_GE(movemapWeight(), 1);
  }
  EXPECT_GE(t, 1000u + 250u);
  EXPECT_EQ(movemapWeight(), 255);
  // The next map is complete in the frame after; from then on the weight
  // follows the time left of a hold that is also the fade, down toward 1.
  target = movemap(1);
  frameAt(t += 5);
  frameAt(t += 5);
  int32_t previous = movemapWeight();
  EXPECT_GE(previous, 245);
  EXPECT_LT(previous, 255);
  while (true) {
    frameAt(t += 5);
    if (movemap(1) != target) break;
    EXPECT_LE(movemapWeight(), previous);
    previous = movemapWeight();
    ASSERT_LE(t, 1000u + 2 * 745u + 20);
  }
  EXPECT_LE(previous, 6);
}

TEST_F(Movemap, PostedScriptReplacesTheCurrentOneAtOnce) {
  if (openControlBlock() != 0) GTEST_SKIP() << "no shared control block";
  uint8_t* slot = controlBlock() + Move * kControlSlotSize;
  if (slot[0] != 0) GTEST_SKIP() << "another process is posting Move scripts";
  libraryOf("(declare init (set $useAspect 0))");
  writeFile("posted.sms", "(declare move (set $srcX 5))");
  std::string posted = dir + "/posted.sms";
  settings().value[DisableTitleScreen] = 1;
  frameAt(1000);
  frameAt(1010);
  ASSERT_FALSE(movemapFading());  // holding for at least 3750 ms
  snprintf(reinterpret_cast<char*>(slot + 1), kControlSlotSize - 1, "%s", posted.c_str());
  slot[0] = 1;
  frameAt(1020);
  EXPECT_EQ(slot[0], 0);
  // Its map is complete in the frame and the hold ends now: the fade begins.
  EXPECT_TRUE(movemapFading());
  EXPECT_EQ(movemap(1)[0].x, 15 << 16);
  uint32_t t = 1020;
  while (movemapFading()) frameAt(t += 10);
  EXPECT_STREQ(movemapShownName(), posted.c_str());
  closeControlBlock();
}

// The name shown is always that of the map in use: a post replaces the
// script still computing without naming it, and a post during a cross-fade
// ends the fade, so the posted script's own map shows under its name.
TEST_F(Movemap, APostedScriptIsNamedOnlyWithItsOwnMap) {
  if (openControlBlock() != 0) GTEST_SKIP() << "no shared control block";
  uint8_t* slot = controlBlock() + Move * kControlSlotSize;
  if (slot[0] != 0) GTEST_SKIP() << "another process is posting Move scripts";
  libraryOf("(declare init (set $useAspect 0))");
  writeFile("posted.sms", "(declare move (set $srcX 5))");
  std::string posted = dir + "/posted.sms";
  auto post = [&] {
    snprintf(reinterpret_cast<char*>(slot + 1), kControlSlotSize - 1, "%s", posted.c_str());
    slot[0] = 1;
  };
  settings().value[DisableTitleScreen] = 1;
  frameAt(1000);
  frameAt(1010);
  ASSERT_STREQ(movemapShownName(), "None");  // the zoom map, no script's yet
  post();
  frameAt(1020);
  EXPECT_STREQ(movemapShownName(), "None") << "named before its map shows";
  uint32_t t = 1020;
  while (strcmp(movemapShownName(), posted.c_str()) != 0) {
    frameAt(t += 10);
    ASSERT_LE(t, 1020u + 5000u);
  }
  EXPECT_EQ(movemap(0)[0].x, 15 << 16);
  // The library's script comes next; posted again while it fades in.
  while (!movemapFading()) {
    frameAt(t += 10);
    ASSERT_LE(t, 30000u);
  }
  frameAt(t += 10);
  ASSERT_TRUE(movemapFading());
  post();
  frameAt(t += 10);
  EXPECT_EQ(slot[0], 0);
  EXPECT_STREQ(movemapShownName(), "only.sms");
  EXPECT_EQ(movemap(0)[0].x, 0) << "the map that was fading in is in use";
  while (strcmp(movemapShownName(), posted.c_str()) != 0) {
    frameAt(t += 10);
    ASSERT_LE(t, 60000u);
  }
  EXPECT_EQ(movemap(0)[0].x, 15 << 16) << "named with another script's map";
  closeControlBlock();
}

// Faults that crashed or corrupted before.
TEST_F(Movemap, SizeChangeInTheMiddleOfAMapRestartsIt) {
  libraryOf("(declare init (set $useAspect 0))");
  setSize(40, 100);
  fakeStep = 1;
  frameAt(1000);
  frameAt(fakeNow + 10);  // part of the way through the first map
  frameAt(fakeNow + 10);
  setSize(24, 30);
  uint32_t resized = fakeNow + 10;
  uint32_t t = resized;
  frameAt(t);
  EXPECT_FALSE(titleOver());
  expectIdentity(movemap(0), 24, 30);
  while (!titleOver()) {
    frameAt(t = fakeNow + 10);
    ASSERT_LT(t, 10000u);
  }
  EXPECT_GE(t, resized + 1500u);
  expectIdentity(movemap(1), 24, 30);
}

TEST_F(Movemap, EmptyPictureHasMapsAndFullWeight) {
  libraryOf("(declare init (set $useAspect 0))");
  settings().value[DisableTitleScreen] = 1;
  settings().value[MapConstantMerge] = 1;
  setSize(16, 0);
  frameAt(1000);
  ASSERT_NE(movemap(0), nullptr);
  EXPECT_EQ(allocateMaps(), 0);
  EXPECT_EQ(movemapWeight(), 255);
  settings().value[MovemapFade] = 0;  // settings before they were read
  settings().value[MovemapHold] = 0;
  setSize(16, 8);
  for (uint32_t t = 1010; t < 1100; t += 10) frameAt(t);
  EXPECT_GE(movemapWeight(), 1);
}

TEST_F(Movemap, NoMoveScriptAtAllKeepsTheMaps) {
  frameAt(1000);  // nothing loaded: every pick gives none
  EXPECT_EQ(computeMapRows(5), -1);
  ASSERT_NE(movemap(0), nullptr);
  frameAt(1010);
  EXPECT_FALSE(titleOver());
}

}  // namespace
