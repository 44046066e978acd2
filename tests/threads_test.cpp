// Tests of frames rendered on the band workers: long sequences of frames
// (title screen, fades, merge, mayhem, a click, a song title, a resize) give
// the same host pixels for every thread count; the setting "Render Threads
// (0-64)" and the host's override; deinit and reinit; fork and unload while
// the workers run.
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/settings.h"
#include "gloam/module.h"
#include "host/module.h"
#include "platform/clock.h"
#include "platform/ini.h"
#include "platform/worker_pool.h"
#include "tests/test_support.h"

namespace gloam {
namespace {

constexpr uint32_t kSentinel = 0xA5A5A5A5;  // host pixels past the width, never written
constexpr uint32_t kStartTick = 5000;

uint32_t nowTick = kStartTick;
uint32_t frameTick() { return nowTick; }

struct SongQuery : QueryInterface {
  const char* getString(const char* key) override {
    return strdup(strcmp(key, "currentsongtitle") == 0 ? "Intro" : "Band");
  }
  void freeString(const char* text) override { free(const_cast<char*>(text)); }
};

// A sequence of frames: the settings, the host size before and after a
// resize (pitch a few pixels wider than the picture), clicks, and the
// clock's step a frame.
struct Scenario {
  const char* name;
  const char* settings;
  int32_t width, height, pitchExtra;
  int32_t resizeAt, width2, height2;
  int32_t clickAt, clickAgainAt;
  int32_t frames;
  uint32_t tickStep;
};

const char kFades[] =
    "Movemap Hold Time (1/10ths of seconds)=10\nMovemap Fade Time (1/10ths of seconds)=10\n"
    "Colormap Hold Time (1/10ths of seconds)=10\nColormap Fade Time (1/10ths of seconds)=10\n"
    "Waveform Hold Time (1/10ths of seconds)=10\nWaveform Fade Time (1/10ths of seconds)=10\n"
    "Particle Hold Time (1/10ths of seconds)=10\nParticle Fade Time (1/10ths of seconds)=10\n"
    "Particle Chance per Frame (0-100)=100\nDisable Gloam Title Screen (True-False)=True\n"
    "Letter Box Percentage (10-100)=60\n";

const Scenario kScenarios[] = {
    {"title, song, clicks, resize", "", 200, 150, 5, 150, 203, 97, 30, 200, 260, 40},
    {"fades with bars", kFades, 240, 180, 0, 999, 0, 0, 60, -1, 240, 50},
    {"merge", "Map Constant Merge (True-False)=True\n", 160, 120, 3, 100, 120, 160, -1, -1, 200, 40},
    {"mayhem", "Total Mayhem (True-False)=True\n", 176, 99, 0, 999, 0, 0, 10, -1, 200, 40},
};

// Pictures with fewer rows than threads.
const Scenario kFlatScenarios[] = {
    {"1 row between bars", "Letter Box Percentage (10-100)=10\n", 16, 4, 2, 999, 0, 0, 20, -1, 120, 40},
    {"2 rows", "", 37, 2, 0, 999, 0, 0, 20, -1, 120, 40},
    {"3 rows", "Letter Box Percentage (10-100)=10\n", 37, 3, 1, 60, 41, 3, 20, -1, 120, 40},
};

// What a run gives: a hash of the host pixels after each frame, the last
// frame's pixels, and how many workers ran.
struct FrameRun {
  std::vector<uint64_t> hashes;
  std::vector<uint32_t> last;
  int32_t workers = -1;
};

uint64_t hashPixels(const std::vector<uint32_t>& pixels) {
  uint64_t h = 1469598103934665603ull;
  for (uint32_t p : pixels) h = (h ^ p) * 1099511628211ull;
  return h;
}

class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(test::makeTempDir("gloam-threads-", &dir));
    settingsPath = dir + "/gloam.ini";
  }
  void TearDown() override {
    resetModule();  // the clock included
    EXPECT_EQ(test::removeTree(dir), 0);
  }

  // The module as a host starts it: init in the script library, the
  // settings file with the thread count, the song object.
  void startModule(const char* settingsText, int32_t threads) {
    resetModule();
    nowTick = kStartTick;
    setTickSource(frameTick);
    std::string home;
    ASSERT_NO_FATAL_FAILURE(test::enterDir(GLOAM_SOURCE_DIR "/library", &home));
    info()->moduleInit();
    ASSERT_NO_FATAL_FAILURE(test::leaveDir(home));
    std::string text = std::string("[gloam]\n") + settingsText;
    if (threads >= 0) text += "Render Threads (0-64)=" + std::to_string(threads) + "\n";
    ASSERT_NO_FATAL_FAILURE(test::writeFile(settingsPath, text));
    info()->openSettings(settingsPath.c_str());
    info()->receiveQueryInterface(&song);
  }

  static ModuleInfo* info() { return queryModule(); }

  // Renders frame f of the scenario into host, resized as the scenario says.
  void renderStep(const Scenario& s, int32_t f, std::vector<uint32_t>* host) {
    bool resized = f >= s.resizeAt;
    int32_t w = resized ? s.width2 : s.width;
    int32_t h = resized ? s.height2 : s.height;
    int32_t pitch = w + s.pitchExtra;
    size_t size = static_cast<size_t>(pitch) * static_cast<size_t>(h);
    if (host->size() != size || f == s.resizeAt) host->assign(size, kSentinel);
    if (f == s.clickAt || f == s.clickAgainAt) info()->moduleClicked();
    info()->renderFrame(host->data(), w, h, pitch, &sound);
    nowTick += s.tickStep;
  }

  // Runs the whole scenario on the given thread count; deinitAt, when not
  // -1, calls moduleDeinit before that frame.
  void runScenario(const Scenario& s, int32_t threads, FrameRun* run, int32_t deinitAt = -1) {
    ASSERT_NO_FATAL_FAILURE(startModule(s.settings, threads));
    std::vector<uint32_t> host;
    for (int32_t f = 0; f < s.frames; f++) {
      if (f == deinitAt) {
        info()->moduleDeinit();
        EXPECT_EQ(bandWorkersRunning(), 0);
        info()->moduleInit();
      }
      renderStep(s, f, &host);
      run->hashes.push_back(hashPixels(host));
    }
    run->last = host;
    run->workers = bandWorkersRunning();
  }

  void fillSound() {
    for (int i = 0; i < 512; i++) {
      sound.leftWave[i] = static_cast<int8_t>((i * 37) % 200 - 100);
      sound.rightWave[i] = static_cast<int8_t>((i * 53) % 180 - 90);
    }
    for (int i = 0; i < 256; i++) {
      sound.leftSpectrum[i] = static_cast<uint8_t>(255 - i);
      sound.rightSpectrum[i] = static_cast<uint8_t>((i * 7) % 256);
    }
  }

  // Every thread count gives the reference run's pixels, frame by frame.
  void expectSameForCounts(const Scenario& s, const std::vector<int32_t>& counts) {
    SCOPED_TRACE(s.name);
    fillSound();
    FrameRun reference;
    ASSERT_NO_FATAL_FAILURE(runScenario(s, 1, &reference));
    EXPECT_EQ(reference.workers, 0);
    int32_t pictureRows = frameGeometry().pictureHeight;
    // The sequence shows something: not one colour everywhere.
    int32_t w = s.resizeAt < s.frames ? s.width2 : s.width;
    std::vector<uint32_t> colours;
    for (size_t i = 0; i < reference.last.size(); i++) {
      if (static_cast<int32_t>(i % static_cast<size_t>(w + s.pitchExtra)) >= w) {
        EXPECT_EQ(reference.last[i], kSentinel) << i;
        continue;
      }
      if (colours.size() < 3 && std::find(colours.begin(), colours.end(), reference.last[i]) == colours.end())
        colours.push_back(reference.last[i]);
    }
    // The primitives draw only between the first and the last row, so
    // lower pictures stay black.
    if (pictureRows >= 3) {
      EXPECT_GE(colours.size(), 2u);
    }
    for (int32_t threads : counts) {
      SCOPED_TRACE(threads);
      FrameRun run;
      ASSERT_NO_FATAL_FAILURE(runScenario(s, threads, &run));
      EXPECT_EQ(run.workers, threads - 1);
      ASSERT_EQ(run.hashes.size(), reference.hashes.size());
      for (size_t f = 0; f < run.hashes.size(); f++) {
        ASSERT_EQ(run.hashes[f], reference.hashes[f]) << "first difference at frame " << f;
      }
      EXPECT_EQ(run.last, reference.last);
    }
  }

  std::string dir, settingsPath;
  SongQuery song;
  SoundFrame sound = {};
};

TEST_F(ThreadsTest, EveryThreadCountGivesTheSamePixels) {
  for (const Scenario& s : kScenarios) expectSameForCounts(s, {2, 3, 7});
}

TEST_F(ThreadsTest, PicturesWithFewerRowsThanThreads) {
  for (const Scenario& s : kFlatScenarios) expectSameForCounts(s, {8});
}

TEST_F(ThreadsTest, DeinitEndsTheWorkersAndTheNextFrameStartsThem) {
  const Scenario& s = kScenarios[1];
  fillSound();
  FrameRun straight, interrupted;
  ASSERT_NO_FATAL_FAILURE(runScenario(s, 4, &straight));
  ASSERT_NO_FATAL_FAILURE(runScenario(s, 4, &interrupted, 100));
  EXPECT_EQ(interrupted.workers, 3);
  EXPECT_EQ(interrupted.hashes, straight.hashes);
}

TEST_F(ThreadsTest, SettingAndOverrideChooseTheCount) {
  const int32_t automatic = automaticBandThreads();
  ASSERT_GE(automatic, 1);
  ASSERT_LE(automatic, kAutoBandThreads);
  const struct {
    const char* text;  // the key's text, or null for no key
    int32_t override;  // the host's count, -1 for none
    int32_t threads;   // in use
    const char* saved;  // the key's text after saving
  } cases[] = {
      {nullptr, -1, automatic, "0"},
      {"0", -1, automatic, "0"},
      {"1", -1, 1, "1"},
      {"7", -1, 7, "7"},
      {"65", -1, 64, "65"},
      {"-2", -1, automatic, "-2"},
      {"abc", -1, automatic, "abc"},
      {"9999", -1, automatic, "0"},
      {"7", 3, 3, "7"},
      {"7", 0, automatic, "7"},
      {nullptr, 1, 1, "0"},
      {"2", 99, 64, "2"},
  };
  fillSound();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text ? c.text : "<none>") + " / " + std::to_string(c.override));
    std::string text = c.text ? std::string("Render Threads (0-64)=") + c.text + "\n" : "";
    ASSERT_NO_FATAL_FAILURE(startModule(text.c_str(), -1));
    setRenderThreadsOverride(c.override);
    EXPECT_EQ(renderThreadsInUse(), c.threads);
    std::vector<uint32_t> host(64 * 48);
    info()->renderFrame(host.data(), 64, 48, 64, &sound);
    EXPECT_EQ(bandThreads(), c.threads);
    EXPECT_EQ(bandWorkersRunning(), c.threads - 1);
    info()->saveSettings(settingsPath.c_str());
    char saved[64];
    ASSERT_EQ(readIniString(settingsPath.c_str(), "gloam", "Render Threads (0-64)", "<none>", saved,
                            sizeof saved),
              0);
    EXPECT_STREQ(saved, c.saved);
  }
}

// Waits up to a minute for the child; a child that hangs is killed and
// fails the test.
void waitForChild(pid_t child, int* status) {
  pid_t ended = 0;
  for (int i = 0; i < 600 && ended == 0; i++) {
    ended = waitpid(child, status, WNOHANG);
    if (ended == 0) usleep(100000);
  }
  if (ended != 0) return;
  kill(child, SIGKILL);
  waitpid(child, status, 0);
  FAIL() << "the forked child hung";
}

// The child of a fork made while the workers run renders on its own thread,
// gives the parent's pixels, and exits; the parent never waits for ever.
TEST_F(ThreadsTest, ForkedChildRendersAlone) {
  const Scenario& s = kScenarios[0];
  fillSound();
  ASSERT_NO_FATAL_FAILURE(startModule(s.settings, 4));
  std::vector<uint32_t> host;
  for (int32_t f = 0; f < 60; f++) renderStep(s, f, &host);
  ASSERT_EQ(bandWorkersRunning(), 3);
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(channel[0]);
    int32_t workers = bandWorkersRunning();
    renderStep(s, 60, &host);
    uint64_t answer[2] = {hashPixels(host), static_cast<uint64_t>(workers + bandWorkersRunning())};
    ssize_t written = write(channel[1], answer, sizeof answer);
    _exit(written == static_cast<ssize_t>(sizeof answer) ? 0 : 3);
  }
  close(channel[1]);
  renderStep(s, 60, &host);
  int status = 0;
  waitForChild(child, &status);
  uint64_t answer[2] = {0, 99};
  EXPECT_EQ(read(channel[0], answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
  close(channel[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(answer[1], 0u) << "the child saw workers";
  EXPECT_EQ(answer[0], hashPixels(host));
  // The parent's workers carry on.
  EXPECT_EQ(bandWorkersRunning(), 3);
}

// Passes run back to back, as in an offline render, set the workers
// looking for the next pass before they sleep, and each pass still runs
// every band once. When the passes stop, so does the looking: an idle
// pool uses next to no processor time.
TEST(BandWorkersTest, BackToBackPassesRunWholeAndAnIdlePoolSleeps) {
  setBandThreads(5);
  std::vector<int32_t> runs(64);
  BandFunction countRows = [](void* context, int32_t first, int32_t end) {
    std::vector<int32_t>& counts = *static_cast<std::vector<int32_t>*>(context);
    for (int32_t row = first; row < end; row++) counts[row]++;
  };
  for (int i = 0; i < 200; i++) runInBands(countRows, &runs, 64);
  for (int32_t row = 0; row < 64; row++) EXPECT_EQ(runs[row], 200) << "row " << row;
  timespec before, after;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  usleep(300000);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  double spent = static_cast<double>(after.tv_sec - before.tv_sec) +
                 static_cast<double>(after.tv_nsec - before.tv_nsec) * 1e-9;
  // Four workers that each look for a millisecond at most, then sleep;
  // looking on through the wait would spend 1.2 s.
  EXPECT_LT(spent, 0.1) << "processor seconds while idle";
  resetWorkerPool();
}

// The band workers of this process, from /proc: the threads named as the
// pool names its own. The runtime's threads do not count; ThreadSanitizer
// starts one in a fresh child when that child first starts a thread.
int threadCount() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char path[300], name[32] = {};
    std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
    FILE* f = std::fopen(path, "r");
    if (!f) continue;  // ended since the listing
    if (std::fgets(name, sizeof name, f) && std::strcmp(name, "gloam-band\n") == 0) n++;
    std::fclose(f);
  }
  closedir(d);
  return n;
}

// Whether the process comes to want threads within two seconds: a joined
// thread can stay listed a moment after it has ended, on a busy machine longer.
bool threadCountBecomes(int want) {
  for (int i = 0; i < 200; i++) {
    if (threadCount() == want) return true;
    usleep(10000);
  }
  return false;
}

// The loadable module started through its exports; the thread counts after
// each step. Its pictures are kept until the process ends, so this runs in
// a child that ends without exit handlers: 0, or the number of the step
// that went wrong.
int unloadSteps(const char* settingsPath, const SoundFrame* sound) {
  void* handle = dlopen(GLOAM_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return 1;
  auto query = reinterpret_cast<ModuleInfo* (*)()>(dlsym(handle, "QueryModule"));
  auto setThreads = reinterpret_cast<void (*)(int32_t)>(dlsym(handle, "GloamSetRenderThreads"));
  if (!query || !setThreads) return 2;
  ModuleInfo* module = query();
  module->moduleInit();
  module->openSettings(settingsPath);
  // Counted once the module has rendered a frame on no workers of its own.
  std::vector<uint32_t> first(96 * 64);
  setThreads(1);
  module->renderFrame(first.data(), 96, 64, 96, sound);
  int before = threadCount();
  setThreads(5);
  std::vector<uint32_t> host(96 * 64);
  for (int i = 0; i < 3; i++) module->renderFrame(host.data(), 96, 64, 96, sound);
  if (!threadCountBecomes(before + 4)) return 3;
  setThreads(1);
  module->renderFrame(host.data(), 96, 64, 96, sound);
  if (!threadCountBecomes(before)) return 4;
  setThreads(-1);  // the file's 3
  module->renderFrame(host.data(), 96, 64, 96, sound);
  if (!threadCountBecomes(before + 2)) return 5;
  if (dlclose(handle) != 0) return 6;
  if (!threadCountBecomes(before)) return 7;
  // A fork now must not call the unloaded module's fork handlers.
  pid_t child = fork();
  if (child < 0) return 8;
  if (child == 0) _exit(0);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return 9;
  return 0;
}

TEST_F(ThreadsTest, UnloadingTheModuleEndsItsWorkers) {
  ASSERT_NO_FATAL_FAILURE(test::writeFile(settingsPath, "[gloam]\nRender Threads (0-64)=3\n"));
  fillSound();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(unloadSteps(settingsPath.c_str(), &sound));
  int status = 0;
  ASSERT_NO_FATAL_FAILURE(waitForChild(child, &status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that went wrong";
}

}  // namespace
}  // namespace gloam
