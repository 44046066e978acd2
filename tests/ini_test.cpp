// Tests of the INI reader and writer: how keys are found, how a write
// changes one value and keeps the rest of the file, and bad files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ini.h"

namespace gloam {
namespace {

// Exercises readIniString and writeIniString on real files, each test in a new temporary folder
// that TearDown deletes. Most tests put exact bytes at path, call the reader or writer, and
// compare the buffer or the whole file afterwards. The lock tests run the save in a forked child,
// so that a hang, a changed user or a private mount ends with that child. There the lock must be
// held before the save starts and let go only after it has ended.
class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array. The settings file itself is not created, and a test that never calls put starts
    // without one.
    char pattern[] = "/tmp/gloam-ini-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    path = dir + "/settings.ini";
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  void put(const std::string& text) { put(path, text); }
  // Binary mode and an explicit length keep carriage returns and embedded NUL bytes exactly as the
  // case spells them.
  static void put(const std::string& file, const std::string& text) {
    FILE* f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  std::string contents() const {
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    // A marker instead of an empty string lets a comparison tell an absent file from an empty one.
    if (!f) return "<missing>";
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    fclose(f);
    return text;
  }
  int entries() const {
    DIR* d = opendir(dir.c_str());
    int n = 0;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
  }
  std::string dir, path;
};

struct ReadCase {
  const char* file;
  const char* expected;  // "9999" is the fallback
  int result;
};

// Section and key names match in any letter case, blanks around names and values are dropped, and
// the first match wins. A section may appear twice: with Key absent from the first [gloam], the
// search passes over [x] and finds 3 in [Gloam]. An empty value counts as found and returns 0,
// unlike an absent key, which returns -1 with the fallback.
TEST_F(IniTest, FindsKeysByPrivateProfileRules) {
  const ReadCase cases[] = {
      {"[gloam]\nKey=Value\n", "Value", 0},
      {"[GLOAM]\nkEY=Value\n", "Value", 0},
      {"  [ gloam ]  \n\t key \t=\t  some value  \r\n", "some value", 0},
      {"[gloam]\nKey=5", "5", 0},
      {"[gloam]\nKey=\n", "", 0},
      {"[gloam]\nKey=a=b\n", "a=b", 0},
      {"[gloam]\nKey=1\nKey=2\n", "1", 0},
      {"[gloam]\n;Key=1\nKey=2\n", "2", 0},
      {"[gloam]\nA=1\n[x]\nKey=0\n[Gloam]\nKey=3\n", "3", 0},
      {"[gloam]\nOther=1\n", "9999", -1},
      {"[other]\nKey=1\n", "9999", -1},
      {"Key=1\n[gloam]\n", "9999", -1},
      {"[gloam]\n[other]\nKey=1\n", "9999", -1},
      {"[gloamx]\nKey=1\n", "9999", -1},
      {"", "9999", -1},
  };
  for (const ReadCase& c : cases) {
    put(c.file);
    char buffer[64];
    EXPECT_EQ(readIniString(path.c_str(), "gloam", "Key", "9999", buffer, sizeof buffer), c.result) << c.file;
    EXPECT_STREQ(buffer, c.expected) << c.file;
  }
}

TEST_F(IniTest, MissingFilesAndLongValues) {
  char buffer[64];
  EXPECT_EQ(readIniString(path.c_str(), "gloam", "Key", "9999", buffer, sizeof buffer), -1);
  EXPECT_STREQ(buffer, "9999");
  EXPECT_EQ(readIniString(dir.c_str(), "gloam", "Key", "9999", buffer, sizeof buffer), -1);
  EXPECT_STREQ(buffer, "9999");
  EXPECT_EQ(readIniString(nullptr, "gloam", "Key", "9999", buffer, sizeof buffer), -1);
  EXPECT_STREQ(buffer, "9999");
  // A value too long for the buffer is cut, not refused: 100 characters into 64 bytes leave 63 and
  // the terminator, and the result is still 0. The fallback is cut the same way below, to two
  // characters in a 3-byte buffer.
  put("[gloam]\nKey=" + std::string(100, 'v') + "\n");
  EXPECT_EQ(readIniString(path.c_str(), "gloam", "Key", "9999", buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer), std::string(63, 'v'));
  char small[3];
  readIniString(path.c_str(), "gloam", "Missing", "9999", small, sizeof small);
  EXPECT_STREQ(small, "99");
}

TEST_F(IniTest, BadFilesReadWithoutFault) {
  std::string binary;
  // 37 is odd, so the products modulo 256 run through every byte value, 16 times over in 4096
  // bytes, line ends, brackets and NUL included.
  for (int i = 0; i < 4096; i++) binary += static_cast<char>((i * 37) & 0xFF);
  const std::string megabyte(1 << 20, 'x');
  // The strings holding a NUL are built with their length, since a plain literal would end at that
  // byte. A value stops at the NUL, a header containing one does not match, and a header that is
  // never closed opens no section, so the Key=7 after it is not found.
  const struct {
    std::string file;
    std::string expected;
  } cases[] = {
      {binary, "9999"},
      {"[gloam]\n" + binary, "9999"},
      {"[gloam]\n" + megabyte + "\nKey=7\n", "7"},
      {"[" + megabyte + "\nKey=7\n", "9999"},
      {"[gloam]\nKey=" + megabyte, std::string(63, 'x')},
      {std::string("[gloam]\nKey=ab\0cd\n", 18), "ab"},
      {std::string("[gl\0oam]\nKey=1\n", 15), "9999"},
      {"[[[[]]]]=\n=\n[\n]\n==[gloam]\n", "9999"},
  };
  for (const auto& c : cases) {
    put(c.file);
    char buffer[64];
    readIniString(path.c_str(), "gloam", "Key", "9999", buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), c.expected) << c.file.substr(0, 40);
  }
}

struct WriteCase {
  const char* before;  // null: no file
  const char* key;
  const char* value;
  const char* after;
};

// Only the value's own bytes change: blanks around it, the carriage return and later duplicates
// stay. A new key joins the first matching section straight after A=1, ahead of the blank line and
// the comment. Where the last line has no newline, one is added first, so the new text does not
// run into it.
TEST_F(IniTest, WriteChangesOneValueAndKeepsTheRest) {
  const WriteCase cases[] = {
      {nullptr, "Key", "1", "[gloam]\nKey=1\n"},
      {"", "Key", "1", "[gloam]\nKey=1\n"},
      {"; note\n[gloam]\nA=1\nKey = old \r\nB=2\n", "Key", "new", "; note\n[gloam]\nA=1\nKey = new \r\nB=2\n"},
      {"[GLOAM]\nKEY=1\n", "key", "2", "[GLOAM]\nKEY=2\n"},
      {"[gloam]\nKey=1\nKey=2\n", "Key", "9", "[gloam]\nKey=9\nKey=2\n"},
      {"[gloam]\nKey=\n", "Key", "v", "[gloam]\nKey=v\n"},
      {"[gloam]\nA=1\n\n; tail\n[other]\nK=2\n", "Key", "v", "[gloam]\nA=1\nKey=v\n\n; tail\n[other]\nK=2\n"},
      {"[gloam]", "Key", "v", "[gloam]\nKey=v\n"},
      {"[gloam]\nA=1", "Key", "v", "[gloam]\nA=1\nKey=v\n"},
      {"[other]\nK=2", "Key", "v", "[other]\nK=2\n[gloam]\nKey=v\n"},
      {"Key=0\n", "Key", "v", "Key=0\n[gloam]\nKey=v\n"},
      {"[gloam]\nA=1\n[x]\nKey=0\n[gloam]\nB=2\n", "Key", "v", "[gloam]\nA=1\nKey=v\n[x]\nKey=0\n[gloam]\nB=2\n"},
  };
  for (const WriteCase& c : cases) {
    unlink(path.c_str());
    if (c.before) put(c.before);
    EXPECT_EQ(writeIniString(path.c_str(), "gloam", c.key, c.value), 0) << c.before;
    EXPECT_EQ(contents(), c.after) << (c.before ? c.before : "<none>");
    EXPECT_EQ(entries(), 1) << "no temporary file is left beside the target";
  }
}

// Each case would read back differently from what was asked: a line break starts a new line, a
// bracket ends the header early, an equals sign splits the key, and a leading bracket or semicolon
// turns the key into a header or a comment. The file must stay as it was after each refusal.
TEST_F(IniTest, WriteRefusesTextThatWouldBreakLines) {
  put("[gloam]\nKey=1\n");
  const struct {
    const char *section, *key, *value;
  } cases[] = {
      {"gloam", "Key", "two\nlines"},
      {"gloam", "Key", "cr\r"},
      {"gl]oam", "Key", "1"},
      {"gloam", "K=ey", "1"},
      {"gloam", "", "1"},
      {"gloam", "[Key", "1"},
      {"gloam", ";Key", "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeIniString(path.c_str(), c.section, c.key, c.value), -1) << c.key << c.value;
    EXPECT_EQ(contents(), "[gloam]\nKey=1\n");
  }
  EXPECT_EQ(writeIniString(nullptr, "gloam", "Key", "1"), -1);
  EXPECT_EQ(writeIniString(dir.c_str(), "gloam", "Key", "1"), -1);
}

TEST_F(IniTest, WriteKeepsModeLinksAndLongLines) {
  const std::string megabyte(1 << 20, 'y');
  put("[gloam]\n" + megabyte + "\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  std::string link = dir + "/link.ini";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(writeIniString(link.c_str(), "gloam", "Key", "v"), 0);
  EXPECT_EQ(contents(), "[gloam]\nKey=v\n" + megabyte + "\n");
  struct stat st;
  // lstat looks at the link itself, whereas the stat below follows a path to its file. Together
  // they show that the save changed the target and neither replaced the link nor lost the 0640
  // mode.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link still points at the settings file";
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(), 2);
}

// Runs save in a child that an alarm ends after kHangSeconds: 0 when the
// save returned 0 in time, else the child's status.
constexpr unsigned kHangSeconds = 20;  // far past the lock's wait; only a save that hangs meets it
// The streams are flushed before the fork so that buffered text is not printed twice, and _exit
// skips the parent's exit handlers in the child. The alarm's default action kills a hanging child.
// On Linux a failed save then gives the raw status 256 and a killed one 14.
int saveInTime(int (*save)(const char* path), const char* path) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    alarm(kHangSeconds);
    _exit(save(path) == 0 ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : (status ? status : -1);
}

int saveKey(const char* path) { return writeIniString(path, "gloam", "Key", "saved"); }

// A save of the user's own that holds the lock and never lets go (a player
// stopped in its save) delays the next save by the lock's wait, not for
// ever; an ordinary save leaves no lock file behind.
TEST_F(IniTest, AStuckSaveIsNotWaitedForEver) {
  std::string run = dir + "/run";
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  const char* saved = getenv("XDG_RUNTIME_DIR");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  std::string savedRun = saved ? saved : "";
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  put("[gloam]\nKey=old\n");
  char lockFile[PATH_MAX];
  ASSERT_EQ(iniSaveLockFile(path.c_str(), lockFile, sizeof lockFile), 0);
  EXPECT_EQ(std::string(lockFile).find(run + "/gloam-save-"), 0u) << lockFile;
  ASSERT_EQ(writeIniString(path.c_str(), "gloam", "Other", "1"), 0);
  EXPECT_NE(access(lockFile, F_OK), 0) << "the save removed its lock file";
  // O_CREAT is needed because the save above has just removed the lock file.
  int held = open(lockFile, O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  // flock belongs to the open file description, so a separate open of this file in the child
  // conflicts with it, although the child also inherits held. The lock stays taken until after the
  // save has returned.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  EXPECT_EQ(saveInTime(saveKey, path.c_str()), 0);
  EXPECT_EQ(contents(), "[gloam]\nKey=saved\nOther=1\n");
  close(held);
  unlink(lockFile);
  if (saved)
    setenv("XDG_RUNTIME_DIR", savedRun.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
}

// These ids are only passed as numbers to setuid, setgid and chown, so no accounts need to exist
// for them.
constexpr uid_t kSaver = 4211, kHolder = 4213;

// The saver's settings file, readable by everyone, in a private /dev/shm.
constexpr char kSharedFolder[] = "/dev/shm/settings";
constexpr char kSharedFile[] = "/dev/shm/settings/gloam.ini";

// As another user: holds an exclusive flock on the saver's settings file
// until the parent closes release's writing end. 0 once the lock is held.
int holdForeignLock(const int ready[2], const int release[2]) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The group goes first: once setuid has given up root, the process may no longer change its
    // group.
    if (setgid(kHolder) != 0 || setuid(kHolder) != 0) _exit(2);
    int fd = open(kSharedFile, O_RDONLY);
    char c = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    // The child must close its own copy of the writing end, or its read below would never see end
    // of file. That read blocks until the parent closes its copy, and the lock goes when the child
    // exits.
    close(release[1]);
    if (write(ready[1], &c, 1) != 1 || read(release[0], &c, 1) < 0) _exit(3);
    _exit(0);
  }
  char c = 0;
  // Waiting for this byte keeps the save from starting before the lock is held.
  return read(ready[0], &c, 1) == 1 && c == 'y' ? 0 : -1;
}

// Meant to run inside the child of saveInTime, because the change of user cannot be undone and the
// environment changes should not reach the caller.
int saveAsTheSaver(const char* path) {
  if (setgid(kSaver) != 0 || setuid(kSaver) != 0) return -1;
  setenv("HOME", "/dev/shm/home", 1);
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("XDG_CACHE_HOME");
  return saveKey(path);
}

// In a private mount of /dev/shm: the saver's file is readable by another
// user, who holds flock on it; the saver's save neither waits for that
// lock nor fails. 0, or the step that went wrong.
int foreignLockScenario() {
  // The order matters: the process first gets its own mount namespace, then marks all mounts
  // private so that nothing spreads back to the system, and only then covers /dev/shm with an
  // empty tmpfs that every user can write to.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0)
    return 10;
  if (mkdir("/dev/shm/home", 0700) != 0 || chown("/dev/shm/home", kSaver, kSaver) != 0 ||
      mkdir(kSharedFolder, 0755) != 0 || chown(kSharedFolder, kSaver, kSaver) != 0)
    return 11;
  int fd = open(kSharedFile, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0 || write(fd, "[gloam]\nKey=old\n", 16) != 16 || fchown(fd, kSaver, kSaver) != 0) return 12;
  close(fd);
  int ready[2], release[2];
  if (pipe(ready) != 0 || pipe(release) != 0) return 13;
  if (holdForeignLock(ready, release) != 0) return 14;
  // The result is kept instead of returned at once, so that the holder is still released and
  // reaped when the save fails.
  int result = saveInTime(saveAsTheSaver, kSharedFile) == 0 ? 0 : 15;
  // This closes the last writing end, so the holder's read ends and the wait loop can finish.
  close(release[1]);
  while (wait(nullptr) > 0) {
  }
  FILE* f = fopen(kSharedFile, "r");
  char text[64] = "";
  if (!f || fread(text, 1, sizeof text - 1, f) == 0) return 16;
  fclose(f);
  if (result == 0 && strcmp(text, "[gloam]\nKey=saved\n") != 0) return 17;
  return result;
}

TEST(IniUsers, AnotherUsersLockOnTheFileDoesNotHoldTheSave) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private /dev/shm and a second user";
  fflush(nullptr);
  // The scenario moves its process into another mount namespace, so it gets a child of its own and
  // the test process keeps the normal mounts.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(foreignLockScenario());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // A nonzero value names the step that failed, such as 14 for a lock the holder could not take or
  // 15 for a save that failed or hung.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace gloam
