// Tests of the particle layer: binding and its count clamp, the marks and
// intensities one frame draws, and the three-slot life cycle with its start
// attempts, run on a fake tick with a seeded generator.
#include "engine/particles.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/frame.h"
#include "engine/library.h"
#include "engine/settings.h"
#include "platform/clock.h"
#include "script/builtins.h"
#include "script/compiler.h"
#include "script/diagnostics.h"
#include "script/random.h"
#include "host/pipeline.h"
#include "tests/test_support.h"

namespace gloam {
namespace {

using namespace gloam::test;

// Fixture for drawing bound scripts straight into a 512 x 512 picture. The engine is reset on both
// sides of each test, so settings and the fake clock don't carry over to the next one.
class ParticlesTest : public ::testing::Test, protected TestPicture {
 protected:
  void SetUp() override {
    resetEngine();
    setReportMode(Console);
    settings().value[LetterBoxPercent] = 100;
    // The schedule tests turn a phase's start into a frame index with (start - 5000) / 10, so this
    // value and theirs must change together.
    fakeNow = 5000;
    setTickSource(fakeTick);
    open(512, 512);
  }
  void TearDown() override {
    resetEngine();
    releaseOwned(&scripts);
  }
  // Compiles the text, leaves ownership with scripts and binds the result to its own record.
  // Returns null before a record is made if the text does not compile, so callers assert on the
  // result first.
  Script* bound(const std::string& text) {
    Script* s = compileOwned(&scripts, text, "test.sps");
    if (!s) return nullptr;
    bindParticleScript(binding(s), s);
    return s;
  }
  // The record a script of the test is bound in.
  ParticleBindings* binding(Script* s) { return &records[s]; }

  std::vector<Script*> scripts;
  // A map keeps its elements in place as others are added, so a pointer from binding() stays good
  // while a test binds more scripts.
  std::map<Script*, ParticleBindings> records;
};

// The count is cut to a whole number and kept within 1 to 255: 7.9 gives 7, -3 gives 1 and 256
// gives 255.
TEST_F(ParticlesTest, CountIsClamped) {
  struct Case {
    const char* value;
    int count;
  } cases[] = {{"0", 1}, {"-3", 1}, {"1", 1}, {"7.9", 7}, {"255", 255}, {"256", 255}, {"1000", 255}};
  for (const Case& c : cases) {
    Script* s = bound(format("(declare init (set $numParticles %s))", c.value));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(binding(s)->count, c.count) << c.value;
  }
}

// A script coordinate v lands on pixel 256 + 256 * v. For particle 0, x is -246 / 256, which is
// column 10, and y of -0.609375 is 256 - 156, row 100.
TEST_F(ParticlesTest, EveryParticleRunsAndDraws) {
  // Particle p is a point-sized mark at column 10 + p of row 100.
  Script* s = bound(
      "(declare init (set $numParticles 20))"
      "(declare newFrame (set $frames (+ $frames 1)))"
      "(declare particle (set $size 0.004) (set $x (/ (- (+ 10 $particle) 256) 256)) (set $y -0.609375))");
  ASSERT_NE(s, nullptr);
  drawParticleScript(binding(s), W, H, 0.0);
  // One draw runs newFrame once but the particle block 20 times, with the index going from 0 to 19
  // and left at its last value.
  EXPECT_EQ(getVariable(s, "frames"), 1);
  EXPECT_EQ(getVariable(s, "Particle"), 19);
  EXPECT_EQ(countDrawn(), 20);
  for (int p = 0; p < 20; ++p) EXPECT_NE(at(10 + p, 100), 0) << p;
}

// One particle at the centre of the 512 x 512 picture.
static const char* kMarkScript =
    "(declare init (set $numParticles 1))"
    "(declare particle (set $size %g) (set $fade %g) (set $style %g) (set $xend 0.5))";

// The value is 255 * (1 - fade) * (1 - f), cut to a whole number: an f of 0.25 gives 191.25,
// stored as 191. A negative fade or f counts as 0, and a NaN f draws black.
TEST_F(ParticlesTest, IntensityIsTheFadeBaseTimesTheSystemFade) {
  struct Case {
    double size, fade, f;
    int value;
  } cases[] = {
      {0.015625, 0, 0, 255},   {0.015625, 0, 0.5, 127}, {0.015625, 0, 1, 0},
      {0.015625, 0.5, 0, 127}, {0.015625, 0, 0.25, 191}, {0.015625, -2, 0, 255},
      {0.015625, 0, -1, 255},  {0.001, 0, 0, 16},       {0.015625, 0, NAN, 0},
  };
  for (const Case& c : cases) {
    // The background is 9 so that a mark drawn with value 0 can be told from no mark at all.
    clear(9);
    Script* s = bound(format(kMarkScript, c.size, c.fade, 0.0));
    ASSERT_NE(s, nullptr);
    drawParticleScript(binding(s), W, H, c.f);
    EXPECT_EQ(at(256, 256), c.value) << c.size << " " << c.fade << " " << c.f;
  }
}

// The style is cut to a whole number before it is compared, so 2.7 is still a line. The line runs
// from x = 0 to $xend = 0.5, which is 0.5 * 256 = 128 pixels.
TEST_F(ParticlesTest, StyleTwoDrawsALineOtherStylesADisc) {
  struct Case {
    double style;
    int pixels;
  } cases[] = {{2, 128}, {2.7, 128}, {1, 9}, {3, 9}, {0, 9}, {-2, 9}};
  for (const Case& c : cases) {
    clear();
    Script* s = bound(format(kMarkScript, 0.015625, 0.0, c.style));
    ASSERT_NE(s, nullptr);
    drawParticleScript(binding(s), W, H, 0.0);
    EXPECT_EQ(countDrawn(), c.pixels) << c.style;
    EXPECT_EQ(at(256, 256), 255) << c.style;
  }
}

TEST_F(ParticlesTest, AScriptWithoutAParticleBlockDrawsNothing) {
  Script* s = bound("(declare init (set $numParticles 5)) (declare newFrame (set $n 1))");
  ASSERT_NE(s, nullptr);
  drawParticleScript(binding(s), W, H, 0.0);
  EXPECT_EQ(countDrawn(), 0);
  // The newFrame block is not run either when there is no particle block to follow it.
  EXPECT_EQ(getVariable(s, "n"), 0);
}

// The styles come out as 0, 1, 2 and 0 for the four particles, so both discs and a line meet the
// huge coordinates.
TEST_F(ParticlesTest, NonFiniteValuesDrawInsideThePicture) {
  Script* s = bound(
      "(declare init (set $numParticles 4))"
      "(declare particle (set $x (* 1e300 (- $particle 1.5))) (set $y (/ 1 0)) (set $size 1e12)"
      " (set $fade (- 0 1e300)) (set $xend (* $x -1)) (set $style (% $particle 3)))");
  ASSERT_NE(s, nullptr);
  drawParticleScript(binding(s), W, H, 0.0);
  // One index serves rows and columns because the picture is square.
  for (int i = 0; i < W; ++i) {
    EXPECT_EQ(at(i, 0), 0);
    EXPECT_EQ(at(i, H - 1), 0);
    EXPECT_EQ(at(0, i), 0);
    EXPECT_EQ(at(W - 1, i), 0);
  }
}

// The life cycle, with a Particle library in a temporary directory.
class ParticleScheduleTest : public ParticlesTest {
 protected:
  void load(int scripts) {
    ASSERT_NO_FATAL_FAILURE(makeTempDir("gloam-particles-", &dir));
    std::filesystem::create_directory(dir + "/Particle");
    for (int i = 0; i < scripts; ++i)
      ASSERT_NO_FATAL_FAILURE(writeFile(format("%s/Particle/p%d.sps", dir.c_str(), i),
                                        "(declare init (set $numParticles 1)) (declare particle (set $size 0.015625))\n"));
    ASSERT_NO_FATAL_FAILURE(loadLibraryIn(dir, Particle));
    ASSERT_EQ(libraryCount(Particle), scripts);
    // Seeded after the load, so the random sequence a test sees does not depend on what loading
    // does.
    seedRandom(11);
  }
  void TearDown() override {
    ParticlesTest::TearDown();
    resetLibraries();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // Sets the percentage together with the fraction derived from it, 100 giving 1.0, so the two
  // agree.
  void chance(int percent) {
    settings().value[ParticleChancePercent] = percent;
    settings().particleChance = percent / 100.0;
  }
  // State 1 is the fade-in, 2 the hold and 3 the fade-out; 0 is an idle slot. Both times come from
  // frames, so they move in steps of 10 ms.
  struct Phase {
    int slot, state;
    uint32_t start, length;
  };
  // Frames 10 ms apart for ms milliseconds: every completed phase of a slot,
  // and the value the slot's mark was drawn with in each frame.
  std::vector<Phase> run(uint32_t ms, std::vector<int>* centre = nullptr) {
    std::vector<Phase> phases;
    // Slots are taken to be idle when a run begins. A test that calls run twice must have nothing
    // active in between.
    int state[kParticleSlots] = {};
    uint32_t since[kParticleSlots] = {};
    for (uint32_t end = fakeNow + ms; fakeNow < end; fakeNow += 10) {
      clear(9);
      runParticleStep();
      if (centre) centre->push_back(at(256, 256));
      int active = 0;
      for (int i = 0; i < kParticleSlots; ++i) {
        int now = particleSlot(i)->phase.state;
        active += now != 0;
        if (now == state[i]) continue;
        // A phase is recorded only when its slot leaves it, so one still going at the end of the
        // run is missing from the result.
        if (state[i] != 0) phases.push_back({i, state[i], since[i], fakeNow - since[i]});
        // A slot moves one state at a time and passes through 0 before it starts again, so even a
        // zero-length phase is seen for a frame.
        EXPECT_EQ(now, state[i] == 3 ? 0 : state[i] + 1) << "slot " << i;
        state[i] = now;
        since[i] = fakeNow;
      }
      EXPECT_EQ(particleActiveCount(), active);
    }
    return phases;
  }
  std::string dir;
};

TEST_F(ParticleScheduleTest, SystemsStartOnceASecondAndLiveThroughTheirPhases) {
  load(3);
  chance(100);
  settings().value[ParticleFade] = 10;
  settings().value[ParticleHold] = 20;
  std::vector<Phase> phases = run(30000);
  std::vector<uint32_t> starts;
  bool slotUsed[kParticleSlots] = {};
  for (const Phase& p : phases) {
    slotUsed[p.slot] = true;
    if (p.state == 1) starts.push_back(p.start);
    // Settings are in tenths of a second and each length is jittered from about half to one and a
    // half times: a hold of 20 gives 1000 to 2980 ms, a fade of 10 gives 500 to 1490 ms. The extra
    // 10 below allows for the frame that notices the end.
    uint32_t low = p.state == 2 ? 1000 : 500, high = p.state == 2 ? 2980 : 1490;
    EXPECT_GT(p.length, low) << "slot " << p.slot << " state " << p.state;
    EXPECT_LE(p.length, high + 10) << "slot " << p.slot << " state " << p.state;
  }
  ASSERT_GE(starts.size(), 6u);
  // Phases are listed in the order they ended, which across slots need not be the order they
  // started.
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts[0], 5000u);  // the first frame is already a second past the last try
  EXPECT_TRUE(slotUsed[0] && slotUsed[1] && slotUsed[2]);
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_GT(starts[i] - starts[i - 1], 1000u);
}

TEST_F(ParticleScheduleTest, OneScriptNeverRunsInTwoSlots) {
  load(1);
  chance(100);
  settings().value[ParticleFade] = 10;
  settings().value[ParticleHold] = 10;
  std::vector<Phase> phases = run(20000);
  int systems = 0;
  for (const Phase& p : phases) {
    EXPECT_EQ(p.slot, 0);
    systems += p.state == 1;
  }
  // At its longest a life is three phases of 1490 ms, and the next try comes about a second later
  // at most, so 20 s has room for three.
  EXPECT_GE(systems, 3);  // it ends and starts again
}

TEST_F(ParticleScheduleTest, NoChanceNoStartUnlessMayhemWithNothingRunning) {
  load(2);
  chance(0);
  settings().value[ParticleFade] = 10;
  // Even the shortest jittered hold would be about 5 s here, so the 260 ms seen below can only
  // come from mayhem's own hold.
  settings().value[ParticleHold] = 100;
  EXPECT_TRUE(run(5000).empty());
  EXPECT_EQ(particleActiveCount(), 0);
  settings().value[TotalMayhem] = 1;
  uint32_t first = fakeNow;
  std::vector<Phase> phases = run(20000);
  // Six phases in one slot are two whole lives, so the forced start is seen to happen again.
  ASSERT_GE(phases.size(), 6u);
  EXPECT_EQ(phases[0].start, first);
  for (const Phase& p : phases) {
    EXPECT_EQ(p.slot, 0);  // forced only while nothing runs
    if (p.state == 2) {
      // A phase ends once its length is exceeded, not reached: the frame at exactly 250 ms still
      // holds.
      EXPECT_EQ(p.length, 260u);  // 250 ms, ended on the first frame after it
    }
  }
}

TEST_F(ParticleScheduleTest, TheMarkFadesInHoldsAndFadesOut) {
  load(1);
  chance(100);
  settings().value[ParticleFade] = 10;
  settings().value[ParticleHold] = 10;
  std::vector<int> centre;
  std::vector<Phase> phases = run(4000, &centre);
  // Three phases can take close to 4.5 s, longer than this run, so finding all of them depends on
  // the seed set in load.
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(centre[0], 0);  // f is 1 on the starting frame
  size_t holdStart = (phases[1].start - 5000) / 10, fadeOutStart = (phases[2].start - 5000) / 10;
  for (size_t i = 1; i < holdStart; ++i) EXPECT_GE(centre[i], centre[i - 1]) << "fading in, frame " << i;
  for (size_t i = holdStart; i < fadeOutStart; ++i) EXPECT_EQ(centre[i], 255) << "holding, frame " << i;
  // The first frame after the fade-out, when the slot is idle again and the background of 9 shows
  // through.
  size_t end = fadeOutStart + phases[2].length / 10;
  for (size_t i = fadeOutStart + 1; i < end; ++i) EXPECT_LE(centre[i], centre[i - 1]) << "fading out, frame " << i;
  EXPECT_EQ(centre[end], 9);  // ended: not drawn at all
}

// Faults that crashed or corrupted before.
TEST_F(ParticleScheduleTest, AZeroLengthFadeOutIsComplete) {
  load(1);
  chance(100);
  // Makes both fades zero long, so there is no length to divide the elapsed time by; each must
  // count as finished on its first frame.
  settings().value[ParticleFade] = 0;
  settings().value[ParticleHold] = 1;
  std::vector<int> centre;
  std::vector<Phase> phases = run(3000, &centre);
  ASSERT_GE(phases.size(), 3u);
  for (const Phase& p : phases) {
    size_t frame = (p.start - 5000) / 10;
    if (p.state == 1) {
      EXPECT_EQ(centre[frame], 255) << "a complete fade-in is full intensity";
    }
    if (p.state == 3) {
      EXPECT_EQ(centre[frame], 0) << "a complete fade-out is invisible";
    }
  }
}

}  // namespace
}  // namespace gloam
