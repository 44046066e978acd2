// Tests of the waveform layer: binding and its clamps, one frame of a script
// drawn directly, the record modes and the cross-fade pairing, and the hold
// and fade schedule run on a fake tick.
#include "engine/waveform.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/draw.h"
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

// Each test here compiles a small script, binds it into a record kept by the fixture, draws a
// frame and then reads back either pixels or the script's own variables. Sound input and time are
// both faked: the fixture owns the sample arrays handed to the engine and a tick that moves only
// when a test assigns to it. WaveformScheduleTest adds a two-script library on disk and steps that
// tick in 10 ms frames to measure holds and fades. Binding has to come before drawing, and
// recording before a cross-fade, because the later call reads what the earlier one stored.
class WaveformTest : public ::testing::Test, protected test::TestPicture {
 protected:
  void SetUp() override {
    resetEngine();
    setReportMode(Console);
    settings().value[LetterBoxPercent] = 100;
    fakeNow = 5000;
    setTickSource(fakeTick);
    // Members of the fixture start uninitialised, so silence has to be written explicitly. Tests
    // that need sound fill left and right after this point and expect the next draw to see it, so
    // the engine has to read these very arrays and not a snapshot of them.
    memset(left, 0, sizeof left);
    memset(right, 0, sizeof right);
    memset(spectrum, 0, sizeof spectrum);
    setSoundArrays({left, right, spectrum, spectrum});
  }
  void TearDown() override {
    // The engine is reset before the scripts are released, while the scripts and sample arrays it
    // was given still exist.
    resetEngine();
    releaseOwned(&scripts);
  }
  Script* compile(const std::string& text) { return compileOwned(&scripts, text, "test.sws"); }
  // Returns null when compilation fails, without creating a record, so callers assert on the
  // result before they use binding().
  Script* bound(const std::string& text) {
    Script* s = compile(text);
    if (s) bindWaveformScript(binding(s), s);
    return s;
  }
  // The record a script of the test is bound in.
  WaveformBindings* binding(Script* s) { return &records[s]; }
  // Collects rows with at least one nonzero pixel. A pixel drawn with intensity 0 on a cleared
  // picture is not noticed.
  std::set<int> drawnRows() {
    std::set<int> rows;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        if (at(x, y)) rows.insert(y);
    return rows;
  }

  int8_t left[512], right[512], spectrum[256];
  std::vector<Script*> scripts;
  std::map<Script*, WaveformBindings> records;
};

TEST_F(WaveformTest, DefaultScriptBindsOnePathOf256Steps) {
  open(640, 480);
  const char* text = builtinDefaultSource(Waveform);
  ASSERT_NE(text, nullptr);
  Script* s = bound(text);
  ASSERT_NE(s, nullptr);
  const WaveformBindings& w = *binding(s);
  EXPECT_EQ(w.paths, 1);
  EXPECT_EQ(w.steps, 256);
  EXPECT_EQ(w.blend, Replace);
  EXPECT_DOUBLE_EQ(getVariable(s, "Pi"), 3.141592653589793);
  drawWaveformScript(binding(s), W, H, 0);
  EXPECT_DOUBLE_EQ(getVariable(s, "angle"), 0.015);  // "newline" ran once
  // Variables keep the values of the last step after a draw. Step is i / steps, so it ends at
  // 255/256 and never reaches 1.
  EXPECT_DOUBLE_EQ(getVariable(s, "Step"), 255.0 / 256);
  // On silence the points lie on one line through the centre, across the
  // picture, all drawn at full intensity.
  int n = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (at(x, y)) {
        ++n;
        EXPECT_EQ(at(x, y), 255);
        // The slope equals the angle after one newline: at column 0 the line should be 320 * 0.015
        // = 4.8 rows above the centre. Two rows of slack absorb rounding.
        EXPECT_LE(std::abs(y - 240 - (x - 320) * 0.015), 2.0) << x << "," << y;
      }
  // The loop above would also pass on an empty picture, so this demands that nearly all of the 640
  // columns were hit.
  EXPECT_GE(n, 600);
}

// Each step writes the position it was given into [$pos n]; each line of the
// path is one pixel long, so the frame's pixels count its lines.
static const char* kCountingScript =
    "(declare init (set $steps %d) (set $useBlendType 1))"
    "(declare newline (set $lines (+ $lines 1)))"
    "(declare waveform (set [$pos $n] (+ (+ (* $left 128) 64) (* 128 (* $right 128))))"
    " (set $n (+ $n 1)) (set $x0 (/ (- (* $step 256) 412) 512)) (set $fade0 0.99))";

TEST_F(WaveformTest, AFrameOf256StepsSamplesEveryOtherPositionAndDraws255Lines) {
  open(1024, 64);
  for (int p = 0; p < 512; ++p) {  // position p reads back as left * 128 + 64 + 128 * right * 128
    // The script sees a sample divided by 128. For p = 300, left is 44 - 64 = -20 and right is 2,
    // and the script computes -20 + 64 + 128 * 2 = 300, so the two channels together identify the
    // position uniquely.
    left[p] = static_cast<int8_t>(p % 128 - 64);
    right[p] = static_cast<int8_t>(p / 128);
  }
  Script* s = bound(format(kCountingScript, 256));
  ASSERT_NE(s, nullptr);
  drawWaveformScript(binding(s), W, H, 0);
  EXPECT_EQ(getVariable(s, "lines"), 1);
  ASSERT_EQ(getVariable(s, "n"), 256);
  ScriptArray* pos = findArray(s, "pos");
  for (int i = 0; i < 256; ++i) ASSERT_EQ(readElement(pos, i), 2 * i) << "step " << i;
  // Step i lies at column 100 + i; the line of step i draws only that point.
  EXPECT_EQ(countDrawn(), 255);
  EXPECT_EQ(at(100, 32), 0);
  // Blend type 1 adds, and fade 0.99 gives intensity 2, so a column covered by two lines would
  // read 4. A value of 2 proves that each was drawn once.
  for (int x = 101; x <= 355; ++x) ASSERT_EQ(at(x, 32), 2) << x;
}

TEST_F(WaveformTest, ThreeStepsSampleThreePositions) {
  open(64, 64);
  for (int p = 0; p < 512; ++p) {
    left[p] = static_cast<int8_t>(p % 128 - 64);
    right[p] = static_cast<int8_t>(p / 128);
  }
  Script* s = bound(format(kCountingScript, 3));
  ASSERT_NE(s, nullptr);
  drawWaveformScript(binding(s), W, H, 0);
  ScriptArray* pos = findArray(s, "pos");
  ASSERT_EQ(getVariable(s, "n"), 3);
  EXPECT_EQ(readElement(pos, 0), 0);
  EXPECT_EQ(readElement(pos, 1), 170);
  EXPECT_EQ(readElement(pos, 2), 341);
}

// The same expression feeds both variables, so each row shows two clamps at once. Paths are held
// to 1 to 15 and steps to 2 to 512, fractions are dropped, and a step count of 0 means the default
// of 256. The undefined 0 / 0 behaves like 0 in both.
TEST_F(WaveformTest, PathsAndStepsAreClamped) {
  struct Case {
    const char* value;
    int paths, steps;
  } cases[] = {{"0", 1, 256},  {"-3", 1, 2},    {"1", 1, 2},  {"15", 15, 15}, {"16", 15, 16},
               {"40", 15, 40}, {"1000", 15, 512}, {"3", 3, 3}, {"2.9", 2, 2},  {"(/ 0 0)", 1, 256}};
  for (const Case& c : cases) {
    Script* s = bound(format("(declare init (set $paths %s) (set $steps %s))", c.value, c.value));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(binding(s)->paths, c.paths) << c.value;
    EXPECT_EQ(binding(s)->steps, c.steps) << c.value;
  }
}

// One point of path 0, at step 1 of 2.
static const char* kPointScript =
    "(declare init (set $steps 2) (set $noLines0 1) (set $useAspect %d))"
    "(declare waveform (set $x0 %g) (set $y0 %g) (set $fade0 %g))";

// A coordinate of 0 is the centre and x is scaled by half the width: 320 + 0.5 * 320 = 480.
// Without aspect, y is scaled by half the height, 160 + 0.25 * 160 = 200; with it, y uses half the
// width too, 160 + 0.25 * 320 = 240. That is why y = 0.5 falls on row 320, just outside the
// picture, when aspect is on.
TEST_F(WaveformTest, CoordinatesMapOntoThePicture) {
  open(640, 320);
  struct Case {
    int aspect;
    double x, y;
    int col, row;  // -1: clipped
  } cases[] = {
      {0, 0.5, 0, 480, 160}, {0, 1, 0, -1, -1},     {0, -1, 0, -1, -1},    {0, 0.25, 0.25, 400, 200},
      {1, 1, 0, -1, -1},     {1, 0, -1, -1, -1},    {1, 0, 0.5, -1, -1},   {1, 0.25, 0.25, 400, 240},
      {1, 0.5, -0.25, 480, 80},
  };
  for (const Case& c : cases) {
    clear();
    Script* s = bound(format(kPointScript, c.aspect, c.x, c.y, 0.0));
    ASSERT_NE(s, nullptr);
    drawWaveformScript(binding(s), W, H, 0);
    if (c.col < 0) {
      EXPECT_EQ(countDrawn(), 0) << c.aspect << " " << c.x << "," << c.y;
    } else {
      // Step 0 plots nothing even with lines off, so two steps leave exactly one point.
      EXPECT_EQ(countDrawn(), 1) << c.aspect << " " << c.x << "," << c.y;
      EXPECT_EQ(at(c.col, c.row), 255) << c.aspect << " " << c.x << "," << c.y;
    }
  }
}

// Intensity is 255 * (1 - fade) rounded down, with fade limited to 0 to 1: 0.5 gives 127.5 and so
// 127, and 0.99 gives 2.55 and so 2.
TEST_F(WaveformTest, FadeGivesTheIntensity) {
  open(64, 64);
  struct Case {
    double fade;
    int value;
  } cases[] = {{0.5, 127}, {0, 255}, {-1, 255}, {2, 0}, {0.99, 2}};
  for (const Case& c : cases) {
    // The background is 9 rather than 0 so that the fade of 2 can be told apart from no drawing:
    // its pixel must be overwritten with 0.
    clear(9);
    Script* s = bound(format(kPointScript, 0, 0.0, 0.0, c.fade));
    ASSERT_NE(s, nullptr);
    drawWaveformScript(binding(s), W, H, 0);
    EXPECT_EQ(at(32, 32), c.value) << c.fade;
  }
}

// An open path leaves its first point, column 10, undrawn. The closing line runs back from 40 and
// covers 39 to 10, so under Add the columns 11 to 39 reach 4 while both ends stay at 2. With lines
// off, the loop flag changes nothing.
TEST_F(WaveformTest, LoopClosesAndNoLinesDrawsPoints) {
  open(64, 48);
  // Four points on row 24 at columns 10, 20, 30 and 40, drawn with Add 2.
  const char* pattern =
      "(declare init (set $steps 4) (set $useBlendType 1) (set $loop0 %d) (set $noLines0 %d))"
      "(declare waveform (set $x0 (/ (- (* $step 40) 22) 32)) (set $fade0 0.99))";
  struct Case {
    int loop, noLines;
    const char* row;  // columns 10 to 40: '.' 0, '2' 2, '4' 4
  } cases[] = {
      {0, 0, ".222222222222222222222222222222"},
      {1, 0, "2444444444444444444444444444442"},
      {0, 1, "..........2.........2.........2"},
      {1, 1, "..........2.........2.........2"},
  };
  for (const Case& c : cases) {
    clear();
    Script* s = bound(format(pattern, c.loop, c.noLines));
    ASSERT_NE(s, nullptr);
    drawWaveformScript(binding(s), W, H, 0);
    std::string row;
    for (int x = 10; x <= 40; ++x) row += at(x, 24) ? static_cast<char>('0' + at(x, 24)) : '.';
    EXPECT_EQ(row, c.row) << "loop " << c.loop << " noLines " << c.noLines;
    EXPECT_EQ(drawnRows(), (std::set<int>{24}));
    EXPECT_EQ(at(9, 24) + at(41, 24), 0);
  }
}

TEST_F(WaveformTest, AScriptWithoutAWaveformBlockDrawsNothing) {
  open(64, 64);
  Script* s = bound("(declare init (set $x0 0.5)) (declare newline (set $n (+ $n 1)))");
  ASSERT_NE(s, nullptr);
  drawWaveformScript(binding(s), W, H, 0);
  EXPECT_EQ(countDrawn(), 0);
  // The newline block is skipped as well, not just the drawing.
  EXPECT_EQ(getVariable(s, "n"), 0);
}

TEST_F(WaveformTest, TimeCountsFromStartOrFromTheFirstFrame) {
  open(16, 16);
  for (int relative : {0, 1}) {
    Script* s = bound(format("(declare init (set $relativeTime %d)) (declare waveform (set $x0 0))", relative));
    ASSERT_NE(s, nullptr);
    // The previous round left the tick at 6500, so it is set back before the first frame of this
    // script.
    fakeNow = 5000;
    drawWaveformScript(binding(s), W, H, 0);
    fakeNow = 6500;
    drawWaveformScript(binding(s), W, H, 0);
    // Ticks are milliseconds and Time is in seconds. The relative clock starts at the first draw,
    // (6500 - 5000) / 1000 = 1.5, while the other counts from tick 0.
    EXPECT_DOUBLE_EQ(getVariable(s, "Time"), relative ? 1.5 : 6.5);
  }
}

// Path j of script A lies on row 10 (j + 1), path j of script B on row 12 (j + 1).
static std::string rowsScript(int paths, int rowStep) {
  std::string text = format("(declare init (set $paths %d) (set $steps 2))(declare waveform", paths);
  for (int j = 0; j < paths; ++j)
    text += format(" (set $x%d (- (* $step 3.4375) 0.84375)) (set $y%d %g)", j, j,
                   (rowStep * (j + 1) - 32) / 32.0);
  return text + ")";
}

// The pair count is that of the larger script, and the smaller one's paths are reused in turn. At
// equal weights a pair lies midway: path 0 of A on row 10 with path 3 of B on row 48 gives 29. At
// a weight of 256 the reused paths fall on rows already drawn, so only three rows appear.
TEST_F(WaveformTest, CrossFadeLendsTheSmallerScriptsPathsAgain) {
  open(64, 64);
  Script* a = bound(rowsScript(3, 10));
  Script* b = bound(rowsScript(5, 12));
  ASSERT_TRUE(a && b);
  struct Case {
    int32_t weightA, weightB;
    std::set<int> rows;
  } cases[] = {
      {128, 128, {11, 22, 33, 29, 40}},  // pairs (0,0) (1,1) (2,2) (0,3) (1,4)
      {256, 0, {10, 20, 30}},
      {0, 256, {12, 24, 36, 48, 60}},
  };
  for (const Case& c : cases) {
    clear();
    clearPathRecords();
    // The last argument selects where points go: 0 draws them, while 1 and 2 store them in the
    // record set of that number for the cross-fade.
    drawWaveformScript(binding(a), W, H, 1);
    drawWaveformScript(binding(b), W, H, 2);
    EXPECT_EQ(countDrawn(), 0);  // recording draws nothing
    drawWaveformCrossFade(3, 5, binding(a)->noLines, binding(b)->noLines, c.weightA, c.weightB);
    EXPECT_EQ(drawnRows(), c.rows) << c.weightA << "/" << c.weightB;
    EXPECT_EQ(at(5, *c.rows.begin()), 255);   // first point, position 0
    EXPECT_EQ(at(58, *c.rows.begin()), 255);  // the last step that leaves its column
    EXPECT_EQ(at(59, *c.rows.begin()), 0);    // position 510 ends where 511 begins
  }
}

TEST_F(WaveformTest, RecordedPairsJoinAllPositions) {
  open(600, 600);
  for (int set : {1, 2}) {
    recordPathPoint(set, 0, 0, 1, 1, 200);
    recordPathPoint(set, 0, 511, 512, 512, 200);
  }
  // With the last argument true, positions are plotted as separate points; with false they are
  // joined by lines. Only positions 0 and 511 were recorded, so the 510 between them come from
  // interpolation, here exactly one pixel apart on the diagonal.
  drawRecordedPathPair(0, 0, 256, 0, true);
  EXPECT_EQ(countDrawn(), 511);  // positions 0 to 510, one point each
  for (int k = 0; k < 511; ++k) ASSERT_EQ(at(1 + k, 1 + k), 200) << k;
  clear();
  drawRecordedPathPair(0, 0, 0, 256, false);
  EXPECT_EQ(countDrawn(), 510);  // lines from position k - 1 toward k
  // Joining truncates toward zero on a falling path: 10, 7, 4, 0.
  clear();
  clearPathRecords();
  for (int set : {1, 2}) {
    recordPathPoint(set, 1, 0, 20, 10, 90);
    recordPathPoint(set, 1, 3, 20, 0, 90);
    recordPathPoint(set, 1, 4, 20, 0, 90);
  }
  // Positions 1 and 2 are interpolated as 10 - 3.33 and 10 - 6.67. Dropping the fraction of the
  // offset gives 7 and 4, whereas rounding the offset down would give 6 and 3. Both sets hold the
  // same points, so the weights do not move them.
  drawRecordedPathPair(1, 1, 128, 128, true);
  std::set<int> rows = drawnRows();
  EXPECT_EQ(rows, (std::set<int>{4, 7, 10}));  // row 0 is in the clipped frame
  // A pair whose records are empty draws nothing.
  clear();
  clearPathRecords();
  const int32_t noLines[kMaxPaths] = {};
  drawWaveformCrossFade(2, 2, noLines, noLines, 128, 128);
  EXPECT_EQ(countDrawn(), 0);
}

// The schedule, with a library of two scripts and a fake tick.
class WaveformScheduleTest : public WaveformTest {
 protected:
  void SetUp() override {
    // The base setup runs first because it resets the engine; the library and the random seed are
    // prepared on top of that state.
    WaveformTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeTempDir("gloam-waveform-", &dir));
    std::filesystem::create_directory(dir + "/WaveForm");
    for (const char* name : {"one.sws", "two.sws"})
      ASSERT_NO_FATAL_FAILURE(writeFile(dir + "/WaveForm/" + name,
                                        "(declare init (set $steps 8)) (declare waveform (set $x0 (- $step 0.5)))\n"));
    ASSERT_NO_FATAL_FAILURE(loadLibraryIn(dir, Waveform));
    ASSERT_EQ(libraryCount(Waveform), 2);
    // Hold and fade times are random, so a fixed seed keeps the measured phases the same from run
    // to run.
    seedRandom(7);
    open(64, 48);
  }
  void TearDown() override {
    WaveformTest::TearDown();
    resetLibraries();
    std::filesystem::remove_all(dir);
  }
  struct Phase {
    bool fading;
    uint32_t length;
    std::string shown;  // at the phase's start
  };
  // Runs frames 10 ms apart for ms milliseconds; the completed phases.
  std::vector<Phase> run(uint32_t ms) {
    std::vector<Phase> phases;
    runWaveformStep();
    bool fading = waveformFading();
    uint32_t start = fakeNow;
    std::string shown = waveformShownName();
    for (uint32_t end = fakeNow + ms; fakeNow < end;) {
      fakeNow += 10;
      runWaveformStep();
      if (waveformFading() != fading) {
        // For a fade, the stored name is that of the outgoing script, because it was read when the
        // fade began.
        phases.push_back({fading, fakeNow - start, shown});
        if (!fading) {
          EXPECT_EQ(waveformShownName(), shown) << "the name changes only when a fade ends";
        }
        fading = waveformFading();
        start = fakeNow;
        shown = waveformShownName();
      }
    }
    return phases;
  }
  std::string dir;
};

TEST_F(WaveformScheduleTest, HoldsAndFadesLastTheirJitteredTimes) {
  settings().value[WaveformHold] = 10;
  settings().value[WaveformFade] = 20;
  std::vector<Phase> phases = run(60000);
  // Even the longest allowed pair, 1500 + 2990 ms, fits 13 times into 60 seconds, so 20 phases are
  // reached whatever the random times are.
  ASSERT_GE(phases.size(), 20u);
  for (const Phase& p : phases) {
    EXPECT_TRUE(p.shown == "one.sws" || p.shown == "two.sws") << p.shown;
    if (p.fading) {
      EXPECT_GE(p.length, 1000u);
      EXPECT_LE(p.length, 2990u);
    } else {
      // The shortest time is 50 ms per unit of the setting: 10 gives a hold of 500, and 20 gives a
      // fade of 1000.
      EXPECT_GE(p.length, 500u);
      EXPECT_LE(p.length, 1500u);
    }
  }
  EXPECT_FALSE(phases[0].fading);
}

// A hold setting of 150 would normally last at least 150 * 50 = 7500 ms. Under mayhem each hold is
// exactly 250 ms with no random part, while fades keep their usual minimum of 10 * 50 = 500 ms.
TEST_F(WaveformScheduleTest, MayhemShortensHoldsButNotFades) {
  settings().value[WaveformHold] = 150;
  settings().value[WaveformFade] = 10;
  settings().value[TotalMayhem] = 1;
  std::vector<Phase> phases = run(20000);
  ASSERT_GE(phases.size(), 10u);
  for (const Phase& p : phases) {
    if (p.fading) {
      EXPECT_GE(p.length, 500u);
    } else {
      EXPECT_EQ(p.length, 250u);
    }
  }
}

// Faults that crashed or corrupted before.
TEST_F(WaveformScheduleTest, AZeroLengthFadeIsCompleteAtOnce) {
  settings().value[WaveformHold] = 1;  // 50 to 149 ms
  settings().value[WaveformFade] = 0;
  std::vector<Phase> phases = run(3000);
  ASSERT_GE(phases.size(), 10u);
  for (const Phase& p : phases)
    if (p.fading) {
      EXPECT_EQ(p.length, 10u);  // one frame, drawn with the incoming weight
    }
}

}  // namespace
}  // namespace gloam
