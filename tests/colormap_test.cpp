// The colormap layer: palettes from HSV and RGB answers, when a script is
// evaluated, and the hold and cross-fade schedule driven by a fake tick
// source.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "engine/colormap.h"
#include "engine/frame.h"
#include "engine/library.h"
#include "engine/settings.h"
#include "engine/sound.h"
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

// Red in one palette evaluation, blue in the next: the flag turns at entry 0
// and binding clears it, so a fade onto itself runs from red to blue.
const char* kRedThenBlue =
    "(declare init (set $flip 0))"
    "(declare color (if (== $value 0) (set $flip (! $flip))) (set $r $flip) (set $b (! $flip)))";

// Counts its evaluations; red everywhere.
const char* kCounter = "(declare color (set $calls (+ $calls 1)) (set $r 1))";

struct ColorLayer {
  using Binding = ColorBinding;
  static constexpr ScriptKind kind = Color;
  static constexpr const char* folder = "Color";
  static constexpr const char* file = "only.scs";
  static constexpr const char* name = "test.scs";
  static void bind(ColorBinding* b, Script* s) { bindColorScript(b, s); }
  static void step() { scheduleColormap(); }
};

class Colormap : public LayerTest<ColorLayer> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startWorld("colormap_test_", 0, 11));
    settings().value[ColormapHold] = 130;
    settings().value[ColormapFade] = 30;
  }
};

bool paletteIs(uint32_t colour) {
  for (int i = 0; i < kPaletteSize; ++i)
    if (palette()[i] != colour) return false;
  return true;
}

TEST_F(Colormap, DefaultScriptAtTimeZero) {
  Script* s = bound(builtinDefaultSource(Color));
  ASSERT_NE(s, nullptr);
  uint32_t pal[kPaletteSize] = {};
  computePalette(binding(s), pal, true);
  EXPECT_EQ(pal[0], 0x00000000u);
  EXPECT_EQ(pal[128], 0x00FF0000u);
  EXPECT_EQ(pal[255], 0x00FFFEFEu);
  // The conversion leaves its working values of entry 255 in H, S and V.
  EXPECT_EQ(getVariable(s, "H"), 1.0);
  EXPECT_EQ(getVariable(s, "S"), 0.0078125);
  EXPECT_EQ(getVariable(s, "V"), 256.0);
}

TEST_F(Colormap, HsvSectors) {
  struct Case {
    double h, s, v;
    uint32_t expected;
  } cases[] = {
      {0.0625, 1, 1, 0xFF6000},  // sector 0
      {0.25, 1, 1, 0x80FF00},    // sector 1
      {0.4375, 1, 1, 0x00FFA0},  // sector 2
      {0.5625, 1, 1, 0x00A0FF},  // sector 3
      {0.75, 1, 1, 0x8000FF},    // sector 4
      {0.9375, 1, 1, 0xFF0060},  // sector 5
      {1.25, 1, 1, 0x80FF00},    // only the fraction of a turn counts
      {-0.75, 1, 1, 0x80FF00},
      {0, 0.5, 0.5, 0x804040},
      {0, 3, -2, 0x000000},  // saturation and value clamp to 0..1
      {0, -1, 9, 0xFFFFFF},
      {NAN, 1, 1, 0xFF0000},  // a hue that is not a number is sector 0
      {0, NAN, NAN, 0x000000},
  };
  Script* s = bound(
      "(declare init (set $useHSV 1)) (declare color (set $h $hue) (set $s $sat) (set $v $val))");
  ASSERT_NE(s, nullptr);
  for (const Case& c : cases) {
    setVariable(s, "hue", c.h);
    setVariable(s, "sat", c.s);
    setVariable(s, "val", c.v);
    uint32_t pal[kPaletteSize] = {};
    computePalette(binding(s), pal, true);
    EXPECT_EQ(pal[0], c.expected) << c.h << " " << c.s << " " << c.v;
    EXPECT_EQ(pal[255], c.expected) << c.h << " " << c.s << " " << c.v;
  }
}

TEST_F(Colormap, RgbComponentsClamp) {
  struct Case {
    double r, g, b;
    uint32_t expected;
  } cases[] = {
      {1.0, 0.5, -0.5, 0xFF8000},
      {0.999, 0.25, 0.0039, 0xFF4000},
      {1e300, NAN, -1e300, 0xFF0000},
      {INFINITY, -INFINITY, 0.5, 0xFF0080},
  };
  Script* s = bound("(declare color (set $r $rr) (set $g $gg) (set $b $bb))");
  ASSERT_NE(s, nullptr);
  for (const Case& c : cases) {
    setVariable(s, "rr", c.r);
    setVariable(s, "gg", c.g);
    setVariable(s, "bb", c.b);
    uint32_t pal[kPaletteSize] = {};
    computePalette(binding(s), pal, true);
    EXPECT_EQ(pal[7], c.expected) << c.r << " " << c.g << " " << c.b;
  }
}

TEST_F(Colormap, ScriptWithoutColorBlockLeavesThePalette) {
  Script* s = bound("(declare init (set $useHSV 1) (set $useTime 1))");
  ASSERT_NE(s, nullptr);
  uint32_t pal[kPaletteSize];
  for (int i = 0; i < kPaletteSize; ++i) pal[i] = 0x12345600u + i;
  computePalette(binding(s), pal, true);
  for (int i = 0; i < kPaletteSize; ++i) ASSERT_EQ(pal[i], 0x12345600u + i);
}

TEST_F(Colormap, ScriptsWithoutTimeRunOnlyWhenFresh) {
  struct Case {
    const char* init;
    int calls[4];  // evaluations after fresh = false, false, true, false
  } cases[] = {
      {"(set $useTime 0)", {256, 256, 512, 512}},
      {"(set $USETIME 1)", {256, 512, 768, 1024}},
      {"(set $uSeTiMe (- (* 1e300 1e300) (* 1e300 1e300)))", {256, 256, 512, 512}},  // NaN
  };
  const bool fresh[4] = {false, false, true, false};
  for (const Case& c : cases) {
    Script* s = bound(std::string("(declare init ") + c.init + ") " + kCounter);
    ASSERT_NE(s, nullptr);
    uint32_t pal[kPaletteSize] = {};
    for (int i = 0; i < 4; ++i) {
      computePalette(binding(s), pal, fresh[i]);
      EXPECT_EQ(getVariable(s, "calls"), c.calls[i]) << c.init << " step " << i;
    }
  }
}

TEST_F(Colormap, TimeCountsFromTheFirstEvaluationWhenRelative) {
  struct Case {
    const char* init;
    double first, later;  // Time at tick 5000, then at 7500
  } cases[] = {
      {"(set $useTime 1)", 5.0, 7.5},
      {"(set $useTime 1) (set $relativeTime 1)", 0.0, 2.5},
  };
  for (const Case& c : cases) {
    Script* s =
        bound(std::string("(declare init ") + c.init + ") (declare color (set $seen $time))");
    ASSERT_NE(s, nullptr);
    uint32_t pal[kPaletteSize] = {};
    fakeNow = 5000;
    computePalette(binding(s), pal, false);
    EXPECT_EQ(getVariable(s, "seen"), c.first) << c.init;
    fakeNow = 7500;
    computePalette(binding(s), pal, false);
    EXPECT_EQ(getVariable(s, "seen"), c.later) << c.init;
  }
}

TEST_F(Colormap, CrossFadeMixesTheThreeColourBytes) {
  libraryOf(kRedThenBlue);
  settings().value[TotalMayhem] = 1;  // holds of 250 ms
  frameAt(1000);
  EXPECT_TRUE(paletteIs(0x00FF0000));
  frameAt(1249);
  EXPECT_TRUE(paletteIs(0x00FF0000));
  frameAt(1250);  // the fade begins with the outgoing palette whole
  EXPECT_TRUE(paletteIs(0x00FF0000));
  uint32_t t = 1250;
  uint32_t halfway = 0;
  uint32_t previousRed = 0xFF;
  while (t < 1250 + 4470) {
    for (int i = 0; i < kPaletteSize; ++i) palette()[i] |= 0xAB000000u;
    frameAt(++t);
    if (palette()[0] >> 24 != 0xAB) break;  // a hold wrote whole entries again
    uint32_t red = (palette()[0] >> 16) & 0xFF;
    EXPECT_LE(red, previousRed);
    previousRed = red;
    if ((palette()[0] & 0xFFFFFF) == 0x7F007F && !halfway) {
      halfway = t;
      for (int i = 0; i < kPaletteSize; ++i) ASSERT_EQ(palette()[i], 0xAB7F007Fu) << i;
    }
  }
  ASSERT_NE(halfway, 0u);
  uint32_t length = t - 1250;  // the fade ended in the frame at t
  EXPECT_GE(length, 1500u);
  EXPECT_LE(length, 4470u);
  EXPECT_NEAR(halfway - 1250.0, length / 2.0, length / 256.0 + 1);
  EXPECT_LE(previousRed, 2u);  // nearly all blue at the end
}

TEST_F(Colormap, HoldAndFadeLengthsFollowTheSettings) {
  struct Case {
    bool mayhem;
    uint32_t holdMin, holdMax;
  } cases[] = {{false, 6500, 19370}, {true, 250, 250}};
  for (const Case& c : cases) {
    resetColormap();
    resetLibraries();
    std::string rm = "rm -rf Color";
    ASSERT_EQ(system(rm.c_str()), 0);
    libraryOf(kCounter);
    settings().value[TotalMayhem] = c.mayhem;
    Script* s = libraryScript(Color, 0);
    // Phase changes show as evaluations of a script that does not use time.
    std::vector<uint32_t> changes;
    double calls = 0;
    for (uint32_t t = 1000; changes.size() < 4 && t < 100000; ++t) {
      frameAt(t);
      if (getVariable(s, "calls") != calls) changes.push_back(t);
      calls = getVariable(s, "calls");
      ASSERT_TRUE(paletteIs(0x00FF0000)) << t;
    }
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[0], 1000u);
    for (int phase : {1, 3}) {
      EXPECT_GE(changes[phase] - changes[phase - 1], c.holdMin) << c.mayhem;
      EXPECT_LE(changes[phase] - changes[phase - 1], c.holdMax) << c.mayhem;
    }
    EXPECT_GE(changes[2] - changes[1], 1500u);  // mayhem keeps the fades' length
    EXPECT_LE(changes[2] - changes[1], 4470u);
  }
}

TEST_F(Colormap, PostedNameEndsThePhaseAtOnce) {
  if (openControlBlock() != 0) GTEST_SKIP() << "no shared control block";
  uint8_t* slot = controlBlock() + Color * kControlSlotSize;
  if (slot[0] != 0) GTEST_SKIP() << "another process is posting Color scripts";
  libraryOf(kCounter);
  writeFile("blue.scs", "(declare color (set $b 1))");
  writeFile("green.scs", "(declare color (set $g 1))");
  std::string blue = dir + "/blue.scs";
  std::string green = dir + "/green.scs";
  auto post = [&](const std::string& name) {
    snprintf(reinterpret_cast<char*>(slot + 1), kControlSlotSize - 1, "%s", name.c_str());
    slot[0] = 1;
  };
  frameAt(1000);
  frameAt(1010);
  EXPECT_STREQ(colormapShownName(), "only.scs");
  // During a hold: a fade toward the posted script begins in the same frame.
  post(blue);
  frameAt(1020);
  EXPECT_EQ(slot[0], 0);
  frameAt(2500);
  EXPECT_FALSE(paletteIs(0x00FF0000));
  EXPECT_FALSE(paletteIs(0x000000FF));
  // During a fade: the fade ends at once, and the next frame fades on.
  post(green);
  frameAt(2510);
  EXPECT_STREQ(colormapShownName(), blue.c_str());
  EXPECT_TRUE(paletteIs(0x000000FF));
  EXPECT_EQ(slot[0], 1);
  frameAt(2520);
  EXPECT_EQ(slot[0], 0);
  closeControlBlock();
}

// Faults that crashed or corrupted before.
TEST_F(Colormap, PhaseOfNoLengthIsComplete) {
  libraryOf(kRedThenBlue);
  settings().value[ColormapHold] = 0;  // settings before they were read
  settings().value[ColormapFade] = 0;
  frameAt(1000);  // hold and fade both end at once: the incoming palette whole
  EXPECT_TRUE(paletteIs(0x000000FF));
}

}  // namespace
