// The player under stress: a full disk keeps the sheet that was there, a
// stopping signal mid-render or mid-play ends the player with its settings
// saved and no temporary file left, an ffmpeg that stops reading ends the
// render with an error, and a closed standard output is no reason to die.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "player/png_image.h"
#include "player/stop.h"

namespace gloam {
namespace {

namespace fs = std::filesystem;

constexpr int kStartPolls = 1500;  // 20 ms apart: half a minute for a player to start on a busy machine

class PlayerRobust : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gloam-robust-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    fs::create_directories(dir + "/tmp");
    fs::create_directories(dir + "/config");
  }
  void TearDown() override { fs::remove_all(dir); }

  // Starts the player with args (split on blanks), its own settings folder
  // and temporary folder, output to dir/out and dir/err.
  pid_t start(const std::string& args, const std::string& path = "") {
    // What an earlier start printed must not pass for this one's output.
    fs::remove(dir + "/out");
    fs::remove(dir + "/err");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
      setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
      if (!path.empty()) setenv("PATH", path.c_str(), 1);
      if (!freopen((dir + "/out").c_str(), "w", stdout) || !freopen((dir + "/err").c_str(), "w", stderr))
        _exit(126);
      std::vector<std::string> words{GLOAM_PLAYER_PROGRAM};
      std::istringstream in(args);
      for (std::string w; in >> w;) words.push_back(w);
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }
  // Waits for the player: its exit status, or 256 + signal when killed.
  static int finish(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 256 + WTERMSIG(status);
  }
  // True while sig waits to be taken by the process pid.
  static bool signalPending(pid_t pid, int sig) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    unsigned long long bit = 1ULL << (sig - 1);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
        if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
      }
    }
    return false;
  }
  std::string text(const std::string& name) const {
    std::ifstream in(dir + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static int filesIn(const std::string& folder) {
    int n = 0;
    for (auto& e : fs::directory_iterator(folder)) n += e.is_regular_file();
    return n;
  }
  // Names in folder that are not what the render was asked for.
  static std::vector<std::string> leftovers(const std::string& folder, const std::string& suffix) {
    std::vector<std::string> odd;
    for (auto& e : fs::directory_iterator(folder)) {
      std::string name = e.path().filename();
      if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        odd.push_back(name);
    }
    return odd;
  }
  bool settingsSaved() const {
    return text("config/gloam/gloam.ini").find("Movemap Hold Time (1/10ths of seconds)=") != std::string::npos;
  }
  std::string dir;
};

// A FIFO, a device or a directory where the player expects a sound file, a
// settings file, the module or an output is refused at once with its reason (status 2),
// never waited on.
TEST_F(PlayerRobust, FifosDevicesAndDirectoriesAreRefused) {
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  fs::create_directories(dir + "/folder");
  const struct {
    std::string args;
    const char* reason;
  } cases[] = {
      {"play " + dir + "/fifo", "is a pipe, not an audio file"},
      {"play /dev/zero", "is a device, not an audio file"},
      {"play " + dir + "/folder", "folder"},
      {"play --demo --frames 1 --settings " + dir + "/fifo", "is not a regular file"},
      {"play --demo --frames 1 --settings /dev/zero", "is not a regular file"},
      {"play --demo --frames 1 --settings " + dir + "/folder", "is not a regular file"},
      {"render --demo --seconds 1 -o " + dir + "/fifo.png", "not a regular file"},
      {"play --demo --frames 1 --module " + dir + "/fifo", "is a pipe, not a module file"},
      {"render --demo --seconds 1 -o " + dir + "/out.png --module /dev/zero", "is a device, not a module file"},
      {"play --demo --frames 1 --module " + dir + "/folder", "is a directory, not a module file"},
  };
  ASSERT_EQ(mkfifo((dir + "/fifo.png").c_str(), 0600), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(finish(start(c.args)), 2);
    EXPECT_NE(text("err").find(c.reason), std::string::npos) << text("err");
  }
}

// A sheet written onto a disk that fills up fails, and the sheet that was
// there stays whole. Needs root for a small disk of its own.
TEST_F(PlayerRobust, AFullDiskLeavesThePreviousSheetIntact) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small disk";
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string disk = dir + "/disk";
    fs::create_directories(disk);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
      _exit(100);
    std::string sheet = disk + "/sheet.png";
    std::vector<uint32_t> small(16 * 16, 0x00336699);
    if (writePng(sheet.c_str(), small.data(), 16, 16, 16) != 0) _exit(101);
    std::string before;
    {
      std::ifstream in(sheet, std::ios::binary);
      before.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<uint32_t> noise(512 * 512);
    uint32_t x = 12345;
    for (uint32_t& p : noise) p = (x = x * 1103515245u + 12345u) >> 8;  // does not compress
    if (writePng(sheet.c_str(), noise.data(), 512, 512, 512) == 0) _exit(102);
    std::ifstream in(sheet, std::ios::binary);
    std::string after((std::istreambuf_iterator<char>(in)), {});
    if (after != before) _exit(103);
    if (filesIn(disk) != 1) _exit(104);  // no temporary file left on the disk
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// SIGTERM, SIGINT and SIGHUP in the middle of a render into frames and a
// video: the player stops with the signal's status, its settings saved, and
// leaves no temporary file, neither a half-written frame nor the sound.
TEST_F(PlayerRobust, AStopSignalMidRenderLeavesNoTemporaryFile) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    fs::remove_all(dir + "/frames");
    fs::remove(dir + "/clip.mkv");
    fs::remove_all(dir + "/config/gloam");
    pid_t pid = start("render --demo --seconds 600 --size 160x90 -o " + dir + "/frames -o " + dir + "/clip.mkv");
    for (int i = 0; i < kStartPolls && !(fs::exists(dir + "/frames") && filesIn(dir + "/frames") >= 5); i++) usleep(20000);
    ASSERT_GE(filesIn(dir + "/frames"), 5) << text("err");
    ASSERT_EQ(kill(pid, sig), 0);
    EXPECT_EQ(finish(pid), 128 + sig) << text("err");
    EXPECT_TRUE(leftovers(dir + "/frames", ".png").empty());
    EXPECT_EQ(filesIn(dir + "/tmp"), 0) << "the sound went through a pipe";
    EXPECT_TRUE(settingsSaved());
  }
}

// SIGINT and SIGTERM in the middle of a render into a video that is there
// already: the old video is left byte for byte, and the file being encoded
// beside it is gone.
TEST_F(PlayerRobust, AStoppedRenderLeavesThePreviousVideoWhole) {
  std::string keep = dir + "/keep.mp4";
  ASSERT_EQ(finish(start("render --demo --frames 30 --size 160x90 -o " + keep)), 0) << text("err");
  std::string before = text("keep.mp4");
  ASSERT_FALSE(before.empty());
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    pid_t pid = start("render --demo --seconds 600 --size 160x90 -o " + keep);
    // Wait for the temporary video to hold some frames.
    auto encoding = [&] {
      for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".keep-", 0) == 0 && e.file_size() > 4096) return true;
      return false;
    };
    for (int i = 0; i < kStartPolls && !encoding(); i++) usleep(20000);
    ASSERT_TRUE(encoding()) << text("err");
    ASSERT_EQ(kill(pid, sig), 0);
    EXPECT_EQ(finish(pid), 128 + sig) << text("err");
    EXPECT_EQ(text("keep.mp4"), before);
    for (auto& e : fs::directory_iterator(dir))
      EXPECT_NE(e.path().filename().string().rfind(".keep-", 0), 0u) << e.path();
  }
}

// A fake ffmpeg that never reads its input: the render ends with an error
// instead of waiting for ever.
TEST_F(PlayerRobust, AnFfmpegThatStopsReadingEndsTheRender) {
  fs::create_directories(dir + "/bin");
  std::ofstream(dir + "/bin/ffmpeg") << "#!/bin/sh\nexec sleep 600\n";
  fs::permissions(dir + "/bin/ffmpeg", fs::perms::owner_all);
  const char* path = getenv("PATH");
  pid_t pid = start("render --demo --seconds 60 --size 320x180 -o " + dir + "/clip.mkv",
                    dir + "/bin:" + (path ? path : "/usr/bin:/bin"));
  EXPECT_EQ(finish(pid), 1);
  EXPECT_NE(text("err").find("ffmpeg stopped taking frames"), std::string::npos) << text("err");
}

// Playing: a stop signal ends the play with its status and the settings
// saved, and a standard output nobody reads (gloam play | true) does not
// kill the player.
TEST_F(PlayerRobust, PlayEndsOnASignalAndOutlivesAClosedOutput) {
  pid_t pid = start("play --demo --frames 100000");
  for (int i = 0; i < kStartPolls && text("out").empty(); i++) usleep(20000);
  ASSERT_FALSE(text("out").empty()) << text("err");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(finish(pid), 128 + SIGTERM) << text("err");
  EXPECT_TRUE(settingsSaved());

  fs::remove_all(dir + "/config/gloam");
  std::ofstream(dir + "/closed.sh") << "XDG_CONFIG_HOME='" << dir << "/config' '" GLOAM_PLAYER_PROGRAM
                                    << "' play --demo --frames 30 2>'" << dir
                                    << "/err' | true\necho ${PIPESTATUS[0]}\n";
  FILE* shell = popen(("bash '" + dir + "/closed.sh'").c_str(), "r");
  ASSERT_NE(shell, nullptr);
  char status[16] = "";
  ASSERT_NE(fgets(status, sizeof status, shell), nullptr);
  pclose(shell);
  EXPECT_STREQ(status, "0\n") << text("err");
  EXPECT_TRUE(settingsSaved());
}

// A module stuck inside a frame: the loop never reads the stop, so the
// watchdog ends the player a second after the signal, or a second signal
// at once; either way with the signal's status and nothing saved.
TEST_F(PlayerRobust, AStuckModuleIsEndedByTheWatchdogOrASecondSignal) {
  for (int signals : {1, 2}) {
    SCOPED_TRACE(signals);
    fs::remove_all(dir + "/config/gloam");
    pid_t pid = start(std::string("play --demo --frames 100 --module ") + GLOAM_STUCK_MODULE);
    const std::string inside = "stuck inside a frame";
    for (int i = 0; i < kStartPolls && text("err").find(inside) == std::string::npos; i++)
      usleep(20000);
    ASSERT_NE(text("err").find(inside), std::string::npos) << text("err");
    auto last = std::chrono::steady_clock::now();
    for (int i = 0; i < signals; i++) {
      // The first signal taken before the second is sent: two pending ones
      // would merge into one, which only the watchdog would then end.
      if (i > 0)
        for (int poll = 0; poll < kStartPolls && signalPending(pid, SIGTERM); poll++) usleep(2000);
      last = std::chrono::steady_clock::now();
      ASSERT_EQ(kill(pid, SIGTERM), 0);
    }
    EXPECT_EQ(finish(pid), 128 + SIGTERM) << text("err");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count();
    // The watchdog ends the player with the same status, so only the time
    // tells which one did: the second signal well before the grace is up.
    if (signals == 1)
      EXPECT_GE(seconds, kStopGraceSeconds * 0.9);
    else
      EXPECT_LT(seconds, kStopGraceSeconds * 0.5);
    EXPECT_FALSE(settingsSaved());
  }
}

}  // namespace
}  // namespace gloam
