// The seed property in real libobs processes. The module seeds its
// generator once a process, when it starts, so each seed is shown in an OBS
// of a process of its own: the same seed opens with the same picture, and
// other seeds do not all open with it. The library offers eight palettes of
// their own colours, one line and no movement, so the opening picture is
// the generator's first choice of palette, steady under silence.
#include <gtest/gtest.h>

#include "obs/tests/obs_harness.h"

namespace {

using namespace obs_harness;

std::string writePaletteLibrary() {
  std::string root = writeTestLibrary();
  const char* colours[][4] = {
      {"green", "0", "$value", "0"},          {"blue", "0", "0", "$value"},
      {"yellow", "$value", "$value", "0"},    {"cyan", "0", "$value", "$value"},
      {"magenta", "$value", "0", "$value"},   {"orange", "$value", "(* $value 0.5)", "0"},
  };
  for (const auto& c : colours)
    std::ofstream(root + "/Color/" + c[0] + ".scs")
        << "(declare color (set $r " << c[1] << ") (set $g " << c[2] << ") (set $b " << c[3]
        << "))\n";
  return root;
}

// In the child: OBS with a Gloam source of the seed, shown until twenty
// frames in a row are the same; their hash, or 0.
uint64_t steadyPicture(long long seed) {
  if (!startObs(320, 180, 30).empty()) return 0;
  std::string library = writePaletteLibrary();
  std::string settingsFile = writeTestSettings();
  obs_data_t* settings = obs_data_create();
  obs_data_set_int(settings, "width", 160);
  obs_data_set_int(settings, "height", 90);
  obs_data_set_int(settings, "seed", seed);
  obs_data_set_string(settings, "library", library.c_str());
  obs_data_set_string(settings, "settings", settingsFile.c_str());
  obs_data_set_bool(settings, "show_titles", false);
  obs_source_t* gloam = obs_source_create("gloam_visualiser", "gloam", settings, nullptr);
  obs_data_release(settings);
  obs_source_t* filter = obs_source_create_private("gloam_test_capture", "capture", nullptr);
  obs_source_filter_add(gloam, filter);
  auto* capture = static_cast<Capture*>(obs_obj_get_data(filter));
  obs_set_output_source(0, gloam);
  uint64_t hash = 0;
  waitFor([&] {
    std::lock_guard<std::mutex> hold(capture->lock);
    const std::vector<Frame>& f = capture->frames;
    if (f.size() < 20 || f.back().lit == 0) return false;
    for (size_t i = f.size() - 20; i < f.size(); i++)
      if (f[i].hash != f.back().hash) return false;
    hash = f.back().hash;
    return true;
  });
  return hash;
}

// Runs steadyPicture in a process of its own, which has not loaded the
// module yet: its hash, or 0.
uint64_t openingPicture(long long seed) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  pid_t child = fork();
  if (child < 0) return 0;
  if (child == 0) {
    close(fds[0]);
    uint64_t hash = steadyPicture(seed);
    ssize_t wrote = write(fds[1], &hash, sizeof hash);
    (void)wrote;
    // OBS's threads end with the process; what it made goes with it.
    stopXvfb();
    if (!world().folder.empty()) std::filesystem::remove_all(world().folder);
    _exit(0);
  }
  close(fds[1]);
  uint64_t hash = 0;
  if (read(fds[0], &hash, sizeof hash) != static_cast<ssize_t>(sizeof hash)) hash = 0;
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return hash;
}

TEST(ObsSeedTest, TheSameSeedOpensWithTheSamePictureAndOthersNot) {
  uint64_t first = openingPicture(1000);
  ASSERT_NE(first, 0u) << "no steady picture";
  EXPECT_EQ(openingPicture(1000), first);
  bool another = false;
  for (long long seed : {2000, 3000, 4000}) {
    uint64_t picture = openingPicture(seed);
    ASSERT_NE(picture, 0u) << seed;
    another |= picture != first;
  }
  EXPECT_TRUE(another) << "every seed opened with the same picture";
}

}  // namespace
