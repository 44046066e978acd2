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
#include "script/lint.h"

namespace gloam {

// How the checker runs: the options before, between or after the patterns.
static struct {
  bool lint;    // --lint, -W: warnings on top of the verdicts
  bool strict;  // --strict: a warning fails the run
  bool gnu;     // --format=gnu: FILE:LINE: error: TEXT
  int warnings;
} options;

// Console diagnostics in the GNU form, naming the file being compiled.
static void printGnuError(void*, int line, int, const char* message) {
  if (line > 0)
    fprintf(stderr, "%s:%d: error: %s\n", currentScriptName(), line, message);
  else
    fprintf(stderr, "%s: error: %s\n", currentScriptName(), message);
}

static void printWarning(void* context, const LintNote* note) {
  const char* file = static_cast<const char*>(context);
  if (note->kind != LintWarning) return;
  if (options.gnu)
    fprintf(stderr, "%s:%d: warning: %s\n", file, note->line, note->message);
  else
    fprintf(stderr, "Warning: %d: %s\n", note->line, note->message);
}

// Compiles the file, linting it when asked: the script compiled.
static bool checkFile(const char* full) {
  if (!options.lint) {
    Script* script = compileScript(full);
    releaseScript(script);
    return script != nullptr;
  }
  int warnings = lintFile(full, -1, false, printWarning, const_cast<char*>(full));
  if (warnings > 0) options.warnings += warnings;
  return warnings >= 0;
}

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
    bool passed = checkFile(full);
    fprintf(stderr, passed ? "%s: Passed\n" : "%s: FAILED\n", full);
    if (!passed) check->failures++;
  }
  free(full);
}

int checkPattern(const char* pattern) {
  const char* slash = strrchr(pattern, '/');
  PatternCheck check = {pattern, slash ? static_cast<size_t>(slash - pattern) + 1 : 0, 0,
                        strpbrk(slash ? slash + 1 : pattern, "*?") == nullptr};
  if (findFiles(pattern, checkEntry, &check) == 0) {
    // The GNU form names a plain path that is not there for what it is.
    fprintf(stderr, options.gnu && check.literal ? "%s: No such file\n" : "%s: No match\n", pattern);
    return 1;
  }
  return check.failures;
}

// Takes the lint and format options out of argv, leaving the patterns: the
// new count, or -1 after telling of an unknown format.
static int takeOptions(int argc, char** argv) {
  options = {};
  int kept = 1;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (strcmp(a, "--lint") == 0 || strcmp(a, "-W") == 0) {
      options.lint = true;
    } else if (strcmp(a, "--strict") == 0) {
      options.strict = true;
    } else if (strncmp(a, "--format=", 9) == 0) {
      if (strcmp(a + 9, "gnu") == 0) {
        options.gnu = true;
      } else if (strcmp(a + 9, "plain") != 0) {
        fprintf(stderr, "zovedazo: unknown format '%s' (plain, gnu)\n", a + 9);
        return -1;
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  return kept;
}

// --help and --version answer alone; every other argument is an option
// above or a pattern. Both print to standard output: 1 when one was given.
static int answerFlag(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--version") == 0) {
      printf("zovedazo %s\n", GLOAM_VERSION);
      return 1;
    }
    if (strcmp(argv[i], "--help") == 0) {
      printf("usage: zovedazo [--help | --version] [--lint | -W] [--strict] [--format=gnu]\n"
             "                FILE-OR-PATTERN...\n"
             "Checks Warble script files for grammatical correctness without running them.\n"
             "Prints the diagnostics and one verdict line a file on standard error,\n"
             "NAME: Passed or NAME: FAILED; exits with 1 when any failed.\n"
             "A pattern takes * and ? in its last part, as in library/Color/*.scs.\n"
             "  --lint, -W     also warn of what compiles but cannot work: blocks the\n"
             "                 kind's layer never runs, variables read but never set or\n"
             "                 set but never read, a missing main block, stores into a\n"
             "                 number or a call, flags set outside init\n"
             "  --strict       with --lint, exit with 1 when there was any warning\n"
             "  --format=gnu   diagnostics as FILE:LINE: error: TEXT and\n"
             "                 FILE:LINE: warning: TEXT; a missing file as FILE: No such file\n");
      return 1;
    }
  }
  return 0;
}

int runChecker(int argc, char** argv) {
  if (answerFlag(argc, argv)) return 0;
  argc = takeOptions(argc, argv);
  if (argc < 0) return 2;
  fprintf(stderr, "zovedazo: Gloam/Warble Grammatical Checker (c) the Gloam developers\n");
  if (argc < 2) {
    fprintf(stderr, "\nTest Gloam script files for grammatical correctness\n\n");
    fprintf(stderr, "Usage: gloamtst [file ...]\n");
    return 0;
  }
  setReportMode(Console);
  setMessageSink(printMessageToConsole);
  setCompileErrorHook(options.gnu ? printGnuError : nullptr, nullptr);
  int failures = 0;
  for (int i = 1; i < argc; i++) failures += checkPattern(argv[i]);
  if (options.lint && options.strict && options.warnings > 0) return 1;
  return failures ? 1 : 0;
}

}  // namespace gloam
