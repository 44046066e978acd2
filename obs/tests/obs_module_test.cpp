// The Gloam Visualiser source in a real libobs whose process has not loaded
// gloam.so yet: a module file that is missing or is no module gives the
// source a message and black frames, and OBS runs on; the right file then
// renders, and a script library that is missing leaves the built-in
// scripts with a warning, as in the player.
#include <gtest/gtest.h>

#include "obs/tests/obs_harness.h"

namespace {

using namespace obs_harness;

// Drives one source through two module paths that fail and then the path that loads, polling its
// status text and the frames a capture filter collects. The order matters: the failures come
// first, while the process still has no module loaded, and the same source must recover from them.
// OBS is started and stopped once for the suite.
class ObsModuleTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(startObs(320, 180, 30), ""); }
  static void TearDownTestSuite() { stopObs(); }
};

// Builds the properties afresh on each call, so polling sees the current text; the text is copied
// because the description goes with the properties.
std::string statusOf(obs_source_t* source) {
  obs_properties_t* props = obs_source_properties(source);
  std::string text = obs_property_description(obs_properties_get(props, "status"));
  obs_properties_destroy(props);
  return text;
}

// Only "module" is set here: an update merges into the source's settings, so size, library and
// settings file stay as created.
void setModule(obs_source_t* source, const std::string& module) {
  obs_data_t* settings = obs_data_create();
  obs_data_set_string(settings, "module", module.c_str());
  obs_source_update(source, settings);
  obs_data_release(settings);
}

TEST_F(ObsModuleTest, AModuleThatCannotLoadGivesAMessageAndBlackFrames) {
  std::string notModule = world().folder + "/gloam.so";
  FILE* f = fopen(notModule.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("not a shared object\n", f);
  fclose(f);

  obs_data_t* settings = obs_data_create();
  obs_data_set_int(settings, "width", 160);
  obs_data_set_int(settings, "height", 90);
  obs_data_set_string(settings, "module", (world().folder + "/missing/gloam.so").c_str());
  obs_data_set_string(settings, "library", (world().folder + "/no-library").c_str());
  obs_data_set_string(settings, "settings", (world().folder + "/gloam.ini").c_str());
  obs_source_t* gloam = obs_source_create("gloam_visualiser", "gloam", settings, nullptr);
  obs_data_release(settings);
  ASSERT_NE(gloam, nullptr);
  obs_source_t* filter = obs_source_create_private("gloam_test_capture", "capture", nullptr);
  obs_source_filter_add(gloam, filter);
  auto* capture = static_cast<Capture*>(obs_obj_get_data(filter));
  obs_set_output_source(0, gloam);
  // Copies the frames under the lock, as OBS adds to them on a thread of its own; callers can then
  // walk the copy unlocked.
  auto frames = [&] {
    std::lock_guard<std::mutex> hold(capture->lock);
    return capture->frames;
  };

  struct Step {
    const char* name;
    std::string module;
    const char* message;
  } steps[] = {
      {"missing", world().folder + "/missing/gloam.so", "Cannot load the Gloam module"},
      {"not a module", notModule, "Cannot load the Gloam module"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    setModule(gloam, step.module);
    EXPECT_TRUE(waitFor([&] {
      std::string text = statusOf(gloam);
      // Both steps expect the same message, so only the path tells this step's status from one
      // left by the step before.
      return text.find(step.message) != std::string::npos &&
             text.find(step.module) != std::string::npos;
    })) << statusOf(gloam);
    {
      // Drops frames taken before this failure was reported, so the three awaited next all come
      // after it.
      std::lock_guard<std::mutex> hold(capture->lock);
      capture->frames.clear();
    }
    ASSERT_TRUE(waitFor([&] { return frames().size() >= 3; }));
    for (const Frame& f : frames()) EXPECT_EQ(f.lit, 0);
    EXPECT_FALSE(stats(gloam).rendering);
  }

  SCOPED_TRACE("the module");
  setModule(gloam, GLOAM_MODULE_PATH);
  ASSERT_TRUE(waitFor([&] { return stats(gloam).rendering; }));
  EXPECT_TRUE(waitFor([&] {
    return statusOf(gloam).find("No script library found") != std::string::npos;
  })) << statusOf(gloam);
  EXPECT_TRUE(waitFor([&] { return !frames().empty() && frames().back().lit > 0; }));

  obs_set_output_source(0, nullptr);
  // Held until now to keep the capture pointer valid.
  obs_source_release(filter);
  obs_source_remove(gloam);
  obs_source_release(gloam);
}

}  // namespace
