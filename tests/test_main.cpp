// The main of every test program: before any test runs it gives the process
// a world of its own, which the module it loads and every gloam-ctl or player
// it starts inherit through the environment.
// - GLOAM_CONTROL_BLOCK names a control block of this process's own, so no
//   test reads or takes the posts of a visualiser the developer has running,
//   and test programs run side by side keep apart. The name goes at the end.
// - FONTCONFIG_FILE names the tests' fonts.conf, so text is drawn with the
//   faces in tests/fonts whatever fonts the machine has.
// - XDG_RUNTIME_DIR names a private folder of this process's own, so the
//   settings saves' lock files stay out of the user's, and go with the run.
//
// The test sources of a folder are built into one program; --gloam_part=NAME
// runs only the tests of NAME.cpp (CTest's test NAME), within any filter
// given as well. Every test of such a program must come from a *_test.cpp.
#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// Whether text matches a pattern of GoogleTest's filters: '*' any run of
// characters, '?' any one.
static bool globMatches(const char* pattern, const char* text) {
  if (*pattern == '\0') return *text == '\0';
  if (*pattern == '*') return globMatches(pattern + 1, text) || (*text != '\0' && globMatches(pattern, text + 1));
  if (*text == '\0') return false;
  return (*pattern == '?' || *pattern == *text) && globMatches(pattern + 1, text + 1);
}

// Whether one of the ':'-separated patterns in [from, to) matches name.
static bool anyPatternMatches(const std::string& patterns, size_t from, size_t to, const std::string& name) {
  while (from <= to) {
    size_t end = patterns.find(':', from);
    if (end == std::string::npos || end > to) end = to;
    if (end > from && globMatches(patterns.substr(from, end - from).c_str(), name.c_str())) return true;
    from = end + 1;
  }
  return false;
}

// Whether a filter of GoogleTest's (positive patterns, then '-' and the
// negative ones) lets the test of that full name run.
static bool filterLets(const std::string& filter, const std::string& name) {
  size_t dash = filter.find('-');
  size_t positiveEnd = dash == std::string::npos ? filter.size() : dash;
  bool positive = positiveEnd == 0 ? true : anyPatternMatches(filter, 0, positiveEnd, name);
  return positive && (dash == std::string::npos || !anyPatternMatches(filter, dash + 1, filter.size(), name));
}

// The file name of a path without its folder and its ".cpp".
static std::string partOf(const char* file) {
  const char* slash = strrchr(file, '/');
  std::string name = slash ? slash + 1 : file;
  size_t dot = name.rfind(".cpp");
  return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

// Narrows the filter to the tests of one part. -1 when the part has no test
// or a test of the program comes from no part.
static int selectPart(const std::string& part) {
  std::string filter = GTEST_FLAG_GET(filter);
  std::string chosen;
  bool found = false;
  testing::UnitTest* unit = testing::UnitTest::GetInstance();
  for (int i = 0; i < unit->total_test_suite_count(); i++) {
    const testing::TestSuite* suite = unit->GetTestSuite(i);
    for (int j = 0; j < suite->total_test_count(); j++) {
      const testing::TestInfo* test = suite->GetTestInfo(j);
      std::string owner = partOf(test->file());
      std::string name = std::string(suite->name()) + "." + test->name();
      if (owner.size() < 5 || owner.compare(owner.size() - 5, 5, "_test") != 0) {
        fprintf(stderr, "test %s comes from %s, not from a test source\n", name.c_str(), test->file());
        return -1;
      }
      if (owner != part) continue;
      found = true;
      if (filterLets(filter, name)) chosen += (chosen.empty() ? "" : ":") + name;
    }
  }
  if (!found) {
    fprintf(stderr, "no test comes from %s.cpp\n", part.c_str());
    return -1;
  }
  // A filter naming no test at all.
  GTEST_FLAG_SET(filter, chosen.empty() ? "-*" : chosen);
  return 0;
}

int main(int argc, char** argv) {
  std::string part;
  int kept = 1;
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--gloam_part=", 13) == 0) part = argv[i] + 13;
    else argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  char name[64];
  snprintf(name, sizeof name, "/gloamTest-%d", static_cast<int>(getpid()));
  if (setenv("GLOAM_CONTROL_BLOCK", name, 1) != 0 ||
      setenv("FONTCONFIG_FILE", GLOAM_TEST_FONTCONFIG, 1) != 0) {
    perror("setenv");
    return 1;
  }
  char runtime[] = "/tmp/gloam-test-run-XXXXXX";
  if (!mkdtemp(runtime) || setenv("XDG_RUNTIME_DIR", runtime, 1) != 0) {
    perror("runtime folder");
    return 1;
  }
  shm_unlink(name);  // left by an earlier process of the same number
  testing::InitGoogleTest(&argc, argv);
  if (!part.empty() && selectPart(part) != 0) return 1;
  int result = RUN_ALL_TESTS();
  shm_unlink(name);
  nftw(runtime, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  return result;
}
