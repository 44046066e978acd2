// Maps in lanes against maps one pixel at a time: every library move script
// at 640x480 and 1920x1080 gives the same entries within one step of the
// 16.16 fixed point, and only on a rounding boundary; and every instruction
// set gives the same map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/movemap.h"
#include "script/compiler.h"
#include "script/diagnostics.h"
#include "script/lanes.h"
#include "script/random.h"
#include "tests/test_support.h"

using namespace gloam;
using gloam::test::libraryMoveScripts;

namespace {

std::vector<MapEntry> wholeMap(const MoveBinding* binding, int32_t width, int32_t height) {
  std::vector<MapEntry> map(static_cast<size_t>(width) * height);
  MapProgress progress = newMapProgress();
  for (int32_t row = 0; row < height; row++) {
    int32_t budget = 1 << 30;
    EXPECT_EQ(computeMapRow(binding, &progress, map.data(), width, height, row, &budget), 0);
  }
  return map;
}

class MovemapLanes : public ::testing::Test {
 protected:
  void SetUp() override { setReportMode(Console); }
  void TearDown() override {
    setLanesEnabled(true);
    setLanesVariant(-1);
  }
  // The script at path, compiled with its init's draws from seed 1 and
  // bound with a lane program.
  void bind(const std::string& path) {
    seedRandom(1);
    script = compileScript(path.c_str());
    ASSERT_NE(script, nullptr) << path;
    bindMoveScript(&binding, script);
    ASSERT_EQ(bindMoveLanes(&binding), 1) << path << " has a lane program";
  }
  void unbind() {
    releaseMoveLanes(&binding);
    releaseScript(script);
    script = nullptr;
  }
  Script* script = nullptr;
  MoveBinding binding = {};
};

// The most steps of 1/65536 an entry may move, and the share of entries
// that may move at all: a result an ulp away changes an entry only where it
// lies within an ulp of a step.
constexpr int32_t kMostSteps = 1;
constexpr double kMostDiffering = 1e-5;

}  // namespace

TEST_F(MovemapLanes, LibraryScriptsGiveTheScalarMap) {
  std::vector<std::string> scripts = libraryMoveScripts();
  ASSERT_GE(scripts.size(), 10u);
  const int32_t sizes[][2] = {{640, 480}, {1920, 1080}};
  for (const auto& size : sizes) {
    long differ = 0, entries = 0;
    int32_t steps = 0;
    for (const std::string& path : scripts) {
      ASSERT_NO_FATAL_FAILURE(bind(path));
      std::vector<MapEntry> lanes = wholeMap(&binding, size[0], size[1]);
      setLanesEnabled(false);
      std::vector<MapEntry> scalar = wholeMap(&binding, size[0], size[1]);
      setLanesEnabled(true);
      unbind();
      long here = 0;
      for (size_t i = 0; i < lanes.size(); i++) {
        int32_t d = std::max(std::abs(lanes[i].x - scalar[i].x), std::abs(lanes[i].y - scalar[i].y));
        if (d) here++;
        steps = std::max(steps, d);
      }
      EXPECT_LE(here, static_cast<long>(kMostDiffering * lanes.size()) + 1) << path << " at " << size[0];
      differ += here;
      entries += static_cast<long>(lanes.size());
    }
    EXPECT_LE(steps, kMostSteps) << size[0] << "x" << size[1];
    printf("%zu library move scripts at %dx%d: %ld of %ld entries differ, by at most %d step%s of 1/65536\n",
           scripts.size(), size[0], size[1], differ, entries, steps, steps == 1 ? "" : "s");
  }
}

TEST_F(MovemapLanes, EveryInstructionSetGivesTheSameMap) {
  for (const char* name : {"default.sms", "kaleidoscope.sms", "flower.sms"}) {
    ASSERT_NO_FATAL_FAILURE(bind(std::string(GLOAM_SOURCE_DIR) + "/library/Moves/" + name));
    setLanesVariant(LanesBaseline);
    std::vector<MapEntry> baseline = wholeMap(&binding, 331, 207);
    for (int v = LanesAvx2; v < kLanesVariants; v++) {
      if (!lanesVariantRuns(static_cast<LanesVariant>(v))) continue;
      setLanesVariant(v);
      std::vector<MapEntry> wide = wholeMap(&binding, 331, 207);
      size_t differ = 0;
      for (size_t i = 0; i < wide.size(); i++)
        if (wide[i].x != baseline[i].x || wide[i].y != baseline[i].y) differ++;
      EXPECT_EQ(differ, 0u) << name << " variant " << v;
    }
    unbind();
  }
}

// Blocks that carry state, draw numbers or loop get no lane program.
TEST_F(MovemapLanes, OtherScriptsKeepTheScalarPath) {
  const char* texts[] = {
      "(declare init (set $d 0)) (declare move (set $d (+ $d 0.001)) (set $srcX (+ $x $d)))",
      "(declare move (set $srcX (+ $x (rnd 0 0.01))))",
      "(declare move (loop $i 1 2 (set $srcX (+ $x $i))))",
  };
  for (const char* text : texts) {
    Script* s = compileText(text, strlen(text), "other.sms");
    ASSERT_NE(s, nullptr);
    MoveBinding b;
    bindMoveScript(&b, s);
    EXPECT_EQ(bindMoveLanes(&b), 0) << text;
    EXPECT_EQ(b.lanes, nullptr);
    releaseScript(s);
  }
}
