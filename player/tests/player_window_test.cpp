// The window under SDL's dummy drivers, driven turn by turn: resizes and
// full-screen toggles scale the picture without the module ever seeing a
// new size (so its visuals go on), r renders anew at the window's size, and
// while the window is hidden nothing is rendered but the sound plays on;
// the m/c/w/p keys say whether their post was taken.
#include "player/window.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hostkit/module_host.h"
#include "hostkit/song_info.h"
#include "player/demo.h"
#include "player/looks.h"
#include "player/present.h"

namespace gloam {
namespace {

enum class Act { Resize, Fullscreen, Hide, Show, RenderAtWindowSize };

struct Step {
  int64_t turn;
  Act act;
};

// What the test saw at the start of each turn.
struct Seen {
  int64_t rendered;
  int width, height, sizeChanges;
  int64_t played;
  int outputWidth, outputHeight;  // the window's drawable size
  std::vector<uint32_t> pixels;  // the last frame rendered before this turn
};

struct Script {
  const Step* steps;
  int count;
  std::vector<Seen> seen;
  const char* colour;  // when not null: posted on the first turn, shown from turn 100
};

// The module's clock here: every reading moves on a millisecond, so the
// pictures compared below do not depend on how busy the machine is.
uint32_t steadyNow = 1000;
uint32_t steadyTick() { return steadyNow++; }

void eachTurn(int64_t turn, void* context) {
  Script* script = static_cast<Script*>(context);
  const WindowStats* stats = windowStats();
  SDL_Window* window = static_cast<SDL_Window*>(windowHandle());
  Seen seen = {stats->rendered, stats->renderWidth, stats->renderHeight, stats->sizeChanges,
               stats->played, 0, 0, {}};
  SDL_GetWindowSizeInPixels(window, &seen.outputWidth, &seen.outputHeight);
  if (stats->pixels)
    seen.pixels.assign(stats->pixels, stats->pixels + stats->renderWidth * stats->renderHeight);
  script->seen.push_back(std::move(seen));
  if (script->colour && turn < 100) {
    // Shown before the turns compared: the clock skips each cross-fade
    // (the shortest), and whatever an earlier case left posted.
    char shown[GLOAM_MAX_SCRIPT_NAME + 1];
    moduleLayerLook(GLOAM_KIND_COLOR, shown, sizeof shown);
    if (turn == 0) {
      ASSERT_EQ(postModuleScript(GLOAM_REQUEST_NEXT_COLOR, script->colour), 0);
    }
    if (strcmp(shown, script->colour) != 0) steadyNow += 1100;
  }
  for (int i = 0; i < script->count; i++) {
    if (script->steps[i].turn != turn) continue;
    switch (script->steps[i].act) {
      case Act::Resize: SDL_SetWindowSize(window, 640, 200); break;
      case Act::Fullscreen: pressKey(SDLK_f); break;
      case Act::Hide: SDL_HideWindow(window); break;
      case Act::Show: SDL_ShowWindow(window); break;
      case Act::RenderAtWindowSize: pressKey(SDLK_r); break;
    }
  }
}

// Mean difference of the channels of two frames of the same size.
double meanDifference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); i++)
    for (int shift = 0; shift < 24; shift += 8)
      sum += std::abs(static_cast<int>((a[i] >> shift) & 255) - static_cast<int>((b[i] >> shift) & 255));
  return sum / (3.0 * a.size());
}

// Each case loads the module under SDL's dummy drivers, on the steady clock,
// with the library as working folder and a settings file of its own.
class PlayerWindow : public testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_NE(mkdtemp(folder), nullptr);
    ASSERT_EQ(loadModule(GLOAM_MODULE_PATH, error, sizeof error), 0) << error;
    steadyNow = 1000;  // every case from the same start, whatever ran before it
    ASSERT_EQ(setModuleTickSource(steadyTick), 0);
    ASSERT_EQ(chdir(GLOAM_SOURCE_DIR "/library"), 0);
    module = moduleInfo();
    module->moduleInit();
    module->openSettings((std::string(folder) + "/gloam.ini").c_str());
  }
  void TearDown() override {
    if (module) module->moduleDeinit();
    std::filesystem::remove_all(folder);
  }
  char folder[32] = "/tmp/gloam-window-XXXXXX";
  char error[1024];
  const ModuleInfo* module = nullptr;
};

TEST_F(PlayerWindow, ResizesScaleHiddenRendersNothingAndRRendersAnew) {
  std::string settings = std::string(folder) + "/still.ini";
  std::ofstream(settings) << "[gloam]\nColormap Fade Time (1/10ths of seconds)=10\n";
  module->openSettings(settings.c_str());
  AudioTrack track;
  ASSERT_EQ(synthesiseDemo(&track), 0);
  module->receiveQueryInterface(songQuery());

  const Step steps[] = {
      {100, Act::Resize},     {110, Act::Fullscreen}, {120, Act::Fullscreen},
      {130, Act::Hide},       {160, Act::Show},       {180, Act::RenderAtWindowSize},
  };
  // A still palette: one that flashes on the music's onsets or beats would
  // change the whole picture between two frames half a second apart.
  Script script = {steps, static_cast<int>(sizeof steps / sizeof steps[0]), {}, "Color/ocean.scs"};
  PlayJob job = {&track, 1, 320, 180, 0, 0, 200, eachTurn, &script, nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(runWindow(&job, error, sizeof error), 0) << error;
  ASSERT_EQ(script.seen.size(), 200u);
  EXPECT_NE(script.seen[99].outputWidth, script.seen[101].outputWidth);  // the resize took
  EXPECT_NE(script.seen[180].outputWidth, 320);
  EXPECT_EQ(windowStats()->audioOpen, 1);
  char shown[GLOAM_MAX_SCRIPT_NAME + 1];
  moduleLayerLook(GLOAM_KIND_COLOR, shown, sizeof shown);
  EXPECT_STREQ(shown, script.colour);

  for (int64_t t = 1; t < 200; t++) {
    const Seen& now = script.seen[t];
    const Seen& before = script.seen[t - 1];
    SCOPED_TRACE(t);
    // seen[t] follows turn t - 1: hidden for turns 130 to 159, nothing is
    // rendered; else one frame a turn.
    bool hidden = t >= 131 && t <= 160;
    EXPECT_EQ(now.rendered - before.rendered, hidden ? 0 : 1);
    if (t <= 180) {
      // One size for the module throughout resizes and full screen.
      EXPECT_EQ(now.width, 320);
      EXPECT_EQ(now.height, 180);
      EXPECT_EQ(now.sizeChanges, 0);
    } else {
      EXPECT_EQ(now.width, script.seen[180].outputWidth);  // r: the window's size then
      EXPECT_EQ(now.height, script.seen[180].outputHeight);
      EXPECT_EQ(now.sizeChanges, 1);
    }
  }
  // The sound played on while hidden.
  EXPECT_GT(script.seen[160].played, script.seen[131].played + track.sampleRate / 4);
  // The frame after the resize and after each toggle goes on from the one
  // before (seen[t] holds the frame of turn t - 1), and so does the first
  // frame after the window shows again.
  const int64_t pairs[][2] = {{100, 101}, {110, 111}, {120, 121}, {130, 161}};
  for (const auto& pair : pairs) {
    EXPECT_LT(meanDifference(script.seen[pair[0]].pixels, script.seen[pair[1]].pixels), 25.0)
        << pair[0];
  }
  releaseTrack(&track);
}

// Full screen from the start renders at the screen's size; --size wins over it.
TEST_F(PlayerWindow, FullScreenRendersAtTheScreensSize) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0);
  SDL_DisplayMode screen;
  ASSERT_EQ(SDL_GetDesktopDisplayMode(0, &screen), 0);
  struct Case {
    int sizeGiven;
    int width, height;
  } cases[] = {{0, screen.w, screen.h}, {1, 320, 180}};
  for (const Case& c : cases) {
    PlayJob job = {nullptr, 0, 320, 180, c.sizeGiven, 1, 3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(runWindow(&job, error, sizeof error), 0) << error;
    EXPECT_EQ(windowStats()->renderWidth, c.width) << c.sizeGiven;
    EXPECT_EQ(windowStats()->renderHeight, c.height) << c.sizeGiven;
  }
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// The present path by what SDL's renderer draws with: a software renderer
// (SDL's own, or Mesa's llvmpipe or softpipe behind OpenGL) or a picture at
// the window's own size goes through the window's surface; a GPU scales a
// texture.
TEST(PresentPath, FollowsTheRendererAndTheSizes) {
  struct Row {
    const char* renderer;
    const char* gl;
    int windowWidth, windowHeight, pictureWidth, pictureHeight;
    PresentPath path;
  } rows[] = {
      {"software", nullptr, 1280, 720, 640, 360, PresentPath::Surface},
      {"opengl", "llvmpipe (LLVM 15.0.6, 256 bits)", 1920, 1080, 1280, 720, PresentPath::Surface},
      {"opengles2", "softpipe", 1920, 1080, 1280, 720, PresentPath::Surface},
      {"opengl", "Software Rasterizer", 800, 450, 1280, 720, PresentPath::Surface},
      {"opengl", "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", 1920, 1080,
       1280, 720, PresentPath::Texture},
      {"opengles2", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", 800, 450, 1280, 720,
       PresentPath::Texture},
      {"opengl", "NVIDIA GeForce RTX 3060/PCIe/SSE2", 1280, 720, 1280, 720, PresentPath::Surface},
      {"opengl", "NVIDIA GeForce RTX 3060/PCIe/SSE2", 1280, 721, 1280, 720, PresentPath::Texture},
      {nullptr, nullptr, 1280, 720, 640, 360, PresentPath::Surface},  // no renderer at all
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.gl ? r.gl : r.renderer ? r.renderer : "none");
    EXPECT_EQ(choosePresentPath(r.renderer, r.gl, r.windowWidth, r.windowHeight, r.pictureWidth,
                                r.pictureHeight),
              r.path);
  }
}

// A picture with something to blend everywhere: every channel moves.
std::vector<uint32_t> testPicture(int w, int h) {
  std::vector<uint32_t> p(static_cast<size_t>(w) * h);
  uint32_t x = 12345;
  for (size_t i = 0; i < p.size(); i++) {
    x = x * 1103515245u + 12345u;
    int px = static_cast<int>(i % w), py = static_cast<int>(i / w);
    p[i] = ((px * 255 / w) << 16) | ((py * 255 / h) << 8) | ((x >> 16) & 255);
  }
  return p;
}

// The module scales on its band workers: the same bytes on 1 and 4
// threads, black bars outside the picture, an exact copy at the same size,
// and within a level or two of SDL's own bilinear stretch.
TEST_F(PlayerWindow, ScaledPicturesAreTheSameOnOneAndFourThreads) {
  ASSERT_EQ(moduleCanScale(), 1);
  const int w = 640, h = 360;
  std::vector<uint32_t> source = testPicture(w, h);
  struct Target {
    int width, height;
  } targets[] = {{1000, 700}, {1280, 720}, {300, 300}, {640, 360}, {1920, 1080}, {17, 900}};
  for (const Target& t : targets) {
    SCOPED_TRACE(std::to_string(t.width) + "x" + std::to_string(t.height));
    const int pitch = t.width + 3;  // rows further apart than their width
    std::vector<uint32_t> one(static_cast<size_t>(pitch) * t.height, 0xDEADBEEF), four = one;
    ASSERT_EQ(setModuleRenderThreads(1), 0);
    ASSERT_EQ(scaleModulePicture(source.data(), w, h, w, one.data(), t.width, t.height, pitch), 0);
    ASSERT_EQ(setModuleRenderThreads(4), 0);
    ASSERT_EQ(scaleModulePicture(source.data(), w, h, w, four.data(), t.width, t.height, pitch), 0);
    EXPECT_EQ(one, four);

    // Where SDL puts the picture, with its own stretch.
    SDL_Rect place = {0, 0, t.width, t.height};
    if (int64_t{t.width} * h > int64_t{t.height} * w) {
      place.w = t.height * w / h;
      place.x = (t.width - place.w) / 2;
    } else {
      place.h = t.width * h / w;
      place.y = (t.height - place.h) / 2;
    }
    std::vector<uint32_t> sdl(static_cast<size_t>(t.width) * t.height, 0);
    SDL_Surface* from = SDL_CreateRGBSurfaceWithFormatFrom(source.data(), w, h, 32, w * 4,
                                                           SDL_PIXELFORMAT_RGB888);
    SDL_Surface* to = SDL_CreateRGBSurfaceWithFormatFrom(sdl.data(), t.width, t.height, 32,
                                                         t.width * 4, SDL_PIXELFORMAT_RGB888);
    ASSERT_EQ(SDL_SoftStretchLinear(from, nullptr, to, &place), 0);
    SDL_FreeSurface(from);
    SDL_FreeSurface(to);
    double sum = 0;
    int64_t count = 0, bars = 0, untouched = 0;
    for (int y = 0; y < t.height; y++)
      for (int x = 0; x < pitch; x++) {
        uint32_t v = one[static_cast<size_t>(y) * pitch + x];
        if (x >= t.width) {
          untouched += v == 0xDEADBEEF;
          continue;
        }
        bool inside = x >= place.x && x < place.x + place.w && y >= place.y && y < place.y + place.h;
        if (!inside) {
          bars += v != 0;
          continue;
        }
        uint32_t s = sdl[static_cast<size_t>(y) * t.width + x];
        for (int shift = 0; shift < 24; shift += 8)
          sum += std::abs(static_cast<int>((v >> shift) & 255) - static_cast<int>((s >> shift) & 255));
        count += 3;
        EXPECT_EQ(v >> 24, 0u);
      }
    EXPECT_EQ(bars, 0) << "bars not black";
    EXPECT_EQ(untouched, int64_t{3} * t.height) << "wrote past a row's width";
    EXPECT_LT(sum / count, 2.0);
    if (t.width == w && t.height == h) {
      for (int y = 0; y < h; y++)
        ASSERT_TRUE(std::equal(source.begin() + y * w, source.begin() + (y + 1) * w,
                               one.begin() + y * pitch));
    }
  }
  uint32_t pixel = 0;
  EXPECT_EQ(scaleModulePicture(source.data(), 0, h, w, &pixel, 1, 1, 1), -1);
  EXPECT_EQ(scaleModulePicture(source.data(), w, h, w - 1, &pixel, 1, 1, 1), -1);
  EXPECT_EQ(scaleModulePicture(nullptr, w, h, w, &pixel, 1, 1, 1), -1);
  EXPECT_EQ(pixel, 0u);
}

// The real window under the dummy driver (SDL's software renderer) shows
// each frame through its surface: at the start of a turn the surface holds
// the last frame scaled to the window, before and after a resize (which
// makes SDL's old surface stale) and while paused, and exactly the frame
// at its own size.
TEST_F(PlayerWindow, TheWindowsSurfaceShowsTheFrameScaled) {
  AudioTrack track;
  ASSERT_EQ(synthesiseDemo(&track), 0);
  struct Look {
    int64_t turn;
    int width, height;        // the surface's
    std::vector<uint32_t> shown;     // the surface's pixels
    std::vector<uint32_t> expected;  // the last frame scaled by the module
    int path;
  };
  struct Looks {
    std::vector<Look> looks;
  } seen;
  auto look = [](int64_t turn, void* context) {
    auto* s = static_cast<Looks*>(context);
    SDL_Window* window = static_cast<SDL_Window*>(windowHandle());
    const WindowStats* stats = windowStats();
    if (turn == 30) SDL_SetWindowSize(window, 640, 200);  // bars left and right
    if (turn == 40) pressKey(SDLK_SPACE);                 // paused: the frame is held
    if (turn == 45) SDL_SetWindowSize(window, 500, 300);  // and shown again at the new size
    if (turn == 50) pressKey(SDLK_SPACE);
    if (turn == 60) SDL_SetWindowSize(window, 320, 180);  // its own size again
    if (turn != 29 && turn != 32 && turn != 48 && turn != 62) return;
    SDL_Surface* surface = SDL_GetWindowSurface(window);
    if (!surface) return;
    Look l = {turn, surface->w, surface->h, {}, {}, static_cast<int>(presentPathInUse())};
    int pitch = surface->pitch / 4;
    for (int y = 0; y < surface->h; y++) {
      const uint32_t* row = static_cast<const uint32_t*>(surface->pixels) + y * pitch;
      for (int x = 0; x < surface->w; x++) l.shown.push_back(row[x] & 0xFFFFFF);
    }
    l.expected.resize(l.shown.size());
    if (scaleModulePicture(stats->pixels, stats->renderWidth, stats->renderHeight,
                           stats->renderWidth, l.expected.data(), surface->w, surface->h,
                           surface->w) != 0)
      l.expected.clear();
    s->looks.push_back(std::move(l));
  };
  PlayJob job = {&track, 1, 320, 180, 1, 0, 64, look, &seen, nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(runWindow(&job, error, sizeof error), 0) << error;
  ASSERT_EQ(seen.looks.size(), 4u);
  const int sizes[4][2] = {{320, 180}, {640, 200}, {500, 300}, {320, 180}};
  for (int i = 0; i < 4; i++) {
    const Look& l = seen.looks[i];
    SCOPED_TRACE(l.turn);
    EXPECT_EQ(l.path, static_cast<int>(PresentPath::Surface));
    EXPECT_EQ(l.width, sizes[i][0]);
    EXPECT_EQ(l.height, sizes[i][1]);
    ASSERT_EQ(l.expected.size(), l.shown.size());
    EXPECT_TRUE(l.shown == l.expected) << "the surface does not hold the last frame";
    int lit = 0;
    for (uint32_t v : l.shown) lit += v != 0;
    // Not two black frames alike; a dark palette may leave most pixels black.
    EXPECT_GT(lit, static_cast<int>(l.shown.size()) / 100) << "the surface is black";
  }
  // Bars left and right at 640x200: the picture is 355 wide in the middle.
  const Look& wide = seen.looks[1];
  for (int y = 0; y < 200; y++) {
    EXPECT_EQ(wide.shown[y * 640 + 10], 0u);
    EXPECT_EQ(wide.shown[y * 640 + 630], 0u);
  }
  releaseTrack(&track);
}

// A module without GloamScalePicture still shows: the player scales with
// SDL's stretch instead, within a level or two of the module's scale.
TEST_F(PlayerWindow, AModuleThatDoesNotScaleStillShows) {
  const int w = 320, h = 180;
  std::vector<uint32_t> source = testPicture(w, h), scaled(640 * 200);
  ASSERT_EQ(scaleModulePicture(source.data(), w, h, w, scaled.data(), 640, 200, 640), 0);
  module->moduleDeinit();
  module = nullptr;
  resetModuleHost();  // no module: nothing exports the scale
  ASSERT_EQ(moduleCanScale(), 0);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0);
  SDL_Window* window = SDL_CreateWindow("scale", 0, 0, 640, 200, 0);
  ASSERT_NE(window, nullptr);
  ASSERT_EQ(openPresenter(window, w, h), 0);
  EXPECT_EQ(presentPathInUse(), PresentPath::Surface);
  presentFrame(source.data(), w, h, 1);
  SDL_Surface* surface = SDL_GetWindowSurface(window);
  ASSERT_NE(surface, nullptr);
  ASSERT_EQ(surface->w, 640);
  double sum = 0;
  for (int y = 0; y < 200; y++)
    for (int x = 0; x < 640; x++) {
      uint32_t v = static_cast<const uint32_t*>(surface->pixels)[y * (surface->pitch / 4) + x];
      uint32_t s = scaled[y * 640 + x];
      for (int shift = 0; shift < 24; shift += 8)
        sum += std::abs(static_cast<int>((v >> shift) & 255) - static_cast<int>((s >> shift) & 255));
    }
  EXPECT_LT(sum / (3.0 * 640 * 200), 2.0);
  closePresenter();
  SDL_DestroyWindow(window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// A key's post is shown as taken only when the module took it: a module
// without a control function (the stuck module has none) says so instead.
TEST_F(PlayerWindow, KeysSayWhetherTheirPostWasTaken) {
  ASSERT_GT(scanScriptChoices(), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(pressKey(SDLK_m), 0);
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(said.rfind("next: Moves/", 0), 0u) << said;

  module->moduleDeinit();
  module = nullptr;
  resetModuleHost();
  ASSERT_EQ(loadModule(GLOAM_STUCK_MODULE, error, sizeof error), 0) << error;
  testing::internal::CaptureStdout();
  EXPECT_EQ(pressKey(SDLK_c), 0);
  said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(said.rfind("could not post Color/", 0), 0u) << said;
  EXPECT_NE(said.find("the module did not take it"), std::string::npos) << said;
  EXPECT_EQ(said.find("next:"), std::string::npos) << said;
  resetModuleHost();
}

// With "Debug Scripts" on, a run-time error in the window is a line over
// the picture in the reports' amber, which no palette of the script can
// make; no dialog is asked for: nothing reaches the module's message box,
// which always writes its caption on standard error.
TEST_F(PlayerWindow, ARunTimeErrorIsALineOverThePictureNotADialog) {
  std::string dir = folder;
  std::ofstream(dir + "/debug.ini") << "[gloam]\nDebug Scripts (True-False)=True\n"
                                        "Disable Gloam Title Screen (True-False)=True\n";
  module->openSettings((dir + "/debug.ini").c_str());
  std::ofstream(dir + "/zero.scs") << "(declare color (set $r (/ $value 0)) (set $g 0.2))\n";
  ASSERT_EQ(postModuleScript(GLOAM_REQUEST_NEXT_COLOR, (dir + "/zero.scs").c_str()), 0);
  AudioTrack track;
  ASSERT_EQ(synthesiseDemo(&track), 0);

  fflush(stderr);
  int saved = dup(2);
  int err = open((dir + "/stderr").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(err, 0);
  dup2(err, 2);
  Script seen = {nullptr, 0, {}, nullptr};
  PlayJob job = {&track, 1, 320, 180, 1, 0, 20, eachTurn, &seen, nullptr, nullptr, nullptr, nullptr};
  int result = runWindow(&job, error, sizeof error);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(err);
  ASSERT_EQ(result, 0) << error;

  std::stringstream text;
  text << std::ifstream(dir + "/stderr").rdbuf();
  EXPECT_EQ(text.str().find("Warble Runtime Error"), std::string::npos) << text.str();
  ASSERT_EQ(seen.seen.size(), 20u);
  const Seen& last = seen.seen.back();
  ASSERT_EQ(last.pixels.size(), 320u * 180u);
  int amber = 0, amberAbove = 0;
  for (int y = 0; y < last.height; y++)
    for (int x = 0; x < last.width; x++)
      if ((last.pixels[y * last.width + x] & 0xFFFFFF) == 0xFFC040) {
        amber++;
        if (y < last.height / 4) amberAbove++;  // the lines start a third of the way down
      }
  EXPECT_GT(amber, 50) << "no report line over the picture";
  EXPECT_EQ(amberAbove, 0);
  releaseTrack(&track);
}

// The window is named after the song, and again when the song changes.
TEST_F(PlayerWindow, TheWindowIsNamedAfterTheSong) {
  std::vector<std::string> titles;
  auto look = [](int64_t turn, void* context) {
    auto* seen = static_cast<std::vector<std::string>*>(context);
    seen->push_back(SDL_GetWindowTitle(static_cast<SDL_Window*>(windowHandle())));
    if (turn == 2) setSongInfo("Ωμέγα", "");
  };
  setSongInfo("Night Drive", "The Lamps");
  PlayJob job = {nullptr, 0, 320, 180, 1, 0, 5, look, &titles, nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(runWindow(&job, error, sizeof error), 0) << error;
  ASSERT_EQ(titles.size(), 5u);
  EXPECT_EQ(titles[0], "Night Drive \u2014 The Lamps \u2014 Gloam");
  EXPECT_EQ(titles[4], "Ωμέγα \u2014 Gloam");
  resetSongInfo();
}

// The playback keys on two tracks of the test's own: space pauses (the
// picture holds still and the sound stops) and plays on, right and left
// seek 5 s (30 with shift) to the frame, n and
// b move to the next and previous track, + and - change the volume, and a
// track that ends moves on by itself.
struct Playback {
  AudioTrack tracks[2];
  int current = 0;
  int steps[8] = {};
  int stepCount = 0;
  std::vector<Seen> seen;
};

const AudioTrack* stepTrack(int step, void* context) {
  Playback* p = static_cast<Playback*>(context);
  if (p->stepCount < 8) p->steps[p->stepCount++] = step;
  p->current = (p->current + 2 + step) % 2;
  return &p->tracks[p->current];
}

void playbackTurn(int64_t turn, void* context) {
  Playback* p = static_cast<Playback*>(context);
  const WindowStats* stats = windowStats();
  Seen seen = {stats->rendered, stats->renderWidth, stats->renderHeight, stats->sizeChanges,
               stats->played, 0, 0, {}};
  seen.outputWidth = static_cast<int>(stats->position);  // the position shown, in frames
  seen.outputHeight = stats->trackChanges;
  if (stats->pixels)
    seen.pixels.assign(stats->pixels, stats->pixels + stats->renderWidth * stats->renderHeight);
  p->seen.push_back(std::move(seen));
  switch (turn) {
    case 20: case 40: pressKey(SDLK_SPACE); break;
    case 30: pressKey(SDLK_RIGHT); break;
    case 33: pressKey(SDLK_RIGHT, KMOD_LSHIFT); break;
    case 36: pressKey(SDLK_LEFT); break;
    case 80: pressKey(SDLK_n); break;
    case 130: pressKey(SDLK_b); break;
    case 95: pressKey(SDLK_MINUS); pressKey(SDLK_MINUS); break;
    default: break;
  }
}

TEST_F(PlayerWindow, PauseSeekAndTracks) {
  Playback p;
  // Ninety seconds of the demo's music, room for the seeks.
  AudioTrack demo;
  ASSERT_EQ(synthesiseDemo(&demo), 0);
  ASSERT_EQ(allocateTrack(&p.tracks[0], 90 * int64_t{demo.sampleRate}, demo.sampleRate), 0);
  for (int64_t i = 0; i < p.tracks[0].frames * 2; i++)
    p.tracks[0].samples[i] = demo.samples[i % (demo.frames * 2)];
  releaseTrack(&demo);
  ASSERT_EQ(allocateTrack(&p.tracks[1], 44100 / 2, 44100), 0);  // half a second of silence
  module->receiveQueryInterface(songQuery());
  PlayJob job = {&p.tracks[0], 0, 160, 90, 1, 0, 150, playbackTurn, &p, nullptr,
                 stepTrack, &p, nullptr};
  ASSERT_EQ(runWindow(&job, error, sizeof error), 0) << error;
  ASSERT_EQ(p.seen.size(), 150u);
  const int rate = p.tracks[0].sampleRate;
  // seen[t] is what turn t - 1 left. Paused from turn 20 to 40: no frame
  // rendered, the picture the same, the sound held but for the seeks.
  for (int t = 23; t <= 40; t++) {
    EXPECT_EQ(p.seen[t].rendered, p.seen[22].rendered) << t;
    EXPECT_EQ(p.seen[t].pixels, p.seen[22].pixels) << t;
  }
  EXPECT_EQ(p.seen[30].played, p.seen[23].played);
  // The seeks move the sound exactly: +5 s, +30 s, -5 s.
  EXPECT_EQ(p.seen[31].played - p.seen[30].played, 5 * rate);
  EXPECT_EQ(p.seen[34].played - p.seen[33].played, 30 * rate);
  EXPECT_EQ(p.seen[37].played - p.seen[36].played, -5 * rate);
  // Playing on, the picture shows the new place at once.
  EXPECT_GT(p.seen[50].rendered, p.seen[40].rendered);
  EXPECT_GT(p.seen[50].played, p.seen[41].played);
  EXPECT_NEAR(p.seen[42].outputWidth, p.seen[41].played, rate / 2);
  // n, then the half-second track ends and the list moves on, then b (on a
  // slow machine the short track may end once more before the last turn).
  ASSERT_GE(p.stepCount, 3);
  EXPECT_EQ(p.steps[0], 1);
  EXPECT_EQ(p.steps[1], 1);  // the end of a track asks for the next
  EXPECT_EQ(p.steps[2], -1);
  EXPECT_EQ(p.seen[82].outputHeight, 1);
  EXPECT_LT(p.seen[82].outputWidth, rate / 4);  // the new track from its start
  EXPECT_EQ(windowStats()->volumePercent, 80);
  releaseTrack(&p.tracks[0]);
  releaseTrack(&p.tracks[1]);
}

// A window asked larger than the screen is fitted into its usable area, its
// aspect kept and on the screen; the picture still renders at the size asked.
TEST_F(PlayerWindow, AWindowLargerThanTheScreenIsFittedToIt) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0);
  SDL_Rect usable;
  ASSERT_EQ(SDL_GetDisplayUsableBounds(0, &usable), 0);
  struct Place {
    int x, y, w, h;
  } seen = {};
  auto look = [](int64_t, void* context) {
    Place* p = static_cast<Place*>(context);
    SDL_Window* window = static_cast<SDL_Window*>(windowHandle());
    SDL_GetWindowPosition(window, &p->x, &p->y);
    SDL_GetWindowSize(window, &p->w, &p->h);
  };
  int wide = usable.w * 3, tall = usable.w * 3 * 9 / 16;
  PlayJob job = {nullptr, 0, wide, tall, 1, 0, 2, look, &seen, nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(runWindow(&job, error, sizeof error), 0) << error;
  EXPECT_LE(seen.w, usable.w);
  EXPECT_LE(seen.h, usable.h);
  EXPECT_GE(seen.x, usable.x);
  EXPECT_GE(seen.y, usable.y);
  EXPECT_LE(seen.x + seen.w, usable.x + usable.w);
  EXPECT_NEAR(static_cast<double>(seen.w) / seen.h, 16.0 / 9.0, 0.02);
  EXPECT_EQ(windowStats()->renderWidth, wide);
  EXPECT_EQ(windowStats()->renderHeight, tall);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// The looks keys: s marks what the four layers show, in the favourites
// file beside the settings; a later run reads the file and o posts the
// marked scripts again.
struct Looks {
  int markEvery = 0;           // s on every such turn until a mark is taken
  int64_t favouriteTurn = -1;  // l and o on this turn
  std::string names[GLOAM_KIND_COUNT];  // what the layers show at the end
};

void looksTurn(int64_t turn, void* context) {
  Looks* l = static_cast<Looks*>(context);
  // A frame's time on the module's clock besides its readings: the steady
  // clock alone moves about 10 ms a frame, and a favourite's scripts are
  // shown only once their cross-fades (up to 1.5 s here) are over.
  steadyNow += 16;
  // ... once every layer shows a script of the library (earlier cases post
  // files of their own that are gone by now).
  bool library = true;
  for (int kind = 0; kind < GLOAM_KIND_COUNT; kind++) {
    const std::string& name = l->names[kind];
    library = library && !name.empty() &&
              (std::filesystem::exists(name) ||
               std::filesystem::exists(std::string(kGloamKinds[kind].folder) + "/" + name));
  }
  if (l->markEvery && turn > 0 && turn % l->markEvery == 0 && favouriteCount() == 0 && library)
    pressKey(SDLK_s);
  // l and o in one turn, as when typed quickly: every layer locked and the
  // favourite posted before a frame takes either; its scripts replace the
  // locked ones and stay, however short the holds.
  if (turn == l->favouriteTurn) {
    pressKey(SDLK_l);
    pressKey(SDLK_o);
  }
  for (int kind = 0; kind < GLOAM_KIND_COUNT; kind++) {
    char name[GLOAM_MAX_SCRIPT_NAME + 1];
    moduleLayerLook(kind, name, sizeof name);
    l->names[kind] = name;
  }
}

std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
  return fields;
}

TEST_F(PlayerWindow, AFavouriteMarkedIsPostedAgainAfterARestart) {
  std::string dir = folder;
  std::ofstream(dir + "/looks.ini") << "[gloam]\nDisable Gloam Title Screen (True-False)=True\n"
                                        "Movemap Hold Time (1/10ths of seconds)=10\n"
                                        "Movemap Fade Time (1/10ths of seconds)=10\n"
                                        "Colormap Hold Time (1/10ths of seconds)=10\n"
                                        "Colormap Fade Time (1/10ths of seconds)=10\n"
                                        "Waveform Hold Time (1/10ths of seconds)=10\n"
                                        "Waveform Fade Time (1/10ths of seconds)=10\n";
  module->openSettings((dir + "/looks.ini").c_str());
  std::string favourites = dir + "/favourites.txt";
  AudioTrack track;
  ASSERT_EQ(synthesiseDemo(&track), 0);
  // Scripts of the library, whatever earlier cases posted; a particle
  // system shows only by chance or by a post.
  ASSERT_EQ(postModuleScript(GLOAM_REQUEST_NEXT_PARTICLE, "Particle/burst.sps"), 0);
  ASSERT_EQ(postModuleScript(GLOAM_REQUEST_NEXT_COLOR, "Color/phasewheel.scs"), 0);
  Looks first;
  first.markEvery = 10;
  PlayJob job = {&track, 1, 160, 90, 1, 0, 300, looksTurn, &first, nullptr, nullptr, nullptr, favourites.c_str()};
  ASSERT_EQ(runWindow(&job, error, sizeof error), 0) << error;
  std::ifstream in(favourites);
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << "nothing marked";
  std::vector<std::string> marked = fieldsOf(line);
  ASSERT_EQ(marked.size(), 4u) << line;
  for (const std::string& name : marked) EXPECT_FALSE(name.empty());
  ASSERT_EQ(favouriteCount(), [&] {
    int lines = 1;
    while (std::getline(in, line)) lines++;
    return lines;
  }());

  // Other scripts meanwhile, then a run that starts from the file alone.
  resetLooks();
  Looks later;
  PlayJob other = {&track, 1, 160, 90, 1, 0, 150, looksTurn, &later, nullptr, nullptr, nullptr, nullptr};
  for (int i = 0; i < 5 && later.names[GLOAM_KIND_COLOR] == marked[GLOAM_KIND_COLOR]; i++) {
    ASSERT_EQ(runWindow(&other, error, sizeof error), 0) << error;
  }
  ASSERT_NE(later.names[GLOAM_KIND_COLOR], marked[GLOAM_KIND_COLOR]);
  Looks again;
  again.favouriteTurn = 2;
  PlayJob restart = {&track, 1, 160, 90, 1, 0, 150, looksTurn, &again, nullptr, nullptr, nullptr,
                     favourites.c_str()};
  ASSERT_EQ(runWindow(&restart, error, sizeof error), 0) << error;
  EXPECT_GE(favouriteCount(), 1);
  EXPECT_EQ(again.names[GLOAM_KIND_COLOR], marked[GLOAM_KIND_COLOR]);
  EXPECT_EQ(again.names[GLOAM_KIND_WAVEFORM], marked[GLOAM_KIND_WAVEFORM]);
  EXPECT_EQ(moduleLayerLook(GLOAM_KIND_COLOR, nullptr, 0), 1);
  // Every layer unlocked again, taken in a few frames, for the cases after.
  pressKey(SDLK_l);
  Looks after;
  PlayJob unlock = {&track, 1, 160, 90, 1, 0, 3, looksTurn, &after, nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(runWindow(&unlock, error, sizeof error), 0) << error;
  EXPECT_EQ(moduleLayerLook(GLOAM_KIND_COLOR, nullptr, 0), 0);
  resetLooks();
  releaseTrack(&track);
}

// i lays the display over the picture: the frame rate, the position and
// the scripts, in light text on a darkened band at the top.
TEST_F(PlayerWindow, TheOnScreenDisplayShowsOverThePicture) {
  AudioTrack track;
  ASSERT_EQ(synthesiseDemo(&track), 0);
  std::vector<std::vector<uint32_t>> frames;
  auto turnOf = [](int64_t turn, void* context) {
    auto* seen = static_cast<std::vector<std::vector<uint32_t>>*>(context);
    const WindowStats* stats = windowStats();
    if (stats->pixels) seen->emplace_back(stats->pixels, stats->pixels + stats->renderWidth * stats->renderHeight);
    if (turn == 10) pressKey(SDLK_i);
  };
  PlayJob job = {&track, 1, 320, 180, 1, 0, 20, turnOf, &frames, nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(runWindow(&job, error, sizeof error), 0) << error;
  ASSERT_GE(frames.size(), 15u);
  auto textPixels = [](const std::vector<uint32_t>& frame) {
    int n = 0;
    for (size_t i = 0; i < frame.size() / 2; i++) n += (frame[i] & 0xFFFFFF) == 0xF0F0F0;  // the upper half
    return n;
  };
  EXPECT_EQ(textPixels(frames[8]), 0);
  EXPECT_GT(textPixels(frames.back()), 100) << "no display over the picture";
  releaseTrack(&track);
}

}  // namespace
}  // namespace gloam
