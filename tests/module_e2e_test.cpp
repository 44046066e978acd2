// End-to-end tests of the loadable module: gloam.so is loaded with dlopen and
// driven only through its exports and the ModuleInfo record, in a working
// directory holding script fixtures of all four kinds. The module keeps
// process-wide state, so every scenario runs in a child process of its own
// that loads the module afresh: each passes alone, in any order, repeated.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gloam/module.h"
#include "tests/fresh_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kUnwritten = 0xDEADBEEF;
constexpr uint32_t kRed = 0x00FF0000, kGreen = 0x0000FF00, kBlue = 0x000000FF;
constexpr uint32_t kMagenta = 0x00FF00FF;  // level 255 under the library's colour script

uint32_t clockNow = 1000;  // each scenario's process starts from here
// Moves on by a millisecond at every reading, so budgets always run out.
uint32_t clockTick() { return clockNow++; }

struct FakeQuery : QueryInterface {
  int asked = 0, handedOut = 0, freed = 0;
  const char* getString(const char* key) override {
    asked++;
    if (strcmp(key, "currentsongtitle") != 0 && strcmp(key, "currentsongauthor") != 0)
      return nullptr;
    handedOut++;
    return strdup(strcmp(key, "currentsongtitle") == 0 ? "Song" : "Author");
  }
  void freeString(const char* text) override {
    freed++;
    free(const_cast<char*>(text));
  }
};

const char* kSettings =
    "[gloam]\n"
    "Colormap Hold Time (1/10ths of seconds)=10\n"
    "Colormap Fade Time (1/10ths of seconds)=10\n"
    "Letter Box Percentage (10-100)=100\n"
    "Show Titles (True-False)=%s\n"
    "Disable Gloam Title Screen (True-False)=True\n";

std::string colourScript(double r, double g, double b) {
  return "(declare color (set $r " + std::to_string(r) + ") (set $g " + std::to_string(g) +
         ") (set $b " + std::to_string(b) + "))\n";
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gloam-module-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    write("Moves/swirl.sms",
          "(declare move (set $srcX (* $x 0.99)) (set $srcY (* $y 0.99)))\n");
    // Red everywhere but level 255, where text is drawn, which is magenta.
    write("Color/red.scs", "(declare color (set $r 1) (set $g 0) (set $b (> $value 0.99)))\n");
    // Layers that run but draw nowhere on the picture.
    write("WaveForm/line.sws",
          "(declare init (set $paths 1) (set $steps 16))\n"
          "(declare waveform (set $x0 5) (set $y0 5))\n");
    write("Particle/dots.sps", "(declare init (set $numParticles 0))\n");
    write("green.scs", colourScript(0, 1, 0).c_str());
    write("blue.scs", colourScript(0, 0, 1).c_str());
    write("broken.scs", "(declare color (nosuchfunction 1))\n");
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs the scenario in a child process that enters the fixture folder and
  // loads the module, so it starts from a module that has never been called.
  // The child's failures are printed as they happen; its exit status tells.
  template <typename Scenario>
  void inFreshModule(Scenario scenario) {
    gloam::test::inChildProcess([&] {
      loadModule();
      if (!HasFatalFailure()) scenario();
    });
  }
  void loadModule() {
    ASSERT_EQ(chdir(dir.c_str()), 0);
    void* handle = dlopen(GLOAM_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    query = reinterpret_cast<ModuleInfo* (*)()>(dlsym(handle, "QueryModule"));
    api = reinterpret_cast<int32_t (*)(uint32_t, const char*, char*)>(dlsym(handle, "GloamAPI"));
    auto setTick = reinterpret_cast<void (*)(uint32_t (*)())>(dlsym(handle, "GloamSetTickSource"));
    ASSERT_TRUE(query && api && setTick);
    setTick(clockTick);
    info = query();
    ASSERT_NE(info, nullptr);
  }
  void write(const fs::path& path, const char* text) {
    fs::path full = dir / path;
    fs::create_directories(full.parent_path());
    std::ofstream(full) << text;
  }
  void openSettings(const char* showTitles) {
    char text[512];
    snprintf(text, sizeof text, kSettings, showTitles);
    write("gloam.ini", text);
    ASSERT_EQ(info->openSettings((dir / "gloam.ini").c_str()), 1);
  }
  // The host's first calls: the module started and its settings read.
  void start(const char* showTitles) {
    info->moduleInit();
    ASSERT_NO_FATAL_FAILURE(openSettings(showTitles));
  }
  // Renders one frame of that size into a buffer of sentinels.
  std::vector<uint32_t> render(int32_t width, int32_t height, int32_t pitch, uint32_t step = 40) {
    clockNow += step;
    std::vector<uint32_t> host(static_cast<size_t>(pitch) * (height > 0 ? height : 0) + 1, kUnwritten);
    EXPECT_EQ(info->renderFrame(host.data(), width, height, pitch, &sound), 1);
    return host;
  }
  static int count(const std::vector<uint32_t>& host, uint32_t colour) {
    int n = 0;
    for (uint32_t p : host) n += p == colour;
    return n;
  }
  // Renders frames far apart until the first picture pixel shows colour.
  bool rendersColour(uint32_t colour, int frames) {
    for (int i = 0; i < frames; i++)
      if (render(8, 6, 8, 2000)[0] == colour) return true;
    return false;
  }

  fs::path dir;
  ModuleInfo* (*query)() = nullptr;
  int32_t (*api)(uint32_t, const char*, char*) = nullptr;
  ModuleInfo* info = nullptr;
  SoundFrame sound = {};
};

TEST_F(ModuleTest, RecordIsTheSameOnEveryQuery) {
  inFreshModule([&] {
    EXPECT_EQ(query(), info);
    EXPECT_EQ(info->version, 2);
    EXPECT_EQ(info->flags, 3);
    EXPECT_STREQ(info->name, "gloam :: tarn : quill");
    info->moduleInit();
    info->moduleInit();
    EXPECT_EQ(query(), info);
  });
}

TEST_F(ModuleTest, FramesBeforeTheSettingsAreBlackBars) {
  inFreshModule([&] {
    info->moduleInit();
    for (int i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      std::vector<uint32_t> host = render(10, 4, 12);
      for (int32_t row = 0; row < 4; row++)
        for (int32_t col = 0; col < 12; col++)
          ASSERT_EQ(host[row * 12 + col], col < 10 ? 0u : kUnwritten) << row << "," << col;
    }
  });
}

TEST_F(ModuleTest, FramesOfAnySizeShowTheColourScriptAndKeepPastTheWidth) {
  inFreshModule([&] {
    ASSERT_NO_FATAL_FAILURE(start("False"));
    const int32_t sizes[][3] = {{0, 0, 0}, {1, 1, 1}, {17, 9, 23}, {0, 5, 3}, {6, 0, 6},
                                {64, 48, 64}, {33, 7, 40}, {17, 9, 23}};
    for (const auto& s : sizes) {
      std::vector<uint32_t> host = render(s[0], s[1], s[2]);
      for (int32_t row = 0; row < s[1]; row++)
        for (int32_t col = 0; col < s[2]; col++)
          ASSERT_EQ(host[row * s[2] + col], col < s[0] ? kRed : kUnwritten)
              << s[0] << "x" << s[1] << " at " << row << "," << col;
    }
  });
}

TEST_F(ModuleTest, ClicksShowAndEndTheScriptNames) {
  inFreshModule([&] {
    ASSERT_NO_FATAL_FAILURE(start("False"));
    EXPECT_EQ(count(render(200, 150, 200), kMagenta), 0);
    EXPECT_EQ(info->moduleClicked(), 1);
    EXPECT_GT(count(render(200, 150, 200), kMagenta), 0);  // the names, in the text colour
    EXPECT_GT(count(render(200, 150, 200), kMagenta), 0);
    EXPECT_EQ(info->moduleClicked(), 1);  // drawn once more, then burnt into the picture
    EXPECT_GT(count(render(200, 150, 200), kMagenta), 0);
  });
}

// A companion tool calls GloamAPI without starting the module.
TEST_F(ModuleTest, TestRequestsAnswerIntoABoundedReply) {
  inFreshModule([&] {
    struct Case {
      uint32_t type;
      const char* data;
      int32_t result;
      const char* replyStart;
    };
    std::string red = (dir / "Color/red.scs").string();
    const Case cases[] = {
        {GLOAM_REQUEST_TEST, red.c_str(), 0, "File Passed"},
        {GLOAM_REQUEST_TEST, "missing.scs", -1, "Invalid File (could not open)"},
        {GLOAM_REQUEST_TEST, "broken.scs", -1, "Error: 1: "},
        {GLOAM_REQUEST_TEST, nullptr, -1, "Invalid File (could not open)"},
        {5, "anything", -1, "Unknown API function"},
    };
    for (const Case& c : cases) {
      char* reply = new char[GLOAM_REPLY_SIZE];  // exactly the documented size
      EXPECT_EQ(api(c.type, c.data, reply), c.result) << (c.data ? c.data : "null");
      EXPECT_EQ(strncmp(reply, c.replyStart, strlen(c.replyStart)), 0) << reply;
      if (strlen(c.replyStart) > 12) {
        EXPECT_STREQ(reply, c.replyStart);
      }
      delete[] reply;
    }
    EXPECT_EQ(api(GLOAM_REQUEST_TEST, red.c_str(), nullptr), 0);
    EXPECT_EQ(api(5, "x", nullptr), -1);
  });
}

TEST_F(ModuleTest, AnInProcessPostReachesTheNextColourPick) {
  inFreshModule([&] {
    ASSERT_NO_FATAL_FAILURE(start("False"));
    ASSERT_FALSE(rendersColour(kGreen, 3));
    char reply[GLOAM_REPLY_SIZE];
    std::string green = (dir / "green.scs").string();
    EXPECT_EQ(api(GLOAM_REQUEST_NEXT_COLOR, green.c_str(), reply), 0);
    EXPECT_STREQ(reply, "Next Color Script Set");
    EXPECT_TRUE(rendersColour(kGreen, 6));
  });
}

TEST_F(ModuleTest, APostFromAnotherProcessReachesTheRunningModule) {
  inFreshModule([&] {
    ASSERT_NO_FATAL_FAILURE(start("False"));
    ASSERT_FALSE(rendersColour(kBlue, 3));
    std::string ctl = std::string(GLOAM_BIN_DIR) + "/gloam-ctl";
    std::string blue = (dir / "blue.scs").string();
    const char* argv[] = {ctl.c_str(), "--module", GLOAM_MODULE_PATH, "next", "color",
                          blue.c_str(), nullptr};
    pid_t child;
    ASSERT_EQ(posix_spawn(&child, ctl.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(rendersColour(kBlue, 6));
  });
}

TEST_F(ModuleTest, TheSongObjectIsAskedAndEveryTextHandedBack) {
  inFreshModule([&] {
    ASSERT_NO_FATAL_FAILURE(start("True"));
    FakeQuery fake;
    EXPECT_EQ(info->receiveQueryInterface(nullptr), 0);
    render(200, 150, 200);
    EXPECT_EQ(info->receiveQueryInterface(&fake), 0);
    for (int i = 0; i < 60; i++) render(40, 30, 40);  // the song is asked every 52 frames
    EXPECT_GT(fake.handedOut, 0);
    EXPECT_EQ(fake.freed, fake.handedOut);
    EXPECT_EQ(info->receiveQueryInterface(nullptr), 0);
    render(200, 150, 200);
    EXPECT_EQ(info->saveSettings((dir / "gloam.ini").c_str()), 1);
    EXPECT_EQ(info->moduleDeinit(), 1);
  });
}

}  // namespace
