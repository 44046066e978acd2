// The zovedazo command: its banner and usage, verdict lines in order, full
// names with the pattern's directory part, "No match", and its exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs the built zovedazo binary as a child process and compares the text on its standard error,
// and usually its exit status, with what is expected. Each test gets an empty temporary directory
// from the Checker fixture, writes its input files there, and calls runChecker, which starts the
// child in that directory so that relative names and patterns resolve against it. The directory is
// removed after the test. Expected strings begin with kBanner because the program prints its
// banner before anything else.
const std::string kBanner = "zovedazo: Gloam/Warble Grammatical Checker (c) the Gloam developers\n";

// status is the exit code, or -1 when the pipe could not be made or the child did not exit
// normally, for example when a signal ended it. Standard output is not collected.
struct CheckerRun {
  int status;
  std::string err;
};

// Runs zovedazo in dir with args and collects its standard error.
CheckerRun runChecker(const std::string& dir, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, ""};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    // Changing directory here affects the child alone, so the test process keeps its own. A
    // failure here or in execv shows up as status 127.
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::string exe = std::string(GLOAM_BIN_DIR) + "/zovedazo";
    // The pointers refer to exe and to the strings in args. Both live until execv replaces the
    // process, and execv needs the closing null pointer.
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // _exit skips the exit handlers and stdio flushing inherited from the test process, which
    // would otherwise run a second time in the child.
    _exit(127);
  }
  // The parent must drop its write end, otherwise read would never see the end of the pipe and the
  // loop below would hang.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained. A child with more output than the pipe holds would
  // block in write, and waiting first would then deadlock.
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class Checker : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array, not
    // a pointer to a literal.
    char tmpl[] = "/tmp/zovedazo-test-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a child can read it.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir + "/" + name) << text; }
  // Makes one level only, so a parent such as lib has to be created before lib/sub.sms. The :: is
  // needed because this member hides the system call.
  void mkdir(const std::string& name) { ::mkdir((dir + "/" + name).c_str(), 0755); }
  std::string dir;
};

}  // namespace

TEST_F(Checker, UsageWithoutArguments) {
  CheckerRun r = runChecker(dir, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kBanner + "\nTest Gloam script files for grammatical correctness\n\nUsage: gloamtst [file ...]\n");
}

TEST_F(Checker, VerdictsInArgumentOrderWithDiagnosticsFirst) {
  write("good.sms", "(declare init (set $a 1))\n");
  write("bad.sms", "(declare init\n\n (foo 1))\n");
  write("empty.sms", "");
  CheckerRun r = runChecker(dir, {"good.sms", "bad.sms", "empty.sms"});
  EXPECT_EQ(r.err, kBanner + "good.sms: Passed\nError: 3: Invalid function 'foo'\nbad.sms: FAILED\nempty.sms: Passed\n");
  // One failed file is enough for status 1, although the files before and after it passed.
  EXPECT_EQ(r.status, 1);
}

TEST_F(Checker, PatternsSortedWithDirectoryPart) {
  mkdir("lib");
  mkdir("lib/sub.sms");  // a directory that matches is skipped silently
  write("lib/c.sms", "(declare a)");
  write("lib/a.sms", "(declare a)");
  write("lib/b.sms", "(declare a)");
  write("lib/b.scs", "(declare a)");
  // Sorting is within one pattern: lib/b.scs comes last because its pattern is the second
  // argument, not because of its name.
  CheckerRun r = runChecker(dir, {"lib/*.sms", "lib/?.scs"});
  EXPECT_EQ(r.err, kBanner + "lib/a.sms: Passed\nlib/b.sms: Passed\nlib/c.sms: Passed\nlib/b.scs: Passed\n");
  EXPECT_EQ(r.status, 0);
  CheckerRun abs = runChecker("/", {dir + "/lib/a.sms"});
  EXPECT_EQ(abs.err, kBanner + dir + "/lib/a.sms: Passed\n");
}

TEST_F(Checker, NoMatchAndDirectoriesOnly) {
  mkdir("only");
  mkdir("only/x.sms");
  CheckerRun r = runChecker(dir, {"missing.sms", "only/*.sms", "nodir/*.sms"});
  EXPECT_EQ(r.err, kBanner + "missing.sms: No match\nnodir/*.sms: No match\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(Checker, BackslashIsAnOrdinaryNameCharacter) {
  write("a\\b.sms", "(declare a)");
  // As an escape character, the backslash would make the first argument look for ab.sms and the
  // second for a literal star.
  CheckerRun r = runChecker(dir, {"a\\b.sms", "*\\*.sms"});
  EXPECT_EQ(r.err, kBanner + "a\\b.sms: Passed\na\\b.sms: Passed\n");
}

// Only * and ? are wildcards: square brackets in a pattern are name characters.
TEST_F(Checker, BracketsAreOrdinaryNameCharacters) {
  write("a[1].sms", "(declare a)");
  write("a.sms", "(declare a)");
  // Read as a character class, [a].sms would find a.sms; here it has to report "No match".
  CheckerRun r = runChecker(dir, {"a[1].sms", "[a].sms", "?[?].sms"});
  EXPECT_EQ(r.err, kBanner + "a[1].sms: Passed\n[a].sms: No match\na[1].sms: Passed\n");
}

TEST_F(Checker, BinaryAndBrokenFilesGetAVerdict) {
  std::string binary;
  // 7919 is odd, so the product modulo 256 runs through all 256 byte values, 16 times each in 4096
  // bytes.
  for (int i = 0; i < 4096; i++) binary += static_cast<char>((i * 7919) & 0xFF);
  write("binary.sms", binary);
  write("nul.sms", std::string("(declare a\0 (foo))", 18));
  write("open.sms", "(declare a (+ 1 2)");
  write("huge.sms", "(declare a " + std::string(3000000, 'w') + ")");
  CheckerRun r = runChecker(dir, {"*.sms"});
  EXPECT_NE(r.err.find("binary.sms: FAILED\n"), std::string::npos);
  EXPECT_NE(r.err.find("huge.sms: Passed\n"), std::string::npos);
  EXPECT_NE(r.err.find("Error: 1: Unexpected end of file\nopen.sms: FAILED\n"), std::string::npos);
  // Only the presence of a verdict is required here, not which one. The explicit length 18 above
  // keeps the NUL and the text after it in the file.
  EXPECT_NE(r.err.find("nul.sms: "), std::string::npos);
}

// Files that have no end or no text are refused with a reason, and the
// checker goes on to the next argument.
TEST_F(Checker, RefusesFifosDevicesAndDirectories) {
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends, so a checker
  // that simply read them would hang this test.
  ASSERT_EQ(mkfifo((dir + "/pipe.sms").c_str(), 0600), 0);
  mkdir("folder");
  write("good.sms", "(declare a)");
  CheckerRun r = runChecker(dir, {"pipe.sms", "/dev/zero", "folder", "good.sms"});
  EXPECT_EQ(r.err, kBanner +
                       "Error: 0: Not a regular file\npipe.sms: FAILED\n"
                       "Error: 0: Not a regular file\n/dev/zero: FAILED\n"
                       "folder: is a directory, not a script file\n"
                       "good.sms: Passed\n");
  EXPECT_EQ(r.status, 1);
}

// --lint adds warnings before a file's verdict without changing the verdict;
// only --strict turns a warning into a failing status.
TEST_F(Checker, LintWarnsAndStrictFails) {
  write("ice.scs", "(declare colour\n (set $r $valeu))\n");
  write("good.scs", "(declare color (set $r $value))\n");
  CheckerRun plain = runChecker(dir, {"ice.scs"});
  EXPECT_EQ(plain.err, kBanner + "ice.scs: Passed\n");
  EXPECT_EQ(plain.status, 0);
  CheckerRun lint = runChecker(dir, {"--lint", "ice.scs", "good.scs"});
  EXPECT_EQ(lint.err, kBanner +
                          "Warning: 1: no 'color' block: the colour layer draws nothing with this script\n"
                          "Warning: 1: block 'colour' is never run by the colour layer: did you mean 'color'?\n"
                          "Warning: 2: $valeu: did you mean $value? ($valeu is read but never set)\n"
                          "ice.scs: Passed\ngood.scs: Passed\n");
  EXPECT_EQ(lint.status, 0);
  EXPECT_EQ(runChecker(dir, {"-W", "--strict", "ice.scs"}).status, 1);
  EXPECT_EQ(runChecker(dir, {"-W", "--strict", "good.scs"}).status, 0);
  // Without -W no warnings are produced, so --strict has nothing to turn into a failure.
  EXPECT_EQ(runChecker(dir, {"--strict", "ice.scs"}).status, 0);
}

// The GNU form as an editor reads it: every diagnostic line matches
// FILE:LINE: (error|warning): TEXT, naming the file and line it is about.
TEST_F(Checker, GnuFormatLinesParseAsEditorsParseThem) {
  write("bad.sms", "(declare move\n\n (foo 1))\n");
  write("warn.sps", "(declare init (set $numParticles 3))\n(declare particle (set $x 1) (set $q 2))\n");
  CheckerRun r = runChecker(dir, {"--format=gnu", "-W", "bad.sms", "warn.sps", "gone.sps"});
  std::regex gnu(R"(^([^:\n]+):([0-9]+): (error|warning): (.+)$)");
  std::vector<std::string> parsed;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // The banner, verdicts and "No such file" lines have no line number between colons, so they do
    // not match and are left out of parsed.
    if (std::regex_match(line, m, gnu)) parsed.push_back(m[1].str() + "|" + m[2].str() + "|" + m[3].str() + "|" + m[4].str());
  }
  EXPECT_EQ(parsed, (std::vector<std::string>{"bad.sms|3|error|Invalid function 'foo'",
                                               "warn.sps|2|warning|$q is set but never read"}));
  EXPECT_NE(r.err.find("\ngone.sps: No such file\n"), std::string::npos);
  EXPECT_EQ(r.status, 1);
  CheckerRun unknown = runChecker(dir, {"--format=xml", "bad.sms"});
  // A bad option value gives 2, which keeps it apart from the 1 of a failed or missing file.
  EXPECT_EQ(unknown.status, 2);
}
