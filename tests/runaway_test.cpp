// Runaway scripts: an endless loop in any block a layer runs ends with the
// evaluation budget, the frame completes, the script gives way to its kind's
// default for the rest of its turn, and "Script took too long" is reported
// once. Run-time messages are shown once a turn, not once an evaluation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/library.h"
#include "engine/movemap.h"
#include "engine/particles.h"
#include "engine/settings.h"
#include "engine/sound.h"
#include "host/pipeline.h"
#include "platform/clock.h"
#include "script/diagnostics.h"
#include "script/eval.h"
#include "script/random.h"
#include "tests/test_support.h"

using namespace gloam;
using namespace gloam::test;

namespace {

constexpr double kScriptPi = 3.141592653589793;
constexpr int kFrameWidth = 64, kFrameHeight = 48;
// A small evaluation budget, as the fuzzers keep: a runaway loop spends its
// passes in milliseconds. The time keeps its usual second, so that a test
// machine that stalls a frame never cuts an honest script; only the test of
// loop-free scripts, which must meet the time, keeps it short.
constexpr int64_t kTestPasses = 1000000;
constexpr int64_t kLoopFreeMilliseconds = 100;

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
    pixels.assign(kFrameWidth * kFrameHeight, 0);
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
    resetEngine();  // the settings, the clock, the budget and the message sink included
    setEvalBudgetLimits(kTestPasses, 0);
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
      renderFrame(pixels.data(), kFrameWidth, kFrameHeight, kFrameWidth, &sound);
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
      EXPECT_EQ(getVariable(builtinScript(c.kind), "Pi"), kScriptPi) << "the default took its place";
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

// n copies of text, grouped in BLOCKs, since a call takes at most 9999
// arguments.
std::string statements(const std::string& text, int n) {
  std::string out;
  for (int done = 0; done < n;) {
    out += "(block";
    for (int i = 0; i < 5000 && done < n; i++, done++) out += " " + text;
    out += ")\n";
  }
  return out;
}

// A large script without a loop runs into the budget's time as a loop does,
// whether it runs through the handlers or as one flat program: the frame
// completes and the default takes over.
TEST_F(Runaway, LoopFreeScriptsEndWithTheBudgetToo) {
  const std::string cases[] = {
      "(declare color " + statements("(+= $n (rnd))", 100000) + ")",  // through the handlers
      "(declare color " + statements("(+= $n (sin $n))", 100000) + ")",  // one flat program
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    ASSERT_NO_FATAL_FAILURE(writeFile("Color/big.scs", text));
    startEngine();
    setEvalBudgetLimits(kTestPasses, kLoopFreeMilliseconds);
    loadAllLibraries();
    ASSERT_EQ(libraryCount(Color), 1);
    Script* big = libraryScript(Color, 0);
    messages.clear();
    // Unchecked, a frame takes well over the budget's time: the first is
    // cut, or a later one should the machine stall the test on the way.
    const std::string tooLong = "Warble Runtime Error: Sciprt: big.scs\n\nScript took too long";
    for (int frame = 0; frame < 5 && countMessages(tooLong) == 0; frame++) frames(1);
    EXPECT_EQ(countMessages(tooLong), 1);
    double n = getVariable(big, "n");
    frames(2);
    EXPECT_EQ(getVariable(big, "n"), n) << "abandoned for the rest of its turn";
    EXPECT_EQ(getVariable(builtinScript(Color), "Pi"), kScriptPi) << "the default took its place";
  }
}

// Standard error, redirected for a test and put back at the end.
class RedirectedErrors {
 public:
  explicit RedirectedErrors(int fd) : saved(dup(STDERR_FILENO)) { dup2(fd, STDERR_FILENO); }
  ~RedirectedErrors() {
    dup2(saved, STDERR_FILENO);
    close(saved);
  }

 private:
  int saved;
};

int countLines(const std::string& text, const std::string& line) {
  int n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) n++;
  return n;
}

// ECHO writes at most 8 lines a frame for each script (the colour script
// echoes 200 values for each of 256 entries); a script that echoes a few
// values a frame has every one of them written.
TEST_F(Runaway, EchoWritesAtMostEightLinesAFrameForEachScript) {
  ASSERT_NO_FATAL_FAILURE(writeFile("Color/loud.scs", "(declare init (set $useTime 1)) (declare color " +
                                                     statements("(echo 1)", 200) + ")"));
  ASSERT_NO_FATAL_FAILURE(writeFile("WaveForm/few.sws",
                                    "(declare init (set $paths 1) (set $steps 16)) "
                                    "(declare newline (echo 2) (echo 3)) (declare waveform (set $x0 0))"));
  loadAllLibraries();
  std::string path = dir + "/errors.txt";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    RedirectedErrors redirected(fd);
    for (int frame = 0; frame < 3; frame++) {
      ASSERT_EQ(ftruncate(fd, 0), 0);
      ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
      frames(1);
      std::string text(4096, '\0');
      ssize_t n = pread(fd, &text[0], text.size(), 0);
      ASSERT_GE(n, 0);
      text.resize(static_cast<size_t>(n));
      EXPECT_EQ(countLines(text, "1.000000\n"), 8) << "frame " << frame;
      EXPECT_EQ(countLines(text, "2.000000\n3.000000\n"), 1) << "frame " << frame;
    }
  }
  close(fd);
}

// With standard error on a pipe that nobody drains, ECHO drops its lines
// instead of waiting for room, and the frames go on.
TEST_F(Runaway, EchoNeverWaitsOnAFullStream) {
  ASSERT_NO_FATAL_FAILURE(writeFile("Color/loud.scs", "(declare init (set $useTime 1)) (declare color (echo 1))"));
  loadAllLibraries();
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  ASSERT_EQ(fcntl(pipeEnds[1], F_SETFL, O_NONBLOCK), 0);
  std::string fill(4096, 'x');
  size_t filled = 0;
  for (ssize_t n; (n = write(pipeEnds[1], fill.data(), fill.size())) > 0;) filled += static_cast<size_t>(n);
  ASSERT_EQ(fcntl(pipeEnds[1], F_SETFL, 0), 0);  // a blocking stream again, as a process inherits it
  {
    RedirectedErrors redirected(pipeEnds[1]);
    alarm(60);  // a blocked ECHO ends the test here rather than at the run's time limit
    frames(3);
    alarm(0);
  }
  close(pipeEnds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(pipeEnds[0]);
  EXPECT_EQ(text.size(), filled) << "nothing was written past the full pipe";
  EXPECT_EQ(text.find('1'), std::string::npos);
}

// The clock of the map test: a move script's work takes time, 6 ms for
// each thousand loop passes, and nothing else does.
double* mapWork;
uint32_t workTick() { return fakeNow + static_cast<uint32_t>(*mapWork * 0.006); }

// A move script that stays within each row's budget but takes 192 ms for
// the 16 pixels a frame computes at least would hold the layer for the 192
// frames its map needs; the time one map may take in all ends its turn
// first, and the default's map takes its place.
TEST_F(Runaway, AMapThatTakesTooLongInAllGivesWay) {
  ASSERT_NO_FATAL_FAILURE(writeFile("Moves/slow.sms", "(declare move (loop $i 1 2000 (+= $n 1)) (set $srcX $x))"));
  settings().value[MovemapHold] = 10;  // a second at most, so the default's map is shown once complete
  loadAllLibraries();
  Script* slow = libraryScript(Move, 0);
  mapWork = findVariable(slow, "n");
  setTickSource(workTick);
  const std::string tooLong = "Warble Runtime Error: Sciprt: slow.sms\n\nScript took too long";
  int frame = 0;
  for (; frame < 150 && countMessages(tooLong) == 0; frame++) frames(1);
  EXPECT_EQ(countMessages(tooLong), 1);
  // 20 s at 192 ms a frame.
  EXPECT_GE(frame, 100);
  EXPECT_LE(frame, 110);
  EXPECT_EQ(getVariable(builtinScript(Move), "Pi"), kScriptPi) << "the default took its place";
  frames(3);
  EXPECT_TRUE(movemapFading()) << "the default's map is complete and fading in";
}

}  // namespace
