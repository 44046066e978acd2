// Tests of the external control function and the shared block: test
// compiles into a reply buffer of exactly the documented size, posts and
// their counts, the block's lifetime, and posts from another process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/library.h"
#include "gloam/module.h"
#include "host/control.h"
#include "platform/shared_block.h"
#include "script/diagnostics.h"

namespace gloam {
namespace {

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    snprintf(blockName, sizeof blockName, "/gloamTest.%d", static_cast<int>(getpid()));
    shm_unlink(blockName);
    setControlBlockName(blockName);
    reply = static_cast<char*>(malloc(GLOAM_REPLY_SIZE));  // exactly the size, so overruns are caught
    memset(reply, 'x', GLOAM_REPLY_SIZE);
    char pattern[] = "/tmp/gloam-control-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    setControlBlockName(nullptr);
    shm_unlink(blockName);
    free(reply);
    std::string command = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  std::string script(const char* name, const std::string& text) {
    std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    return path;
  }
  static int count(ScriptKind kind) { return controlBlock()[kind * kControlSlotSize]; }
  static const char* slotName(ScriptKind kind) {
    return reinterpret_cast<const char*>(controlBlock() + kind * kControlSlotSize + 1);
  }
  // Makes the block under the test's name by hand, with that mode and
  // size: the descriptor, holding the block as a visualiser does.
  int makeBlock(mode_t mode, off_t size) {
    int fd = shm_open(blockName, O_RDWR | O_CREAT | O_EXCL, mode);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(fchmod(fd, mode), 0);
    EXPECT_EQ(ftruncate(fd, size), 0);
    EXPECT_EQ(flock(fd, LOCK_SH), 0);
    return fd;
  }
  char blockName[64];
  char* reply;
  std::string dir;
};

TEST_F(ControlTest, TestCompileReplies) {
  const struct {
    const char* source;  // null: the file does not exist
    int32_t result;
    const char* reply;
  } cases[] = {
      {"(declare init (set $a 1))", 0, "File Passed"},
      {"(declare init (nosuchfn 1))", -1, "Error: 1: Invalid function 'nosuchfn'\n"},
      {nullptr, -1, "Invalid File (could not open)"},
  };
  for (const auto& c : cases) {
    std::string path = c.source ? script("t.sms", c.source) : dir + "/missing.sms";
    EXPECT_EQ(gloamApi(GLOAM_REQUEST_TEST, path.c_str(), reply), c.result) << c.reply;
    EXPECT_STREQ(reply, c.reply);
    EXPECT_EQ(gloamApi(GLOAM_REQUEST_TEST, path.c_str(), nullptr), c.result) << "no reply buffer";
  }
  EXPECT_EQ(gloamApi(GLOAM_REQUEST_TEST, dir.c_str(), reply), -1);
  EXPECT_STREQ(reply, "Invalid File (could not open)");
  EXPECT_EQ(gloamApi(GLOAM_REQUEST_TEST, nullptr, reply), -1);
  EXPECT_STREQ(reply, "Invalid File (could not open)");
}

// A test compile puts back the report mode and buffer it found.
TEST_F(ControlTest, TestCompileRestoresTheReportMode) {
  std::string path = script("bad.sms", "(declare init (nosuchfn 1))");
  char own[64] = "";
  for (ReportMode mode : {Console, Dialog, CallerBuffer}) {
    setReportMode(mode);
    setCallerBuffer(mode == CallerBuffer ? own : nullptr, sizeof own);
    EXPECT_EQ(gloamApi(GLOAM_REQUEST_TEST, path.c_str(), reply), -1);
    EXPECT_EQ(reportMode(), mode);
    size_t capacity = 0;
    EXPECT_EQ(callerBuffer(&capacity), mode == CallerBuffer ? own : nullptr);
  }
  EXPECT_STREQ(own, "") << "the request's diagnostics went to its reply only";
  setReportMode(Dialog);
  setCallerBuffer(nullptr, 0);
}

TEST_F(ControlTest, LongDiagnosticsAreCutToTheReplySize) {
  std::string path = script("long.sms", "(declare init (" + std::string(3000, 'q') + " 1))");
  EXPECT_EQ(gloamApi(GLOAM_REQUEST_TEST, path.c_str(), reply), -1);
  EXPECT_EQ(reply[GLOAM_REPLY_SIZE - 1], '\0');
  EXPECT_EQ(strlen(reply), static_cast<size_t>(GLOAM_REPLY_SIZE - 1));
  EXPECT_EQ(strncmp(reply, "Error: 1: Invalid function 'qqq", 31), 0);
}

TEST_F(ControlTest, UnknownRequests) {
  const uint32_t types[] = {1, 5, 15, 20, 0xFFFFFFFFu};
  for (uint32_t type : types) {
    EXPECT_EQ(gloamApi(type, "anything", reply), -1) << type;
    EXPECT_STREQ(reply, "Unknown API function");
    EXPECT_EQ(gloamApi(type, "anything", nullptr), -1);
  }
}

TEST_F(ControlTest, PostsReachTheirSlots) {
  ASSERT_EQ(openControlBlock(), 0);
  const struct {
    uint32_t type;
    ScriptKind kind;
    const char* reply;
  } cases[] = {
      {GLOAM_REQUEST_NEXT_MOVE, Move, "Next Move Script Set"},
      {GLOAM_REQUEST_NEXT_COLOR, Color, "Next Color Script Set"},
      {GLOAM_REQUEST_NEXT_WAVEFORM, Waveform, "Next Waveform Script Set"},
      {GLOAM_REQUEST_NEXT_PARTICLE, Particle, "Next Particle Script Set"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gloamApi(c.type, c.reply, reply), 0);
    EXPECT_STREQ(reply, c.reply);
    EXPECT_EQ(count(c.kind), 1);
    EXPECT_STREQ(slotName(c.kind), c.reply) << "each post lands in its own slot";
  }
  EXPECT_NE(controlBlock(), nullptr) << "a post in the visualiser's process keeps its view open";
  // A null name posts nothing but answers as usual.
  EXPECT_EQ(gloamApi(GLOAM_REQUEST_NEXT_COLOR, nullptr, reply), 0);
  EXPECT_STREQ(reply, "Next Color Script Set");
  EXPECT_EQ(count(Color), 1);
  EXPECT_EQ(gloamApi(GLOAM_REQUEST_NEXT_COLOR, nullptr, nullptr), 0);
  closeControlBlock();
}

TEST_F(ControlTest, LatestNameIsTakenOncePerPost) {
  ASSERT_EQ(openControlBlock(), 0);
  postScriptName(Move, "first.sms");
  postScriptName(Move, "second.sms");
  EXPECT_EQ(count(Move), 2);
  char name[kPendingNameSize];
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(takePendingName(Move, name));
    EXPECT_STREQ(name, "second.sms");
  }
  EXPECT_FALSE(hasPendingName(Move));
  EXPECT_FALSE(takePendingName(Move, name));
  closeControlBlock();
}

TEST_F(ControlTest, NameLengthLimit) {
  ASSERT_EQ(openControlBlock(), 0);
  const std::string fits(254, 'a'), tooLong(255, 'b');
  EXPECT_EQ(gloamApi(GLOAM_REQUEST_NEXT_MOVE, fits.c_str(), reply), 0);
  EXPECT_EQ(count(Move), 1);
  EXPECT_EQ(slotName(Move), fits);
  EXPECT_EQ(gloamApi(GLOAM_REQUEST_NEXT_MOVE, tooLong.c_str(), reply), 0);
  EXPECT_STREQ(reply, "Next Move Script Set");
  EXPECT_EQ(count(Move), 1);
  EXPECT_EQ(slotName(Move), fits);
  closeControlBlock();
}

TEST_F(ControlTest, CountWrapsThroughNegative) {
  ASSERT_EQ(openControlBlock(), 0);
  for (int i = 0; i < 127; i++) postScriptName(Waveform, "w.sws");
  EXPECT_TRUE(hasPendingName(Waveform));
  postScriptName(Waveform, "w.sws");
  EXPECT_EQ(static_cast<int8_t>(count(Waveform)), -128);
  EXPECT_FALSE(hasPendingName(Waveform));
  char name[kPendingNameSize];
  EXPECT_FALSE(takePendingName(Waveform, name));
  for (int i = 0; i < 128; i++) postScriptName(Waveform, "w.sws");
  EXPECT_EQ(count(Waveform), 0);
  closeControlBlock();
}

TEST_F(ControlTest, PostWithoutAVisualiserIsLostAndLeavesNoBlock) {
  postScriptName(Color, "lost.scs");
  EXPECT_EQ(controlBlock(), nullptr) << "the view the post opened is closed again";
  int fd = shm_open(blockName, O_RDWR, 0);
  EXPECT_LT(fd, 0) << "the last holder removed the block";
  if (fd >= 0) close(fd);
  ASSERT_EQ(openControlBlock(), 0);
  EXPECT_EQ(count(Color), 0);
  closeControlBlock();
}

TEST_F(ControlTest, PostsFromAnotherProcessReachTheView) {
  ASSERT_EQ(openControlBlock(), 0);
  uint8_t* view = controlBlock();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child lets go of the inherited view and posts through its own.
    int ok = controlBlock() == nullptr;
    postScriptName(Color, "forked.scs");
    postScriptName(Particle, "forked.sps");
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(controlBlock(), view);
  char name[kPendingNameSize];
  ASSERT_TRUE(takePendingName(Color, name));
  EXPECT_STREQ(name, "forked.scs");
  ASSERT_TRUE(takePendingName(Particle, name));
  EXPECT_STREQ(name, "forked.sps");
  closeControlBlock();
  int fd = shm_open(blockName, O_RDWR, 0);
  EXPECT_LT(fd, 0) << "the block goes with its last holder";
  if (fd >= 0) close(fd);
}

TEST_F(ControlTest, StaleContentsOfAGoneProcessAreZeroed) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (openControlBlock() != 0) _exit(1);
    memset(controlBlock(), 0xFF, kControlBlockSize);
    controlBlock()[0] = 3;
    _exit(0);  // gone without closing: the block and its contents stay
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(openControlBlock(), 0);
  for (int i = 0; i < kControlBlockSize; i++) ASSERT_EQ(controlBlock()[i], 0) << i;
  EXPECT_FALSE(hasPendingName(Move));
  closeControlBlock();
}

TEST_F(ControlTest, UntrustedBlocksAreRefused) {
  const struct {
    mode_t mode;
    off_t size;
  } cases[] = {{0644, kControlBlockSize}, {0660, kControlBlockSize}, {0606, kControlBlockSize}, {0600, 4096}, {0600, 16}};
  for (const auto& c : cases) {
    int held = makeBlock(c.mode, c.size);
    EXPECT_EQ(openControlBlock(), -1) << std::oct << c.mode << " " << c.size;
    EXPECT_EQ(controlBlock(), nullptr);
    EXPECT_EQ(gloamApi(GLOAM_REQUEST_NEXT_MOVE, "x.sms", reply), 0) << "answers the same when unavailable";
    EXPECT_STREQ(reply, "Next Move Script Set");
    EXPECT_FALSE(hasPendingName(Move));
    close(held);
    shm_unlink(blockName);
  }
  // A block of another size that nobody holds was left by a process gone
  // (an older build, say): it is made anew.
  close(makeBlock(0600, 4096));
  ASSERT_EQ(openControlBlock(), 0);
  int fd = shm_open(blockName, O_RDONLY, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, kControlBlockSize);
  close(fd);
  closeControlBlock();
}

// GLOAM_CONTROL_BLOCK chooses the usual block, so that a test and every
// process it starts meet at one of their own; a malformed name opens none
// rather than falling back on the block of a visualiser playing on the desk.
TEST_F(ControlTest, TheEnvironmentNamesTheUsualBlock) {
  std::string saved = getenv("GLOAM_CONTROL_BLOCK") ? getenv("GLOAM_CONTROL_BLOCK") : "";
  std::string named = std::string(blockName) + "e";
  const struct {
    const char* value;
    int opened;
  } cases[] = {
      {named.c_str(), 0},
      {"", -1},
      {"/", -1},
      {"gloamTest", -1},
      {"/gloam/Test", -1},
      {"/gloamTest/", -1},
      {"/a123456789b123456789c123456789d123456789e123456789f123456789ghi", -1},  // 64 characters
  };
  for (const auto& c : cases) {
    ASSERT_EQ(setenv("GLOAM_CONTROL_BLOCK", c.value, 1), 0);
    setControlBlockName(nullptr);
    EXPECT_EQ(openControlBlock(), c.opened) << '"' << c.value << '"';
    if (c.opened == 0) {
      int fd = shm_open(named.c_str(), O_RDWR, 0);
      EXPECT_GE(fd, 0) << "the view is of the block the variable names";
      if (fd >= 0) close(fd);
    } else {
      EXPECT_EQ(controlBlock(), nullptr);
    }
    closeControlBlock();
  }
  shm_unlink(named.c_str());
  if (saved.empty()) {
    unsetenv("GLOAM_CONTROL_BLOCK");
  } else {
    setenv("GLOAM_CONTROL_BLOCK", saved.c_str(), 1);
  }
}

TEST_F(ControlTest, SlotReadsStayInsideTheirSlot) {
  ASSERT_EQ(openControlBlock(), 0);
  uint8_t* block = controlBlock();
  memset(block, 0xFF, kControlBlockSize);
  char name[kPendingNameSize];
  for (int kind = 0; kind < ScriptKindCount; kind++) {
    EXPECT_FALSE(hasPendingName(static_cast<ScriptKind>(kind))) << "0xFF reads as a count of -1";
  }
  // Count 1 and an unterminated name: the copy stops at the slot's end.
  memset(block, 'n', kControlBlockSize);
  block[kControlSlotSize] = 1;
  ASSERT_TRUE(takePendingName(Color, name));
  EXPECT_EQ(strlen(name), static_cast<size_t>(kControlSlotSize - 1));
  EXPECT_EQ(block[kControlSlotSize], 0);
  closeControlBlock();
}

// A name too long to post still opens the view and keeps it, so a post that
// another process makes meanwhile is kept for the visualiser.
TEST_F(ControlTest, OverlongPostKeepsTheViewOpen) {
  const std::string tooLong(255, 'b');
  EXPECT_EQ(gloamApi(GLOAM_REQUEST_NEXT_MOVE, tooLong.c_str(), reply), 0);
  EXPECT_STREQ(reply, "Next Move Script Set");
  ASSERT_NE(controlBlock(), nullptr);
  EXPECT_EQ(count(Move), 0);
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    postScriptName(Move, "meanwhile.sms");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  char name[kPendingNameSize];
  ASSERT_TRUE(takePendingName(Move, name));
  EXPECT_STREQ(name, "meanwhile.sms");
  closeControlBlock();
}

// Two processes post two names each in turn while this one takes them:
// every name taken must be one of the four, whole, however the posts and
// takes interleave. The posters keep the count below the wrap.
TEST_F(ControlTest, TakenNamesAreNeverTorn) {
  ASSERT_EQ(openControlBlock(), 0);
  const std::string names[] = {std::string(200, 'a') + ".sms", "b.sms", std::string(120, 'c') + ".sms",
                               "dddddddd.sms"};
  constexpr int kRounds = 3000;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  fflush(nullptr);
  pid_t posters[2];
  for (int p = 0; p < 2; p++) {
    posters[p] = fork();
    ASSERT_GE(posters[p], 0);
    if (posters[p] == 0) {
      char c;
      if (openControlBlock() != 0 || read(ready[0], &c, 1) != 1) _exit(2);
      for (int i = 0; i < 2 * kRounds; i++) {
        while (static_cast<int8_t>(__atomic_load_n(controlBlock(), __ATOMIC_RELAXED)) > 64) sched_yield();
        postScriptName(Move, names[2 * p + i % 2].c_str());
      }
      _exit(0);
    }
  }
  ASSERT_EQ(write(ready[1], "gg", 2), 2);
  int taken = 0, torn = 0, running = 2;
  char name[kPendingNameSize];
  while (running > 0 || hasPendingName(Move)) {
    if (takePendingName(Move, name)) {
      taken++;
      bool known = false;
      for (const std::string& n : names) known = known || n == name;
      if (!known && torn++ < 3) ADD_FAILURE() << "torn name taken: " << name;
    }
    for (pid_t& pid : posters) {
      int status = 0;
      if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        pid = 0;
        running--;
      }
    }
  }
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(torn, 0) << "of " << taken << " names taken";
  EXPECT_GT(taken, kRounds) << "the takes met the posts";
  closeControlBlock();
}

// A block the visualiser refuses is said so once on standard error, with
// the reason, rather than leaving control off without a word.
TEST_F(ControlTest, ARefusedBlockIsReportedOnce) {
  std::string folder = dir + "/run";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::string file = folder + "/gloam-control";
  std::string saved = getenv("GLOAM_CONTROL_BLOCK");
  unsetenv("GLOAM_CONTROL_BLOCK");
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  const struct {
    const char* planted;
    const char* reason;
  } cases[] = {{"fifo", "not a regular file"}, {"link", "a link"}, {"0644", "open to other users"},
               {"size", "of the wrong size"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted);
    int held = -1;  // the wrong size is held, as by a visualiser of another build
    if (c.planted[0] == 'f') {
      ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    } else if (c.planted[0] == 'l') {
      ASSERT_EQ(symlink("/dev/null", file.c_str()), 0);
    } else {
      int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(fchmod(fd, c.planted[0] == '0' ? 0644 : 0600), 0);
      ASSERT_EQ(ftruncate(fd, c.planted[0] == '0' ? kControlBlockSize : 1024), 0);
      if (c.planted[0] == 's' && flock(fd, LOCK_SH) == 0)
        held = fd;
      else
        close(fd);
    }
    setControlBlockName(nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(openControlBlock(), -1);
    EXPECT_EQ(openControlBlock(), -1);
    EXPECT_EQ(gloamApi(GLOAM_REQUEST_RUNNING, nullptr, reply), -1);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(std::string("Gloam: control block refused (") + file + ": " + c.reason + ")"),
              std::string::npos) << said;
    EXPECT_EQ(said.find("refused", said.find("refused") + 1), std::string::npos) << "once: " << said;
    if (held >= 0) close(held);
    ASSERT_EQ(unlink(file.c_str()), 0);
  }
  unsetenv("XDG_RUNTIME_DIR");
  setenv("GLOAM_CONTROL_BLOCK", saved.c_str(), 1);
}

// Starts a child that holds the block open until the parent closes
// *release; *pid is the child's. The child ends with exit(), as
// a visualiser does, so its view is closed on the way out.
void startHolder(pid_t* pid, int* release) {
  int ready[2], hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  fflush(nullptr);
  *pid = fork();
  ASSERT_GE(*pid, 0);
  if (*pid == 0) {
    close(ready[0]);
    close(hold[1]);
    char c = openControlBlock() == 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1 || read(hold[0], &c, 1) < 0) _exit(2);
    exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');
  *release = hold[1];
}

TEST_F(ControlTest, RunningTellsWhetherAVisualiserHoldsTheBlock) {
  EXPECT_EQ(gloamApi(GLOAM_REQUEST_RUNNING, nullptr, reply), -1);
  EXPECT_STREQ(reply, "No Gloam is running");
  EXPECT_EQ(shm_open(blockName, O_RDWR, 0), -1) << "asking makes no block";
  pid_t holder = 0;
  int release = -1;
  ASSERT_NO_FATAL_FAILURE(startHolder(&holder, &release));
  EXPECT_EQ(gloamApi(GLOAM_REQUEST_RUNNING, nullptr, reply), 0);
  EXPECT_STREQ(reply, "Gloam is running");
  EXPECT_EQ(gloamApi(GLOAM_REQUEST_RUNNING, nullptr, nullptr), 0);
  close(release);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(gloamApi(GLOAM_REQUEST_RUNNING, nullptr, reply), -1);
  int fd = shm_open(blockName, O_RDWR, 0);
  EXPECT_LT(fd, 0) << "a visualiser's exit removes the block it held last";
  if (fd >= 0) close(fd);
}

// Scenarios between users run as root in a child with a /dev/shm of its own,
// so the machine's blocks are never seen; each user is a child with setuid.
// The usual block is chosen afresh there: no GLOAM_CONTROL_BLOCK.
int inPrivateShm(int (*scenario)()) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0)
      _exit(100);
    unsetenv("GLOAM_CONTROL_BLOCK");
    unsetenv("XDG_RUNTIME_DIR");
    _exit(scenario());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The home folder of uid in the private /dev/shm.
std::string homeOf(uid_t uid) { return "/dev/shm/home-" + std::to_string(uid); }

// The control block's file of uid when it has no runtime folder.
std::string cachedBlockOf(uid_t uid) { return homeOf(uid) + "/.cache/gloam/gloam-control"; }

// Runs fn as uid in a child that ends with exit(), with a home folder of its
// own and no runtime folder: fn's result, or 99.
int asUser(uid_t uid, int (*fn)()) {
  std::string home = homeOf(uid);
  if ((mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) || chown(home.c_str(), uid, uid) != 0) return 99;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return 99;
  if (pid == 0) {
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(98);
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CACHE_HOME");
    setControlBlockName(nullptr);
    exit(fn());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 99;
  return WEXITSTATUS(status);
}

constexpr uid_t kFirstUser = 4201, kSecondUser = 4202, kAttacker = 4203;

int postMove() {
  postScriptName(Move, "posted.sms");
  return 0;
}

// A visualiser of the calling user: opens the block, takes a post made by
// another process of the same user, and exits. 0 when the post arrived.
int visualiseOnce() {
  if (openControlBlock() != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) _exit(postMove());
  int status = 0;
  waitpid(pid, &status, 0);
  char name[kPendingNameSize];
  if (!takePendingName(Move, name) || strcmp(name, "posted.sms") != 0) return 2;
  return 0;
}

int twoUsersOneAfterTheOther() {
  if (asUser(kFirstUser, visualiseOnce) != 0) return 10;
  if (access(cachedBlockOf(kFirstUser).c_str(), F_OK) == 0) return 11;  // the first visualiser's exit removed its block
  if (asUser(kSecondUser, visualiseOnce) != 0) return 12;
  return 0;
}

TEST(ControlBlockUsers, ASecondUsersVisualiserWorksAfterTheFirstHasExited) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private /dev/shm and a second user";
  EXPECT_EQ(inPrivateShm(twoUsersOneAfterTheOther), 0);
}

// What another user may have planted under the victim's shared-memory name.
enum Plant { PlantOpenFile, PlantFifo, PlantLink };
Plant plant;
char runtimeDir[64];

// Plants under both the user's name and the plain one.
int plantUnderVictimsName() {
  char path[64];
  for (int named = 0; named < 2; named++) {
    snprintf(path, sizeof path, named ? "/dev/shm/gloamMemory-%u" : "/dev/shm/gloamMemory",
             static_cast<unsigned>(kSecondUser));
    if (plant == PlantOpenFile) {
      int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0666);
      if (fd < 0 || fchmod(fd, 0666) != 0 || ftruncate(fd, kControlBlockSize) != 0) return 1;
      close(fd);
    } else if (plant == PlantFifo ? mkfifo(path, 0666) != 0 : symlink("/dev/shm/elsewhere", path) != 0) {
      return 1;
    }
  }
  return 0;
}

int victimWithRuntimeFolder() {
  setenv("XDG_RUNTIME_DIR", runtimeDir, 1);
  setControlBlockName(nullptr);
  return visualiseOnce();
}

// The victim's visualiser meets its posts with a runtime folder and, as on
// a machine without a login session, without one.
int hostileNameIsPlanted() {
  if (asUser(kAttacker, plantUnderVictimsName) != 0) return 20;
  strcpy(runtimeDir, "/dev/shm/run-XXXXXX");
  if (!mkdtemp(runtimeDir) || chown(runtimeDir, kSecondUser, kSecondUser) != 0) return 21;
  if (asUser(kSecondUser, victimWithRuntimeFolder) != 0) return 22;
  char file[128];
  snprintf(file, sizeof file, "%s/gloam-control", runtimeDir);
  if (access(file, F_OK) == 0) return 23;  // gone with the visualiser
  if (asUser(kSecondUser, visualiseOnce) != 0) return 24;
  if (access(cachedBlockOf(kSecondUser).c_str(), F_OK) == 0) return 25;
  return 0;
}

TEST(ControlBlockUsers, APlantedBlockNameDoesNotDisableTheOwnersControl) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private /dev/shm and a second user";
  for (Plant p : {PlantOpenFile, PlantFifo, PlantLink}) {
    plant = p;
    EXPECT_EQ(inPrivateShm(hostileNameIsPlanted), 0) << "plant " << p;
  }
}

// Without the variable the login manager's folder of the user is the
// runtime folder still, so a gloam-ctl started outside the session (by
// cron, say) and a visualiser started inside it meet at one block.
int visualiseBesideTheSession() {
  if (openControlBlock() != 0) return 1;
  std::string session = "/run/user/" + std::to_string(geteuid());
  if (access((session + "/gloam-control").c_str(), F_OK) != 0) return 2;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("XDG_RUNTIME_DIR", session.c_str(), 1);  // the desktop's side
    setControlBlockName(nullptr);
    _exit(postMove());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  char name[kPendingNameSize];
  return takePendingName(Move, name) && strcmp(name, "posted.sms") == 0 ? 0 : 3;
}

int sessionFolderScenario() {
  std::string session = "/run/user/" + std::to_string(kSecondUser);
  if (mount("tmpfs", "/run/user", "tmpfs", 0, "mode=0755") != 0) return 30;
  if (mkdir(session.c_str(), 0700) != 0 || chown(session.c_str(), kSecondUser, kSecondUser) != 0) return 31;
  return asUser(kSecondUser, visualiseBesideTheSession);
}

TEST(ControlBlockUsers, TheSessionsRuntimeFolderServesWithoutTheVariable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private /run/user and a second user";
  if (access("/run/user", F_OK) != 0) GTEST_SKIP() << "this machine has no /run/user to mount over";
  EXPECT_EQ(inPrivateShm(sessionFolderScenario), 0);
}

}  // namespace
}  // namespace gloam
