// Tests of the script libraries: loading from the kind directories with the
// built-in defaults, the biased pick and its reordering, and the names
// posted through the shared block.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/library.h"
#include "platform/shared_block.h"
#include "script/diagnostics.h"
#include "script/random.h"

namespace gloam {
namespace {

namespace fs = std::filesystem;

constexpr const char* kValidScript = "(declare init (set $a 1))\n";

// A fresh working directory for each test, left again at the end.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous = fs::current_path();
    char pattern[] = "/tmp/gloam-library-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    fs::current_path(dir);
    resetLibraries();
    diagnostics[0] = '\0';
    setReportMode(CallerBuffer);
    setCallerBuffer(diagnostics, sizeof diagnostics);
  }
  void TearDown() override {
    resetLibraries();
    closeControlBlock();
    resetDiagnostics();
    resetRandom();
    fs::current_path(previous);
    fs::remove_all(dir);
  }
  static void write(const fs::path& path, const char* text) {
    fs::create_directories(path.parent_path().empty() ? fs::path(".") : path.parent_path());
    std::ofstream(path) << text;
  }
  std::vector<std::string> order(ScriptKind kind) {
    std::vector<std::string> names;
    for (int i = 0; i < libraryCount(kind); i++) names.push_back(libraryScript(kind, i)->name);
    return names;
  }
  // Seeds the generator so that the next draw modulo n * n falls in [low, high].
  static void seedForResidue(int n, int low, int high) {
    for (uint32_t seed = 1;; seed++) {
      seedRandom(seed);
      int r = drawRandom() % (n * n);
      if (r >= low && r <= high) {
        seedRandom(seed);
        return;
      }
    }
  }
  fs::path previous, dir;
  char diagnostics[4096];
};

TEST_F(LibraryTest, BiasedIndexCountsOverEveryResidue) {
  // For each n, how many of the n * n residues of the draw give each index.
  const std::vector<int> expected[] = {{1}, {3, 1}, {5, 3, 1}, {7, 5, 3, 1}};
  for (int n = 1; n <= 4; n++) {
    std::vector<int> counts(n, 0);
    std::vector<bool> seen(n * n, false);
    int distinct = 0;
    for (uint32_t seed = 1; distinct < n * n && seed < 100000; seed++) {
      seedRandom(seed);
      int r = drawRandom() % (n * n);
      seedRandom(seed);
      int b = biasedIndex(n);
      ASSERT_GE(b, 0);
      ASSERT_LT(b, n);
      if (!seen[r]) {
        seen[r] = true;
        distinct++;
        counts[b]++;
      }
    }
    ASSERT_EQ(distinct, n * n) << n;
    EXPECT_EQ(counts, expected[n - 1]) << "n = " << n;
  }
}

TEST_F(LibraryTest, BiasedIndexTakesExactlyOneDraw) {
  // A one-script library draws too, so later schedules see the same numbers.
  for (int n : {1, 2, 7, 1000}) {
    seedRandom(77);
    drawRandom();
    int second = drawRandom();
    seedRandom(77);
    (void)biasedIndex(n);
    EXPECT_EQ(drawRandom(), second) << "n = " << n;
  }
}

TEST_F(LibraryTest, BiasedIndexOfLargeLibrariesStaysNearTheEnd) {
  // With n * n beyond the generator's range, k stays at or below 181.
  for (uint32_t seed = 1; seed < 2000; seed++) {
    seedRandom(seed);
    int b = biasedIndex(1000);
    ASSERT_GE(b, 1000 - 182) << seed;
    ASSERT_LT(b, 1000);
  }
}

TEST_F(LibraryTest, MissingDirectoriesGiveTheDefaultsAndNoParticles) {
  loadAllLibraries();
  for (ScriptKind kind : {Move, Color, Waveform}) {
    ASSERT_EQ(libraryCount(kind), 1) << kind;
    EXPECT_STREQ(libraryScript(kind, 0)->name, "Internal");
  }
  EXPECT_EQ(libraryCount(Particle), 0);
  EXPECT_EQ(pickScript(Particle), nullptr);
  Script* first = pickScript(Move);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(pickScript(Move), first);
  EXPECT_STREQ(diagnostics, "");  // the three default texts compile cleanly
}

TEST_F(LibraryTest, LoadsMatchingFilesInNameOrderAndSkipsTheRest) {
  write("Moves/b.sms", kValidScript);
  write("Moves/a.sms", kValidScript);
  write("Moves/broken.sms", "(declare init (nosuchfunction 1))\n");
  write("Moves/notes.txt", kValidScript);
  fs::create_directories("Moves/x.sms");
  write("Particle/p.sps", kValidScript);
  fs::path before = fs::current_path();
  loadAllLibraries();
  EXPECT_EQ(fs::current_path(), before);
  EXPECT_EQ(order(Move), (std::vector<std::string>{"a.sms", "b.sms"}));
  EXPECT_EQ(order(Particle), (std::vector<std::string>{"p.sps"}));
  EXPECT_EQ(order(Color), (std::vector<std::string>{"Internal"}));
  EXPECT_NE(strstr(diagnostics, "Error: "), nullptr);  // the broken file reported
}

// A library holds at most kMaxLibraryText of script text in all: with three
// files of 6 MB the third is passed over with a report, and a small file
// after it that still fits is loaded.
TEST_F(LibraryTest, ALibraryKeepsWithinItsTotalText) {
  std::string large = "(declare move (set $srcX $x))\n";
  std::string line = "// " + std::string(1000, 'x') + "\n";
  while (large.size() < (6u << 20)) large += line;
  for (const char* name : {"Moves/a.sms", "Moves/b.sms", "Moves/c.sms"}) write(name, large.c_str());
  write("Moves/d.sms", kValidScript);
  loadAllLibraries();
  EXPECT_EQ(order(Move), (std::vector<std::string>{"a.sms", "b.sms", "d.sms"}));
  EXPECT_STREQ(diagnostics, "Error: 0: Passed over: the library's scripts would exceed 16 MB\n");
  EXPECT_LE(2 * large.size() + strlen(kValidScript), kMaxLibraryText);
}

// A FIFO or an endless device among the scripts is passed over at once,
// not waited on, and the rest of the library loads.
TEST_F(LibraryTest, FifosAndDevicesInALibraryAreSkipped) {
  write("Color/a.scs", kValidScript);
  fs::create_directories("WaveForm");
  ASSERT_EQ(mkfifo("Color/pipe.scs", 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", "WaveForm/zero.sws"), 0);
  loadAllLibraries();
  EXPECT_EQ(order(Color), (std::vector<std::string>{"a.scs"}));
  EXPECT_EQ(order(Waveform), (std::vector<std::string>{"Internal"}));
}

TEST_F(LibraryTest, RandomPicksMoveThePickedScriptToTheEnd) {
  write("Color/P.scs", kValidScript);
  write("Color/Q.scs", kValidScript);
  write("Color/R.scs", kValidScript);
  loadLibrary(Color);
  ASSERT_EQ(order(Color), (std::vector<std::string>{"P.scs", "Q.scs", "R.scs"}));
  seedForResidue(3, 4, 8);  // position 0
  EXPECT_STREQ(pickScript(Color)->name, "P.scs");
  EXPECT_EQ(order(Color), (std::vector<std::string>{"Q.scs", "R.scs", "P.scs"}));
  seedForResidue(3, 1, 3);  // position 1
  EXPECT_STREQ(pickScript(Color)->name, "R.scs");
  EXPECT_EQ(order(Color), (std::vector<std::string>{"Q.scs", "P.scs", "R.scs"}));
  seedForResidue(3, 0, 0);  // the last position stays where it is
  EXPECT_STREQ(pickScript(Color)->name, "R.scs");
  EXPECT_EQ(order(Color), (std::vector<std::string>{"Q.scs", "P.scs", "R.scs"}));
}

// The slot of a kind in this process's view of the shared block.
uint8_t* slotOf(ScriptKind kind) { return controlBlock() + kind * kControlSlotSize; }

TEST_F(LibraryTest, PendingNameIsTakenByTheNextPicksAndCountsDown) {
  write("Color/lib.scs", kValidScript);
  write("posted.scs", kValidScript);
  loadLibrary(Color);
  EXPECT_FALSE(hasPendingName(Color));  // no view yet
  ASSERT_EQ(openControlBlock(), 0);
  uint8_t* slot = slotOf(Color);
  memset(slot, 0, kControlSlotSize);
  slot[0] = 2;
  strcpy(reinterpret_cast<char*>(slot + 1), "posted.scs");
  EXPECT_TRUE(hasPendingName(Color));
  EXPECT_FALSE(hasPendingName(Move));
  for (int i = 0; i < 2; i++) {
    Script* s = pickScript(Color);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, "posted.scs");
    EXPECT_NE(s, libraryScript(Color, 0));  // compiled afresh, not from the library
    releaseScript(s);
  }
  EXPECT_EQ(slot[0], 0);
  EXPECT_FALSE(hasPendingName(Color));
  EXPECT_STREQ(pickScript(Color)->name, "lib.scs");
  EXPECT_EQ(libraryCount(Color), 1);
}

TEST_F(LibraryTest, PendingNameThatFailsIsUsedUpAndFallsBackOnTheLibrary) {
  write("Color/lib.scs", kValidScript);
  loadLibrary(Color);
  ASSERT_EQ(openControlBlock(), 0);
  uint8_t* slot = slotOf(Color);
  memset(slot, 0, kControlSlotSize);
  slot[0] = 1;
  strcpy(reinterpret_cast<char*>(slot + 1), "missing.scs");
  EXPECT_STREQ(pickScript(Color)->name, "lib.scs");
  EXPECT_EQ(slot[0], 0);
}

// Faults that crashed or corrupted before: the block is another process's
// memory, so its count and name bytes are never trusted.
TEST_F(LibraryTest, UntrustedSlotBytesAreNeverReadPastTheSlot) {
  ASSERT_EQ(openControlBlock(), 0);
  uint8_t* block = controlBlock();
  char name[kPendingNameSize];

  memset(block, 0xFF, kControlBlockSize);  // every count -1
  for (ScriptKind kind : {Move, Color, Waveform, Particle}) {
    EXPECT_FALSE(hasPendingName(kind)) << kind;
    EXPECT_FALSE(takePendingName(kind, name)) << kind;
  }
  slotOf(Move)[0] = 0x80;  // wrapped to -128
  EXPECT_FALSE(hasPendingName(Move));

  // An unterminated name runs into the next slot: only this slot's 255 bytes count.
  for (ScriptKind kind : {Move, Color, Waveform, Particle}) {
    memset(block, 'Z', kControlBlockSize);
    memset(slotOf(kind), 'A' + kind, kControlSlotSize);
    slotOf(kind)[0] = 1;
    ASSERT_TRUE(takePendingName(kind, name)) << kind;
    EXPECT_EQ(strlen(name), 255u) << kind;
    EXPECT_EQ(std::string(name), std::string(255, static_cast<char>('A' + kind)));
    EXPECT_EQ(slotOf(kind)[0], 0) << kind;
  }
  memset(block, 0, kControlBlockSize);
}

}  // namespace
}  // namespace gloam
