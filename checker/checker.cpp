// The console checker: banner, usage, and for each argument the files its
// pattern finds, each compiled and given "Passed" or "FAILED" on standard
// error after its diagnostics.
#include "checker/checker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gloam/module.h"
#include "platform/filesearch.h"
#include "script/compiler.h"
#include "script/diagnostics.h"

namespace gloam {

struct PatternCheck {
  const char* directory;  // the pattern up to and including its last "/"
  size_t directoryLength;
  int failures;
  bool literal;  // the pattern has no wildcard: it names one entry
};

static void checkEntry(const char* name, void* context) {
  PatternCheck* check = static_cast<PatternCheck*>(context);
  size_t n = check->directoryLength + strlen(name);
  char* full = static_cast<char*>(malloc(n + 1));
  if (!full) {
    check->failures++;
    return;
  }
  memcpy(full, check->directory, check->directoryLength);
  strcpy(full + check->directoryLength, name);
  int directory = isDirectory(full);
  if (directory == 1 && check->literal) {
    // A directory found by a wildcard is passed over; one named by itself
    // is told, so the argument does not seem to vanish.
    fprintf(stderr, "%s: is a directory, not a script file\n", full);
    check->failures++;
  } else if (directory == 0) {
    Script* script = compileScript(full);
    fprintf(stderr, script ? "%s: Passed\n" : "%s: FAILED\n", full);
    if (!script) check->failures++;
    releaseScript(script);
  }
  free(full);
}

int checkPattern(const char* pattern) {
  const char* slash = strrchr(pattern, '/');
  PatternCheck check = {pattern, slash ? static_cast<size_t>(slash - pattern) + 1 : 0, 0,
                        strpbrk(slash ? slash + 1 : pattern, "*?") == nullptr};
  if (findFiles(pattern, checkEntry, &check) == 0) {
    fprintf(stderr, "%s: No match\n", pattern);
    return 1;
  }
  return check.failures;
}

// --help and --version are the checker's only options; every other argument
// is a pattern. Both print to standard output: 1 when one was given.
static int answerFlag(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--version") == 0) {
      printf("zovedazo %s\n", GLOAM_VERSION);
      return 1;
    }
    if (strcmp(argv[i], "--help") == 0) {
      printf("usage: zovedazo [--help | --version | FILE-OR-PATTERN...]\n"
             "Checks Warble script files for grammatical correctness without running them.\n"
             "Prints the diagnostics and one verdict line a file on standard error,\n"
             "NAME: Passed or NAME: FAILED; exits with 1 when any failed.\n"
             "A pattern takes * and ? in its last part, as in library/Color/*.scs.\n");
      return 1;
    }
  }
  return 0;
}

int runChecker(int argc, char** argv) {
  if (answerFlag(argc, argv)) return 0;
  fprintf(stderr, "zovedazo: Gloam/Warble Grammatical Checker (c) the Gloam developers\n");
  if (argc < 2) {
    fprintf(stderr, "\nTest Gloam script files for grammatical correctness\n\n");
    fprintf(stderr, "Usage: gloamtst [file ...]\n");
    return 0;
  }
  setReportMode(Console);
  setMessageSink(printMessageToConsole);
  int failures = 0;
  for (int i = 1; i < argc; i++) failures += checkPattern(argv[i]);
  return failures ? 1 : 0;
}

}  // namespace gloam
