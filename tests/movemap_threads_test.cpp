// Move maps computed on the band workers: for the library's move scripts and
// for scripts that must stay on one thread (carried state, RND), the map a
// frame completes is the one-thread map for every thread count.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/frame.h"
#include "engine/library.h"
#include "engine/movemap.h"
#include "engine/settings.h"
#include "platform/worker_pool.h"
#include "script/lanes.h"
#include "script/random.h"
#include "tests/layer_fixture.h"
#include "tests/test_support.h"

using namespace gloam;
using namespace gloam::test;

namespace {

constexpr int32_t kWidth = 203;  // odd sizes: bands and rounds end mid-way
constexpr int32_t kHeight = 117;

class MovemapThreads : public LayerTest<MoveLayer> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startWorld("movemap_threads_test_", 1000, 7));
    frameGeometry().width = kWidth;
    frameGeometry().pictureHeight = kHeight;
  }
  // The map the first frame completes behind the title screen (the clock
  // stands still, so the budget never runs out), computed on threads, and
  // whether its rows ran on every thread.
  std::vector<MapEntry> firstMap(int32_t threads, bool* everyThread) {
    resetMovemap();
    seedRandom(7);
    setBandThreads(threads);
    frameAt(1000);
    *everyThread = movemapOnEveryThread();
    const MapEntry* map = movemap(1);
    std::vector<MapEntry> copy;
    if (map) copy.assign(map, map + static_cast<size_t>(kWidth) * kHeight);
    setBandThreads(1);
    return copy;
  }
  // The move library holding text alone.
  void useOnly(const std::string& text) {
    resetMovemap();
    resetLibraries();
    ASSERT_NO_FATAL_FAILURE(writeFile("Moves/only.sms", text));
    loadLibrary(Move);
    ASSERT_EQ(libraryCount(Move), 1);
  }
  // Asserts the map is the same for 1, 2, 3 and 8 threads, and runs on
  // every thread for more than one exactly when pure.
  void expectSameMaps(const std::string& label, bool pure) {
    bool everyThread = true;
    std::vector<MapEntry> one = firstMap(1, &everyThread);
    ASSERT_EQ(one.size(), static_cast<size_t>(kWidth) * kHeight) << label;
    EXPECT_FALSE(everyThread) << label;
    for (int32_t threads : {2, 3, 8}) {
      std::vector<MapEntry> many = firstMap(threads, &everyThread);
      EXPECT_EQ(everyThread, pure) << label << " on " << threads;
      ASSERT_EQ(many.size(), one.size()) << label;
      size_t differing = 0;
      for (size_t i = 0; i < one.size(); i++)
        if (one[i].x != many[i].x || one[i].y != many[i].y) differing++;
      EXPECT_EQ(differing, 0u) << label << " on " << threads << " threads";
    }
  }
};

bool readFile(const std::string& path, std::string* text) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text->append(buffer, n);
  fclose(f);
  return true;
}

TEST_F(MovemapThreads, LibraryScriptsGiveTheOneThreadMap) {
  std::vector<std::string> scripts = libraryMoveScripts();
  ASSERT_FALSE(scripts.empty());
  ASSERT_EQ(mkdir("Moves", 0755), 0);
  int pure = 0;
  for (const std::string& path : scripts) {
    std::string text;
    ASSERT_TRUE(readFile(path, &text)) << path;
    ASSERT_NO_FATAL_FAILURE(useOnly(text));
    bool everyThread = false;
    firstMap(2, &everyThread);
    if (path.size() >= 12 && path.compare(path.size() - 12, 12, "/default.sms") == 0) {
      EXPECT_TRUE(everyThread) << "the default move script is pure";
    }
    EXPECT_EQ(movemapInLanes(), everyThread) << path << ": a pure library script runs in lanes";
    pure += everyThread;
    ASSERT_NO_FATAL_FAILURE(expectSameMaps(path, everyThread));
  }
  printf("%d of %zu library move scripts run on every thread\n", pure, scripts.size());
}

// A pure block that reads the sound runs in lanes on every thread, and a
// pure block with the lanes turned off one pixel at a time on every thread:
// the same map for every thread count either way.
TEST_F(MovemapThreads, PureScriptsInAndOutOfTheLanesGiveTheOneThreadMap) {
  ASSERT_EQ(mkdir("Moves", 0755), 0);
  const std::string sound =
      "(declare init (set $useAspect 1)) (declare move (set $srcX (* $x (+ 0.98 (lspect (+ 0.5 $y))))) (set $srcY $y))";
  ASSERT_NO_FATAL_FAILURE(useOnly(sound));
  bool everyThread = false;
  firstMap(2, &everyThread);
  EXPECT_TRUE(everyThread);
  EXPECT_TRUE(movemapInLanes());
  ASSERT_NO_FATAL_FAILURE(expectSameMaps(sound, true));
  std::string text;
  ASSERT_TRUE(readFile(std::string(GLOAM_SOURCE_DIR) + "/library/Moves/default.sms", &text));
  ASSERT_NO_FATAL_FAILURE(useOnly(text));
  setLanesEnabled(false);
  firstMap(1, &everyThread);
  EXPECT_FALSE(movemapInLanes());
  ASSERT_NO_FATAL_FAILURE(expectSameMaps("default.sms one pixel at a time", true));
  setLanesEnabled(true);
}

TEST_F(MovemapThreads, ImpureScriptsStayOnOneThread) {
  const char* scripts[] = {
      // carried state: each pixel moves by what the last left
      "(declare init (set $drift 0))"
      "(declare move (set $drift (+ $drift 0.0001)) (set $srcX (+ $x $drift)) (set $srcY $y))",
      // RND: one draw a pixel, in pixel order
      "(declare move (set $srcX (+ $x (rnd 0 0.01))) (set $srcY (- $y (rnd 0 0.01))))",
  };
  ASSERT_EQ(mkdir("Moves", 0755), 0);
  for (const char* text : scripts) {
    ASSERT_NO_FATAL_FAILURE(useOnly(text));
    ASSERT_NO_FATAL_FAILURE(expectSameMaps(text, false));
    EXPECT_FALSE(movemapInLanes()) << text;
  }
}

}  // namespace
