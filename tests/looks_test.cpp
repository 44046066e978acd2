// The looks of a running module, driven as a host drives it: gloam.so loaded
// with dlopen on a virtual clock, in a folder of several scripts of each
// kind, locked, unlocked, posted to and sent back through GloamAPI, and read
// back through GloamLayerLook; and the host's on-screen display over the
// frame. Each scenario runs in a child process that loads the module afresh.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "gloam/module.h"
#include "tests/fresh_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kGreen = 0x0000FF00;
constexpr uint32_t kOsdText = 0x00F0F0F0;  // the display's text colour

uint32_t clockNow = 1000;
uint32_t clockTick() { return clockNow++; }

const char* kSettings =
    "[gloam]\n"
    "Movemap Hold Time (1/10ths of seconds)=10\n"
    "Movemap Fade Time (1/10ths of seconds)=10\n"
    "Colormap Hold Time (1/10ths of seconds)=10\n"
    "Colormap Fade Time (1/10ths of seconds)=10\n"
    "Waveform Hold Time (1/10ths of seconds)=10\n"
    "Waveform Fade Time (1/10ths of seconds)=10\n"
    "Letter Box Percentage (10-100)=100\n"
    "Show Titles (True-False)=False\n"
    "Disable Gloam Title Screen (True-False)=True\n";

std::string colourScript(double r, double g, double b) {
  return "(declare color (set $r " + std::to_string(r) + ") (set $g " + std::to_string(g) + ") (set $b " +
         std::to_string(b) + "))\n";
}

class LooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gloam-looks-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    const char* moves[] = {"Moves/in.sms", "Moves/out.sms", "Moves/turn.sms", "Moves/still.sms"};
    const char* shifts[] = {"0.99", "1.01", "0.98", "1"};
    for (int i = 0; i < 4; i++)
      write(moves[i], ("(declare move (set $srcX (* $x " + std::string(shifts[i]) + ")) (set $srcY $y))\n").c_str());
    write("Color/red.scs", colourScript(1, 0, 0).c_str());
    write("Color/grey.scs", colourScript(0.5, 0.5, 0.5).c_str());
    write("Color/dim.scs", colourScript(0.2, 0, 0.2).c_str());
    write("Color/pale.scs", colourScript(1, 0.8, 0.8).c_str());
    for (const char* name : {"WaveForm/a.sws", "WaveForm/b.sws", "WaveForm/c.sws", "WaveForm/d.sws"})
      write(name, "(declare init (set $paths 1) (set $steps 4))\n(declare waveform (set $x0 5) (set $y0 5))\n");
    write("Particle/dots.sps", "(declare init (set $numParticles 0))\n");
    write("green.scs", colourScript(0, 1, 0).c_str());
    write("gloam.ini", kSettings);
  }
  void TearDown() override { fs::remove_all(dir); }

  template <typename Scenario>
  void inFreshModule(Scenario scenario) {
    gloam::test::inChildProcess([&] {
      start();
      if (!HasFatalFailure()) scenario();
    });
  }
  void start() {
    ASSERT_EQ(chdir(dir.c_str()), 0);
    void* handle = dlopen(GLOAM_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto query = reinterpret_cast<ModuleInfo* (*)()>(dlsym(handle, "QueryModule"));
    api = reinterpret_cast<int32_t (*)(uint32_t, const char*, char*)>(dlsym(handle, "GloamAPI"));
    look = reinterpret_cast<int32_t (*)(int32_t, char*, uint32_t)>(dlsym(handle, "GloamLayerLook"));
    show = reinterpret_cast<void (*)(const char*, int32_t)>(dlsym(handle, "GloamShowOnScreen"));
    auto setTick = reinterpret_cast<void (*)(uint32_t (*)())>(dlsym(handle, "GloamSetTickSource"));
    ASSERT_TRUE(query && api && look && show && setTick);
    setTick(clockTick);
    info = query();
    info->moduleInit();
    ASSERT_EQ(info->openSettings((dir / "gloam.ini").c_str()), 1);
  }
  void write(const fs::path& path, const char* text) {
    fs::path full = dir / path;
    fs::create_directories(full.parent_path());
    std::ofstream(full) << text;
  }
  std::vector<uint32_t> render(uint32_t step, int32_t width = 32, int32_t height = 24) {
    clockNow += step;
    std::vector<uint32_t> host(static_cast<size_t>(width) * height, 0);
    EXPECT_EQ(info->renderFrame(host.data(), width, height, width, &sound), 1);
    return host;
  }
  std::string shown(int kind) {
    char name[GLOAM_MAX_SCRIPT_NAME + 2];
    EXPECT_GE(look(kind, name, sizeof name), 0);
    return name;
  }
  bool locked(int kind) { return look(kind, nullptr, 0) == 1; }
  // Runs gloam-ctl with args while the module renders on, as a visualiser
  // does (or, with rendering off, between two frames): its exit status.
  int ctl(std::vector<std::string> args, bool rendering = true) {
    std::string program = std::string(GLOAM_BIN_DIR) + "/gloam-ctl";
    args.insert(args.begin(), {program, "--module", GLOAM_MODULE_PATH});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (!rendering) waitpid(child, &status, 0);
    while (rendering && waitpid(child, &status, WNOHANG) == 0) {
      render(16);
      usleep(2000);
    }
    if (rendering) render(16);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void request(uint32_t type, const char* data = nullptr) { EXPECT_EQ(api(type, data, nullptr), 0) << type; }
  // Renders frames step ms apart until the kind shows name: false when it
  // does not within frames frames.
  bool reaches(int kind, const std::string& name, int frames = 40, uint32_t step = 100) {
    for (int i = 0; i < frames && shown(kind) != name; i++) render(step);
    return shown(kind) == name;
  }
  // Renders frames step ms apart until the kind shows another script than
  // before; false when it does not within frames frames.
  bool changes(int kind, int frames, uint32_t step = 100) {
    std::string before = shown(kind);
    for (int i = 0; i < frames; i++) {
      render(step);
      if (shown(kind) != before) return true;
    }
    return false;
  }

  fs::path dir;
  ModuleInfo* info = nullptr;
  int32_t (*api)(uint32_t, const char*, char*) = nullptr;
  int32_t (*look)(int32_t, char*, uint32_t) = nullptr;
  void (*show)(const char*, int32_t) = nullptr;
  SoundFrame sound = {};
};

// Holds are a second or so here: 60 s of frames would change each layer
// dozens of times unlocked.
TEST_F(LooksTest, ALockedLayerHoldsPastItsHoldWhileAnUnlockedOneChanges) {
  inFreshModule([&] {
    // The movemap names its script once the script's first map shows.
    for (int i = 0; i < 50 && shown(GLOAM_KIND_MOVE).empty(); i++) render(200);
    ASSERT_NE(shown(GLOAM_KIND_COLOR), "");
    ASSERT_NE(shown(GLOAM_KIND_MOVE), "");
    EXPECT_FALSE(locked(GLOAM_KIND_COLOR));
    // Each request is taken by the next frame: a slot holds one post.
    request(GLOAM_REQUEST_LOCK_MOVE + GLOAM_KIND_COLOR);
    request(GLOAM_REQUEST_LOCK_MOVE + GLOAM_KIND_MOVE);
    render(100);
    // A fade under way when the lock came runs to its end first.
    render(2000);
    render(2000);
    EXPECT_TRUE(locked(GLOAM_KIND_COLOR));
    EXPECT_TRUE(locked(GLOAM_KIND_MOVE));
    EXPECT_FALSE(locked(GLOAM_KIND_WAVEFORM));
    std::string colour = shown(GLOAM_KIND_COLOR), move = shown(GLOAM_KIND_MOVE);
    std::set<std::string> waveforms;
    for (int i = 0; i < 300; i++) {
      render(200);
      waveforms.insert(shown(GLOAM_KIND_WAVEFORM));
      ASSERT_EQ(shown(GLOAM_KIND_COLOR), colour) << "frame " << i;
      ASSERT_EQ(shown(GLOAM_KIND_MOVE), move) << "frame " << i;
    }
    EXPECT_GE(waveforms.size(), 3u);
    // Unlocked, the colour layer changes again on its own.
    request(GLOAM_REQUEST_UNLOCK_MOVE + GLOAM_KIND_COLOR);
    EXPECT_TRUE(changes(GLOAM_KIND_COLOR, 60));
    EXPECT_FALSE(locked(GLOAM_KIND_COLOR));
    EXPECT_TRUE(locked(GLOAM_KIND_MOVE));
  });
}

TEST_F(LooksTest, APostReplacesALockedScriptAndTheNewOneStaysLocked) {
  inFreshModule([&] {
    render(100);
    request(GLOAM_REQUEST_LOCK_MOVE + GLOAM_KIND_COLOR);
    render(100);
    std::string green = (dir / "green.scs").string();
    request(GLOAM_REQUEST_NEXT_COLOR, green.c_str());
    bool reached = false;
    for (int i = 0; i < 40 && !reached; i++) reached = render(100)[0] == kGreen;
    ASSERT_TRUE(reached) << "the posted script never showed";
    EXPECT_TRUE(locked(GLOAM_KIND_COLOR));
    for (int i = 0; i < 150; i++) {
      std::vector<uint32_t> frame = render(200);
      ASSERT_EQ(frame[0], kGreen) << "frame " << i;
    }
    EXPECT_EQ(shown(GLOAM_KIND_COLOR), green);
  });
}

// Inside the visualiser's own process a key or a button may lock a layer
// and post to it between two frames, in either order, and a lock sent by
// another process may still wait in the slot when the process posts: each
// is carried out, none is covered by the other in the slot.
TEST_F(LooksTest, ALockAndAPostBetweenTwoFramesAreBothCarriedOut) {
  inFreshModule([&] {
    render(100);
    std::string green = (dir / "green.scs").string();
    request(GLOAM_REQUEST_LOCK_MOVE + GLOAM_KIND_COLOR);
    request(GLOAM_REQUEST_NEXT_COLOR, green.c_str());
    EXPECT_TRUE(locked(GLOAM_KIND_COLOR)) << "the lock holds from the request on";
    std::string wave = shown(GLOAM_KIND_WAVEFORM) == "b.sws" ? "c.sws" : "b.sws";
    request(GLOAM_REQUEST_NEXT_WAVEFORM, wave.c_str());
    request(GLOAM_REQUEST_LOCK_MOVE + GLOAM_KIND_WAVEFORM);
    ASSERT_TRUE(reaches(GLOAM_KIND_COLOR, green));
    ASSERT_TRUE(reaches(GLOAM_KIND_WAVEFORM, wave));
    EXPECT_TRUE(locked(GLOAM_KIND_COLOR));
    EXPECT_TRUE(locked(GLOAM_KIND_WAVEFORM));
    EXPECT_FALSE(changes(GLOAM_KIND_COLOR, 100, 200));
    EXPECT_EQ(shown(GLOAM_KIND_WAVEFORM), wave);
    // Locked twice and unlocked before a frame: the last request holds.
    request(GLOAM_REQUEST_LOCK_MOVE + GLOAM_KIND_COLOR);
    request(GLOAM_REQUEST_UNLOCK_MOVE + GLOAM_KIND_COLOR);
    render(100);
    EXPECT_FALSE(locked(GLOAM_KIND_COLOR));
    // gloam-ctl's lock waits in the slot; this process's post comes before a frame.
    ASSERT_EQ(ctl({"lock", "colour"}, false), 0);
    request(GLOAM_REQUEST_NEXT_COLOR, "red.scs");
    ASSERT_TRUE(reaches(GLOAM_KIND_COLOR, "red.scs"));
    EXPECT_TRUE(locked(GLOAM_KIND_COLOR));
    EXPECT_FALSE(changes(GLOAM_KIND_COLOR, 100, 200));
  });
}

TEST_F(LooksTest, PreviousGoesBackThroughTheScriptsShownBefore) {
  inFreshModule([&] {
    render(100);
    // Previous with nothing shown before leaves the layer as it is.
    request(GLOAM_REQUEST_PREVIOUS_MOVE + GLOAM_KIND_COLOR);
    std::vector<std::string> seen = {shown(GLOAM_KIND_COLOR)};
    while (seen.size() < 3) {
      ASSERT_TRUE(changes(GLOAM_KIND_COLOR, 60));
      seen.push_back(shown(GLOAM_KIND_COLOR));
    }
    ASSERT_NE(seen[1], seen[2]);
    request(GLOAM_REQUEST_PREVIOUS_MOVE + GLOAM_KIND_COLOR);
    ASSERT_TRUE(changes(GLOAM_KIND_COLOR, 30));
    EXPECT_EQ(shown(GLOAM_KIND_COLOR), seen[1]);
    request(GLOAM_REQUEST_PREVIOUS_MOVE + GLOAM_KIND_COLOR);
    ASSERT_TRUE(changes(GLOAM_KIND_COLOR, 30));
    EXPECT_EQ(shown(GLOAM_KIND_COLOR), seen[0]);
    // Back on a locked layer: the earlier script shows and stays.
    request(GLOAM_REQUEST_LOCK_MOVE + GLOAM_KIND_WAVEFORM);
    render(2000);
    render(2000);
    std::string wave = shown(GLOAM_KIND_WAVEFORM);
    request(GLOAM_REQUEST_UNLOCK_MOVE + GLOAM_KIND_WAVEFORM);
    ASSERT_TRUE(changes(GLOAM_KIND_WAVEFORM, 60));
    request(GLOAM_REQUEST_LOCK_MOVE + GLOAM_KIND_WAVEFORM);
    render(100);
    request(GLOAM_REQUEST_PREVIOUS_MOVE + GLOAM_KIND_WAVEFORM);
    ASSERT_TRUE(changes(GLOAM_KIND_WAVEFORM, 30));
    EXPECT_EQ(shown(GLOAM_KIND_WAVEFORM), wave);
    EXPECT_FALSE(changes(GLOAM_KIND_WAVEFORM, 100, 200));
  });
}

TEST_F(LooksTest, TheControlToolLocksUnlocksAndGoesBackInTheRunningModule) {
  inFreshModule([&] {
    render(100);
    ASSERT_EQ(ctl({"lock", "colour"}), 0);
    EXPECT_TRUE(locked(GLOAM_KIND_COLOR));
    EXPECT_FALSE(locked(GLOAM_KIND_WAVEFORM));
    ASSERT_EQ(ctl({"lock"}), 0);
    for (int kind = 0; kind < GLOAM_KIND_COUNT; kind++) EXPECT_TRUE(locked(kind)) << kind;
    ASSERT_EQ(ctl({"unlock", "all"}), 0);
    for (int kind = 0; kind < GLOAM_KIND_COUNT; kind++) EXPECT_FALSE(locked(kind)) << kind;
    // A lock and then a previous: both are carried out, neither lost in the slot.
    std::vector<std::string> seen = {shown(GLOAM_KIND_COLOR)};
    ASSERT_TRUE(changes(GLOAM_KIND_COLOR, 60));
    seen.push_back(shown(GLOAM_KIND_COLOR));
    ASSERT_EQ(ctl({"lock", "color"}), 0);
    ASSERT_EQ(ctl({"previous", "color"}), 0);
    ASSERT_TRUE(changes(GLOAM_KIND_COLOR, 30));
    EXPECT_EQ(shown(GLOAM_KIND_COLOR), seen[0]);
    EXPECT_TRUE(locked(GLOAM_KIND_COLOR));
    EXPECT_FALSE(changes(GLOAM_KIND_COLOR, 100, 200));
  });
}

TEST_F(LooksTest, LookRequestsAnswerAndUnknownKindsAreRefused) {
  inFreshModule([&] {
    struct Case {
      uint32_t type;
      const char* reply;
    };
    const Case cases[] = {{GLOAM_REQUEST_LOCK_MOVE + GLOAM_KIND_PARTICLE, "Layer Locked"},
                          {GLOAM_REQUEST_UNLOCK_MOVE, "Layer Unlocked"},
                          {GLOAM_REQUEST_PREVIOUS_MOVE + GLOAM_KIND_WAVEFORM, "Previous Script Set"}};
    for (const Case& c : cases) {
      char reply[GLOAM_REPLY_SIZE];
      EXPECT_EQ(api(c.type, nullptr, reply), 0);
      EXPECT_STREQ(reply, c.reply);
    }
    char name[8] = "x";
    EXPECT_EQ(look(GLOAM_KIND_COUNT, name, sizeof name), -1);
    EXPECT_EQ(look(-1, name, sizeof name), -1);
    render(100);
    EXPECT_EQ(look(GLOAM_KIND_PARTICLE, name, sizeof name), 1);
    // A name longer than the buffer is cut to fit.
    EXPECT_GE(look(GLOAM_KIND_COLOR, name, sizeof name), 0);
    EXPECT_EQ(strlen(name), std::min<size_t>(7, shown(GLOAM_KIND_COLOR).size()));
  });
}

TEST_F(LooksTest, TheOnScreenDisplayShowsForItsSecondsThenGoes) {
  inFreshModule([&] {
    auto textPixels = [](const std::vector<uint32_t>& frame) {
      int n = 0;
      for (uint32_t p : frame) n += p == kOsdText;
      return n;
    };
    ASSERT_EQ(textPixels(render(100, 320, 240)), 0);
    show("60 fps\nMove in.sms\n1:02 / 3:30", 3);
    EXPECT_GT(textPixels(render(100, 320, 240)), 50);
    EXPECT_GT(textPixels(render(2000, 320, 240)), 50);
    EXPECT_EQ(textPixels(render(1500, 320, 240)), 0);
    show("again", 3);
    EXPECT_GT(textPixels(render(100, 320, 240)), 0);
    show(nullptr, 3);
    EXPECT_EQ(textPixels(render(100, 320, 240)), 0);
  });
}

}  // namespace
