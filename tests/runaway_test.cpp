// Runaway scripts: an endless loop in any block a layer runs ends with the
// evaluation budget, the frame completes, the script gives way to its kind's
// default for the rest of its turn, and "Script took too long" is reported
// once. Run-time messages are shown once a turn, not once an evaluation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/library.h"
#include "engine/particles.h"
#include "engine/settings.h"
#include "engine/sound.h"
#include "host/pipeline.h"
#include "platform/clock.h"
#include "script/diagnostics.h"
#include "script/random.h"
#include "tests/test_support.h"

using namespace gloam;
using namespace gloam::test;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kWidth = 64, kHeight = 48;

std::vector<std::string> messages;  // what the message sink was handed

void collectMessage(const char* caption, const char* text) { messages.push_back(std::string(caption) + ": " + text); }

int countMessages(const std::string& text) {
  int n = 0;
  for (const std::string& m : messages) n += m == text;
  return n;
}

class Runaway : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeTempDir("gloam-runaway-", &dir));
    ASSERT_NO_FATAL_FAILURE(enterDir(dir, &home));
    for (const char* folder : {"Moves", "Color", "WaveForm", "Particle"}) ASSERT_EQ(mkdir(folder, 0755), 0);
    startEngine();
    fakeNow = 1000;  // runs on across the engine's restarts within a test
    fakeStep = 0;
    seedRandom(3);
    messages.clear();
    pixels.assign(kWidth * kHeight, 0);
  }
  void TearDown() override {
    resetEngine();
    ASSERT_NO_FATAL_FAILURE(leaveDir(home));
    ASSERT_EQ(removeTree(dir), 0);
  }
  // The engine from load on the fake clock, messages collected, with holds
  // and fades of many seconds, so that a test's few frames stay in one turn
  // of each script.
  static void startEngine() {
    resetEngine();  // the settings, the clock and the message sink included
    setTickSource(fakeTick);
    setMessageSink(collectMessage);
    setScriptDebugging(true);
    for (SettingKey key : {MovemapHold, MovemapFade, ColormapHold, ColormapFade, WaveformHold, WaveformFade,
                           ParticleHold, ParticleFade})
      settings().value[key] = 300;
    settings().value[LetterBoxPercent] = 100;
    settings().value[DisableTitleScreen] = 1;  // the map is computed from the first frame
    settings().particleChance = 1.0;            // a particle system starts at the first try
  }
  void frames(int n) {
    static SoundFrame sound;
    for (int i = 0; i < n; i++) {
      renderFrame(pixels.data(), kWidth, kHeight, kWidth, &sound);
      fakeNow += 20;
    }
  }
  std::string dir, home;
  std::vector<uint32_t> pixels;
};

TEST_F(Runaway, EveryBlockKindFinishesItsFrameAndFallsBack) {
  const struct {
    ScriptKind kind;
    const char* file;
    const char* text;
  } cases[] = {
      {Move, "Moves/spin.sms", "(declare init (while 1 (+= $n 1))) (declare move (set $srcX $x))"},
      {Move, "Moves/spin.sms", "(declare move (loop $i 0 1e12 (+= $n 1)))"},
      {Color, "Color/spin.scs", "(declare init (while 1 (+= $n 1))) (declare color (set $r 1))"},
      // A WHILE whose counter is never advanced.
      {Color, "Color/spin.scs", "(declare color (set $c 0) (while (< $c 1) (+= $n 1)))"},
      {Waveform, "WaveForm/spin.sws", "(declare init (set $paths 1) (set $steps 16) (while 1 (+= $n 1)))"},
      {Waveform, "WaveForm/spin.sws",
       "(declare init (set $paths 1) (set $steps 16)) (declare newline (while 1 (+= $n 1))) "
       "(declare waveform (set $x0 0))"},
      {Waveform, "WaveForm/spin.sws",
       "(declare init (set $paths 1) (set $steps 16)) (declare waveform (loop $i 0 1e12 (+= $n 1)))"},
      {Particle, "Particle/spin.sps",
       "(declare init (set $numParticles 4) (while 1 (+= $n 1))) (declare particle (set $x 0))"},
      {Particle, "Particle/spin.sps",
       "(declare init (set $numParticles 4)) (declare newFrame (while 1 (+= $n 1))) (declare particle (set $x 0))"},
      {Particle, "Particle/spin.sps", "(declare init (set $numParticles 4)) (declare particle (while 1 (+= $n 1)))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_NO_FATAL_FAILURE(writeFile(c.file, c.text));
    startEngine();
    loadAllLibraries();
    ASSERT_EQ(libraryCount(c.kind), 1);
    Script* runaway = libraryScript(c.kind, 0);
    messages.clear();
    frames(1);  // returns: the loop ended with the budget
    double passes = getVariable(runaway, "n");
    EXPECT_GT(passes, 0.0) << "the loop ran";
    frames(3);
    EXPECT_EQ(getVariable(runaway, "n"), passes) << "abandoned for the rest of its turn";
    std::string name = std::string(c.file).substr(std::string(c.file).find('/') + 1);
    EXPECT_EQ(countMessages("Warble Runtime Error: Sciprt: " + name + "\n\nScript took too long"), 1);
    if (c.kind == Particle) {
      for (int i = 0; i < kParticleSlots; i++) EXPECT_NE(particleSlot(i)->current.script, runaway);
    } else {
      EXPECT_EQ(getVariable(builtinScript(c.kind), "Pi"), kPi) << "the default took its place";
    }
    ASSERT_EQ(unlink(c.file), 0);
  }
}

// A message raised in every evaluation of a block shows once in the
// script's turn, and once more when its next turn begins.
TEST_F(Runaway, ARuntimeErrorIsShownOncePerTurn) {
  ASSERT_NO_FATAL_FAILURE(writeFile("Color/div.scs", "(declare color (/= $x 0) (set $r 1))"));
  settings().value[ColormapHold] = 10;  // a second, jittered
  settings().value[ColormapFade] = 10;
  settings().value[TotalMayhem] = 0;
  loadAllLibraries();
  const std::string divide = "Warble Runtime Error: Sciprt: div.scs\n\nDivide by Zero (/=)";
  frames(5);  // 256 evaluations a frame
  EXPECT_EQ(countMessages(divide), 1);
  for (int i = 0; i < 200 && countMessages(divide) < 2; i++) frames(1);  // the hold ends, the fade picks it again
  EXPECT_EQ(countMessages(divide), 2);
  EXPECT_EQ(messages.size(), 2u);
}

}  // namespace
