// The fixture the layer tests share: each test runs in a fresh directory,
// so that a layer's library holds what the test writes into its folder (or
// the built-in default), on the fake clock and a seeded generator, with the
// module's state as at load before and after. A layer is described by a
// small record of its types and steps.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/library.h"
#include "engine/movemap.h"
#include "host/pipeline.h"
#include "platform/clock.h"
#include "script/diagnostics.h"
#include "script/random.h"
#include "script/script.h"
#include "tests/test_support.h"

namespace gloam::test {

// Layer is a record like
//   struct ColorLayer {
//     using Binding = ColorBinding;          // the layer's binding record
//     static constexpr ScriptKind kind = Color;
//     static constexpr const char* folder = "Color";  // its library's folder
//     static constexpr const char* file = "only.scs";  // a script file's name there
//     static constexpr const char* name = "test.scs";  // the name of a script the test binds
//     static void bind(Binding* b, Script* s);  // the layer's bind
//     static void step();                       // the layer's step of a frame
//   };
template <typename Layer>
class LayerTest : public ::testing::Test {
 protected:
  using Binding = typename Layer::Binding;

  // A fresh world from load: the temporary directory entered, console
  // diagnostics, the fake clock at start (still unless a test moves it),
  // the generator seeded.
  void startWorld(const char* prefix, uint32_t start, uint32_t seed) {
    ASSERT_NO_FATAL_FAILURE(makeTempDir(prefix, &dir));
    ASSERT_NO_FATAL_FAILURE(enterDir(dir, &home));
    resetEngine();
    setReportMode(Console);
    fakeNow = start;
    fakeStep = 0;
    setTickSource(fakeTick);
    seedRandom(seed);
  }
  void TearDown() override {
    resetEngine();
    releaseOwned(&owned);
    if (home.empty()) return;
    ASSERT_NO_FATAL_FAILURE(leaveDir(home));
    ASSERT_EQ(removeTree(dir), 0);
  }
  // A script compiled and bound into a record of the test, which releases it.
  Script* bound(const std::string& text) {
    Script* s = compileOwned(&owned, text, Layer::name);
    if (!s) return nullptr;
    Layer::bind(binding(s), s);
    return s;
  }
  // The record a script of the test is bound in.
  Binding* binding(Script* s) { return &records[s]; }
  // The layer's library from its folder holding one script.
  void libraryOf(const std::string& text) {
    ASSERT_NO_FATAL_FAILURE(loadOneScriptLibrary(Layer::folder, Layer::file, text, Layer::kind));
  }
  // One step of the layer at tick t.
  void frameAt(uint32_t t) {
    fakeNow = t;
    Layer::step();
  }

  std::string dir, home;
  std::vector<Script*> owned;
  std::map<Script*, Binding> records;
};

// The move layer, for LayerTest: the tests of its maps on one thread and
// on many share it.
struct MoveLayer {
  using Binding = MoveBinding;
  static constexpr ScriptKind kind = Move;
  static constexpr const char* folder = "Moves";
  static constexpr const char* file = "only.sms";
  static constexpr const char* name = "test.sms";
  static void bind(MoveBinding* b, Script* s) { bindMoveScript(b, s); }
  static void step() { scheduleMovemap(); }
};

}  // namespace gloam::test
