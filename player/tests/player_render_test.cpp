// Headless rendering through the real module: 30 frames of the demo into a
// directory of PNGs and a contact sheet, read back for size and content.
#include "player/render.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <cmath>

#include "player/demo.h"
#include "hostkit/module_host.h"
#include "player/png_image.h"
#include "hostkit/song_info.h"
#include "player/window.h"

namespace gloam {
namespace {

struct Picture {
  int width = 0;
  int height = 0;
  long lit = 0;  // pixels that are not black
};

// Reads a PNG back through libpng: 0 or -1.
int readPicture(const std::string& path, Picture* picture) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return -1;
  image.format = PNG_FORMAT_RGB;
  std::string pixels(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, &pixels[0], 0, nullptr)) return -1;
  picture->width = static_cast<int>(image.width);
  picture->height = static_cast<int>(image.height);
  picture->lit = 0;
  for (size_t i = 0; i + 2 < pixels.size(); i += 3)
    picture->lit += pixels[i] || pixels[i + 1] || pixels[i + 2];
  return 0;
}

// The demo as `make run` renders it, measured on its contact sheet: bright
// (mean level at least 40 of 255, at most half the pixels near black) and
// at least five different looks in its thirty seconds.
TEST(PlayerDemo, ContactSheetIsBrightWithFiveLooks) {
  char folder[] = "/tmp/gloam-demo-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string sheetPath = std::string(folder) + "/demo.png";
  std::string command = std::string("XDG_CONFIG_HOME='") + folder + "' '" GLOAM_PLAYER_PROGRAM
                        "' render --demo -o '" + sheetPath + "' 2>'" + folder + "/err'";
  ASSERT_EQ(system(command.c_str()), 0) << command;
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, sheetPath.c_str()));
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
  ASSERT_EQ(image.width, 1280u);  // 4 x 4 tiles of 320x180
  ASSERT_EQ(image.height, 720u);

  double sum = 0;
  long nearBlack = 0, pixels = static_cast<long>(image.width) * image.height;
  double tiles[16][3] = {};
  for (uint32_t y = 0; y < image.height; y++) {
    for (uint32_t x = 0; x < image.width; x++) {
      const uint8_t* p = &rgb[(static_cast<size_t>(y) * image.width + x) * 3];
      double level = (p[0] + p[1] + p[2]) / 3.0;
      sum += level;
      nearBlack += level < 20.0;
      double* tile = tiles[(y / 180) * 4 + x / 320];
      for (int c = 0; c < 3; c++) tile[c] += p[c] / (320.0 * 180.0);
    }
  }
  double mean = sum / pixels;
  double blackShare = static_cast<double>(nearBlack) / pixels;
  EXPECT_GE(mean, 40.0);
  EXPECT_LE(blackShare, 0.5);
  // Looks: tiles whose mean colour is far from every look seen before.
  std::vector<const double*> looks;
  for (const double* tile : tiles) {
    bool seen = false;
    for (const double* look : looks) {
      double distance = 0;
      for (int c = 0; c < 3; c++) distance += std::fabs(tile[c] - look[c]);
      seen = seen || distance < 30.0;
    }
    if (!seen) looks.push_back(tile);
  }
  EXPECT_GE(looks.size(), 5u);
  printf("demo sheet: mean level %.1f of 255, %.0f%% near black, %zu looks\n", mean,
         100 * blackShare, looks.size());
  std::filesystem::remove_all(folder);
}

TEST(PlayerContactSheet, TilesAreShrunkFramesInAGrid) {
  // Two 8x8 frames: one white, one pure blue; each becomes a 2x2 tile.
  uint32_t white[64], blue[64];
  for (int i = 0; i < 64; i++) white[i] = 0xffffff, blue[i] = 0x0000ff;
  ASSERT_EQ(beginContactSheet(8, 8, 2), 0);
  addSheetTile(0, white, 8);
  addSheetTile(1, blue, 8);
  int w, h;
  sheetSize(&w, &h);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 2);
  std::string path = "/tmp/gloam-sheet-" + std::to_string(getpid()) + ".png";
  ASSERT_EQ(writeContactSheet(path.c_str()), 0);
  Picture sheet;
  ASSERT_EQ(readPicture(path, &sheet), 0);
  EXPECT_EQ(sheet.width, 4);
  EXPECT_EQ(sheet.lit, 8);
  unlink(path.c_str());
  resetContactSheet();
  // Tiles sample the middle of equal spans, never frame 0's title alone.
  struct Case { int tile, tiles; int64_t frames, frame; } cases[] = {
      {0, 16, 1800, 56}, {15, 16, 1800, 1743}, {0, 1, 1, 0}, {2, 3, 3, 2}};
  for (const Case& c : cases) EXPECT_EQ(sheetTileFrame(c.tile, c.tiles, c.frames), c.frame);
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The sheet's thread gives the bytes the sheet written at the end gives;
// kept, it takes the target's place; not kept (a failed or stopped render),
// the sheet that was there stays and no temporary file is left.
TEST(PlayerRender, TheSheetsThreadWritesTheSameSheet) {
  char folder[] = "/tmp/gloam-sheet-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string dir = folder, atEnd = dir + "/end.png", threaded = dir + "/thread.png";
  const int w = 64, h = 36, tiles = 3;
  std::vector<std::vector<uint32_t>> frames(tiles, std::vector<uint32_t>(w * h));
  for (int t = 0; t < tiles; t++)
    for (int i = 0; i < w * h; i++)
      frames[t][i] = static_cast<uint32_t>((i * 2654435761u) >> (t + 4)) & 0xFFFFFF;

  ASSERT_EQ(beginContactSheet(w, h, tiles), 0);
  for (int t = 0; t < tiles; t++) addSheetTile(t, frames[t].data(), w);
  ASSERT_EQ(writeContactSheet(atEnd.c_str()), 0);

  ASSERT_EQ(beginContactSheet(w, h, tiles), 0);
  ASSERT_EQ(startSheetWriter(threaded.c_str()), 0);
  for (int t = 0; t < tiles; t++) {
    ASSERT_EQ(queueSheetTile(t, frames[t].data(), w), 0);
    std::fill(frames[t].begin(), frames[t].end(), 0u);  // the thread kept its own copy
  }
  ASSERT_EQ(finishSheetWriter(true), 0);
  EXPECT_FALSE(fileBytes(atEnd).empty());
  EXPECT_EQ(fileBytes(threaded), fileBytes(atEnd));

  std::ofstream(threaded, std::ios::binary | std::ios::trunc) << "the sheet before";
  ASSERT_EQ(beginContactSheet(w, h, tiles), 0);
  ASSERT_EQ(startSheetWriter(threaded.c_str()), 0);
  for (int t = 0; t < tiles; t++) ASSERT_EQ(queueSheetTile(t, frames[t].data(), w), 0);
  EXPECT_EQ(finishSheetWriter(false), -1);
  EXPECT_EQ(fileBytes(threaded), "the sheet before");
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files += entry.is_regular_file();
  EXPECT_EQ(files, 2) << "a temporary file was left";
  // Stopped before its last tile: nothing written either.
  ASSERT_EQ(beginContactSheet(w, h, tiles), 0);
  ASSERT_EQ(startSheetWriter(threaded.c_str()), 0);
  ASSERT_EQ(queueSheetTile(0, frames[0].data(), w), 0);
  EXPECT_EQ(finishSheetWriter(true), -1);
  EXPECT_EQ(fileBytes(threaded), "the sheet before");
  resetContactSheet();
  std::filesystem::remove_all(dir);
}

TEST(PlayerRender, ThirtyFramesToPngsAndASheet) {
  char folder[] = "/tmp/gloam-render-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string frames = std::string(folder) + "/frames";
  std::string sheetPath = std::string(folder) + "/sheet.png";
  std::string settings = std::string(folder) + "/gloam.ini";

  char error[1024];
  ASSERT_EQ(loadModule(GLOAM_MODULE_PATH, error, sizeof error), 0) << error;
  AudioTrack track;
  ASSERT_EQ(synthesiseDemo(&track), 0);
  RenderJob job = {};
  job.track = &track;
  job.width = 320;
  job.height = 180;
  job.fpsNumerator = 30;
  job.fpsDenominator = 1;
  job.frames = 30;
  job.outputs[0] = frames.c_str();
  job.outputs[1] = sheetPath.c_str();
  job.outputCount = 2;
  job.quiet = 1;
  ASSERT_EQ(checkRenderOutputs(&job, error, sizeof error), 0) << error;
  ASSERT_EQ(startRenderClock(1), 0);
  ASSERT_EQ(chdir(GLOAM_SOURCE_DIR "/library"), 0);
  const ModuleInfo* module = moduleInfo();
  module->moduleInit();
  module->openSettings(settings.c_str());
  module->receiveQueryInterface(songQuery());
  setSongInfo("Gloam demo", "");

  RenderReport report;
  ASSERT_EQ(renderFrames(&job, &report, error, sizeof error), 0) << error;
  EXPECT_EQ(report.frames, 30);
  EXPECT_GT(report.speed, 0.0);

  long litFrames = 0;
  for (int k = 0; k < 30; k++) {
    char name[64];
    snprintf(name, sizeof name, "/frame%06d.png", k);
    Picture frame;
    ASSERT_EQ(readPicture(frames + name, &frame), 0) << name;
    EXPECT_EQ(frame.width, 320);
    EXPECT_EQ(frame.height, 180);
    litFrames += frame.lit > 0;
  }
  EXPECT_EQ(access((frames + "/frame000030.png").c_str(), F_OK), -1);
  EXPECT_GT(litFrames, 0) << "every frame was black";

  Picture sheet;
  ASSERT_EQ(readPicture(sheetPath, &sheet), 0);
  EXPECT_EQ(sheet.width, 320);   // 4 tiles of 80
  EXPECT_EQ(sheet.height, 180);  // 4 rows of 45
  EXPECT_GT(sheet.lit, 0);
  // The m/c/w/p keys post library scripts by their path inside the library.
  ASSERT_GT(scanScriptChoices(), 0);
  const char* move = chooseScript(0);
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(strncmp(move, "Moves/", 6), 0) << move;
  EXPECT_EQ(access(move, R_OK), 0) << move;
  EXPECT_EQ(postModuleScript(GLOAM_REQUEST_NEXT_MOVE, move), 0);
  EXPECT_EQ(chooseScript(7), nullptr);
  module->saveSettings(settings.c_str());
  EXPECT_EQ(access(settings.c_str(), R_OK), 0);

  releaseTrack(&track);
  resetRender();
  std::filesystem::remove_all(folder);
}

TEST(PlayerRender, UnwritableOutputsAreRefusedBeforeRendering) {
  AudioTrack track = {};
  struct Case { const char* out; const char* reason; } cases[] = {
      {"/nonexistent/dir/x.png", "cannot write"},
      {"/nonexistent/dir/x.mp4", "cannot write"},
      {"/nonexistent/dir/frames", "cannot create"},
      {"/proc/version", "not a directory"},
  };
  for (const Case& c : cases) {
    RenderJob job = {};
    job.track = &track;
    job.outputs[0] = c.out;
    job.outputCount = 1;
    char error[512];
    EXPECT_EQ(checkRenderOutputs(&job, error, sizeof error), -1) << c.out;
    EXPECT_NE(strstr(error, c.reason), nullptr) << error;
  }
  // A video without ffmpeg on the path says what to do instead.
  std::string path = getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  RenderJob job = {};
  job.track = &track;
  std::string out = "/tmp/gloam-noffmpeg-" + std::to_string(getpid()) + ".mp4";
  job.outputs[0] = out.c_str();
  job.outputCount = 1;
  char error[512];
  EXPECT_EQ(checkRenderOutputs(&job, error, sizeof error), -1);
  EXPECT_NE(strstr(error, "ffmpeg is needed"), nullptr) << error;
  EXPECT_NE(strstr(error, "PNG"), nullptr) << error;
  EXPECT_EQ(access(out.c_str(), F_OK), -1);  // the check leaves no file behind
  setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace gloam
