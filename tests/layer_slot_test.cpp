// The layers' script slot: tick arithmetic across the wrap of the clock, the
// fade weight, the hold-and-fade step with its binding records, who owns a
// picked script, and giving a script up for the built-in default. Run on a
// fake tick with a seeded generator.
#include "engine/layer_slot.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "engine/library.h"
#include "engine/settings.h"
#include "platform/clock.h"
#include "platform/shared_block.h"
#include "script/diagnostics.h"
#include "script/random.h"
#include "host/pipeline.h"
#include "tests/test_support.h"

namespace gloam {
namespace {

using namespace gloam::test;

struct Bound {
  Script* script;
  int32_t record;
};

// What the slot asked the layer to bind, in order.
std::vector<Bound> binds;

void recordBind(Script* script, int32_t record) { binds.push_back({script, record}); }

const LayerOps kOps = {recordBind, ColormapHold, ColormapFade, kMayhemHold};

class LayerSlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeTempDir("layer_slot_test_", &dir));
    ASSERT_NO_FATAL_FAILURE(enterDir(dir, &home));
    resetEngine();
    setReportMode(Console);
    settings().value[ColormapHold] = 10;  // 500 to 1490 ms
    settings().value[ColormapFade] = 5;   // 250 to 745 ms
    fakeNow = 0;
    setTickSource(fakeTick);
    seedRandom(3);
    binds.clear();
    slot = newSlot(Color, &kOps);
  }
  void TearDown() override {
    resetSlot(&slot);
    resetEngine();
    closeControlBlock();
    ASSERT_NO_FATAL_FAILURE(leaveDir(home));
    ASSERT_EQ(removeTree(dir), 0);
  }
  // The Color library from a "Color" folder holding the named scripts.
  void libraryOf(const std::vector<std::string>& files) {
    ASSERT_EQ(mkdir("Color", 0755), 0);
    for (const std::string& f : files) ASSERT_NO_FATAL_FAILURE(writeFile("Color/" + f, "(declare color (set $r 1))"));
    loadLibrary(Color);
    ASSERT_EQ(libraryCount(Color), static_cast<int>(files.size()));
  }
  // Posts a file of the working directory as the next Color script.
  void post(const std::string& file) {
    ASSERT_EQ(openControlBlock(), 0);
    uint8_t* block = controlBlock() + Color * kControlSlotSize;
    ASSERT_NO_FATAL_FAILURE(writeFile(file, "(declare color (set $g 1))"));
    snprintf(reinterpret_cast<char*>(block + 1), kControlSlotSize - 1, "%s", file.c_str());
    block[0] = 1;
  }
  std::string dir, home;
  LayerSlot slot;
};

TEST(TickTest, SpansAndDeadlinesHoldAcrossTheWrap) {
  struct Case {
    int32_t now, then, since;
    bool reached;
  } cases[] = {
      {5, 3, 2, true},
      {3, 5, -2, false},
      {7, 7, 0, true},
      {INT32_MIN, INT32_MAX, 1, true},  // one tick after the wrap
      {INT32_MAX, INT32_MIN, -1, false},
      {INT32_MIN + 9, INT32_MAX - 9, 19, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ticksSince(c.now, c.then), c.since) << c.now << " " << c.then;
    EXPECT_EQ(tickReached(c.now, c.then), c.reached) << c.now << " " << c.then;
  }
  EXPECT_EQ(tickAfter(INT32_MAX, 1), INT32_MIN);
  EXPECT_EQ(tickAfter(-5, 10), 5);
}

TEST_F(LayerSlotTest, FadeWeightRunsFromZeroTo256OverThePhase) {
  struct Case {
    int32_t start, end, now, weight;
  } cases[] = {
      {100, 356, 100, 0},   {100, 356, 228, 128}, {100, 356, 356, 256},
      {100, 356, 50, 0},    {100, 356, 900, 256}, {100, 100, 100, 256},  // no length: complete
      {INT32_MAX - 99, INT32_MIN + 156, INT32_MIN + 28, 128},           // across the wrap
  };
  for (const Case& c : cases) {
    slot.phase.start = c.start;
    slot.phase.end = c.end;
    EXPECT_EQ(fadeWeight(&slot, TimeGone, c.now), c.weight) << c.start << " " << c.end << " " << c.now;
  }
}

// The outgoing share and the unrounded fraction, which the movemap's blend
// and the particles' dimming take from the same phase record.
TEST_F(LayerSlotTest, TimeLeftAndFractionsOfAPhase) {
  struct Case {
    int32_t start, end, now, gone, left;
    double goneFraction, leftFraction;
  } cases[] = {
      {100, 356, 100, 0, 256, 0.0, 1.0},
      {100, 356, 228, 128, 128, 0.5, 0.5},
      {0, 300, 100, 85, 170, 100.0 / 300, 200.0 / 300},  // each side truncates on its own
      {100, 356, 356, 256, 0, 1.0, 0.0},
      {100, 356, 50, 0, 256, 0.0, 1.0},
      {100, 356, 900, 256, 0, 1.0, 0.0},
      {100, 100, 100, 256, 0, 1.0, 0.0},  // no length: complete
  };
  for (const Case& c : cases) {
    enterSlotPhase(&slot, Fading, c.start, ticksSince(c.end, c.start));
    EXPECT_EQ(fadeWeight(&slot, TimeGone, c.now), c.gone) << c.start << " " << c.end << " " << c.now;
    EXPECT_EQ(fadeWeight(&slot, TimeLeft, c.now), c.left) << c.start << " " << c.end << " " << c.now;
    EXPECT_EQ(fadeFraction(&slot, TimeGone, c.now), c.goneFraction) << c.now;
    EXPECT_EQ(fadeFraction(&slot, TimeLeft, c.now), c.leftFraction) << c.now;
  }
  EXPECT_EQ(spanWeight(TimeLeft, 10, 0), 0);
  EXPECT_EQ(spanWeight(TimeGone, 10, 0), kFullFade);
  EXPECT_EQ(spanWeight(TimeLeft, 900, 300), kFullFade);
}

TEST_F(LayerSlotTest, HoldThenFadeOntoTheSameScriptSharesItsRecord) {
  ASSERT_NO_FATAL_FAILURE(libraryOf({"only.scs"}));
  Script* only = libraryScript(Color, 0);
  EXPECT_EQ(stepSlotPhase(&slot, 0), 1);
  EXPECT_EQ(slot.current.script, only);
  EXPECT_FALSE(slot.current.owned);
  EXPECT_STREQ(slot.shownName, "only.scs");
  int32_t holdEnd = slot.phase.end;
  EXPECT_GE(holdEnd, 500);
  EXPECT_LE(holdEnd, 1490);
  EXPECT_EQ(stepSlotPhase(&slot, holdEnd - 1), 0);
  EXPECT_EQ(stepSlotPhase(&slot, holdEnd), 1);
  ASSERT_TRUE(slotFading(&slot));
  EXPECT_EQ(slot.next.script, only);
  EXPECT_EQ(slot.next.record, slot.current.record);  // binding it again acts on the one in use
  EXPECT_EQ(slot.phase.start, holdEnd);
  EXPECT_GE(slot.phase.end - holdEnd, 250);
  EXPECT_LE(slot.phase.end - holdEnd, 745);
  EXPECT_EQ(stepSlotPhase(&slot, slot.phase.end), 1);
  EXPECT_FALSE(slotFading(&slot));
  EXPECT_EQ(slot.current.script, only);
  EXPECT_EQ(slot.next.script, nullptr);
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_EQ(binds[0].script, only);
  EXPECT_EQ(binds[1].script, only);
  EXPECT_EQ(binds[0].record, binds[1].record);
}

TEST_F(LayerSlotTest, AnotherScriptFadesInThroughTheOtherRecord) {
  ASSERT_NO_FATAL_FAILURE(libraryOf({"a.scs", "b.scs", "c.scs", "d.scs"}));
  ASSERT_EQ(stepSlotPhase(&slot, 0), 1);
  for (int fade = 0; fade < 8; ++fade) {
    SCOPED_TRACE(fade);
    Script* held = slot.current.script;
    int32_t record = slot.current.record;
    ASSERT_EQ(stepSlotPhase(&slot, slot.phase.end), 1);
    ASSERT_TRUE(slotFading(&slot));
    if (slot.next.script == held)
      EXPECT_EQ(slot.next.record, record);
    else
      EXPECT_EQ(slot.next.record, 1 - record);
    EXPECT_EQ(binds.back().script, slot.next.script);
    EXPECT_EQ(binds.back().record, slot.next.record);
    Script* incoming = slot.next.script;
    int32_t incomingRecord = slot.next.record;
    ASSERT_EQ(stepSlotPhase(&slot, slot.phase.end), 1);
    EXPECT_EQ(slot.current.script, incoming);
    EXPECT_EQ(slot.current.record, incomingRecord);
    EXPECT_STREQ(slot.shownName, incoming->name);
  }
}

TEST_F(LayerSlotTest, PickSaysWhoOwnsTheScript) {
  ASSERT_NO_FATAL_FAILURE(libraryOf({"lib.scs"}));
  bool owned = true;
  EXPECT_EQ(pickScript(Color, &owned), libraryScript(Color, 0));
  EXPECT_FALSE(owned);
  ASSERT_NO_FATAL_FAILURE(post("posted.scs"));
  Script* posted = pickScript(Color, &owned);
  ASSERT_NE(posted, nullptr);
  EXPECT_STREQ(posted->name, "posted.scs");
  EXPECT_TRUE(owned);
  releaseScript(posted);
  // The slot keeps the flag and releases the script itself (the sanitizer
  // build reports a leak otherwise).
  ASSERT_NO_FATAL_FAILURE(post("posted.scs"));
  ASSERT_EQ(stepSlotPhase(&slot, 0), 1);
  EXPECT_STREQ(slot.current.script->name, "posted.scs");
  EXPECT_TRUE(slot.current.owned);
  ASSERT_EQ(stepSlotPhase(&slot, slot.phase.end), 1);
  EXPECT_FALSE(slot.next.owned);
  ASSERT_EQ(stepSlotPhase(&slot, slot.phase.end), 1);
  EXPECT_EQ(slot.current.script, libraryScript(Color, 0));
  EXPECT_FALSE(slot.current.owned);
}

TEST_F(LayerSlotTest, AbandonedScriptGivesWayToTheBuiltInDefault) {
  ASSERT_NO_FATAL_FAILURE(libraryOf({"only.scs"}));
  ASSERT_EQ(stepSlotPhase(&slot, 0), 1);
  ASSERT_EQ(stepSlotPhase(&slot, slot.phase.end), 1);
  ASSERT_EQ(slot.next.record, slot.current.record);
  int32_t fadeEnd = slot.phase.end;
  Script* builtin = builtinScript(Color);
  ASSERT_NE(builtin, nullptr);
  EXPECT_STREQ(builtin->name, "Internal");
  // The incoming script fails: the default takes its place in a record of
  // its own, and the phase and the shown name stay.
  abandonSlotScript(&slot, &slot.next);
  EXPECT_EQ(slot.next.script, builtin);
  EXPECT_FALSE(slot.next.owned);
  EXPECT_NE(slot.next.record, slot.current.record);
  EXPECT_EQ(binds.back().script, builtin);
  EXPECT_EQ(binds.back().record, slot.next.record);
  EXPECT_EQ(slot.phase.end, fadeEnd);
  EXPECT_STREQ(slot.shownName, "only.scs");
  EXPECT_EQ(builtinScript(Color), builtin);  // compiled once
  // A kind without a default is left with no script.
  LayerSlot particles = newSlot(Particle, &kOps);
  abandonSlotScript(&particles, &particles.current);
  EXPECT_EQ(particles.current.script, nullptr);
  EXPECT_EQ(binds.back().script, nullptr);
}

}  // namespace
}  // namespace gloam
