// gloam-ctl, the companion tool: loads the module with dlopen and calls its
// control function to test-compile script files, post the next script of a
// kind into a running visualiser once it compiles, or watch a file and post
// it at the start and on each save that passes, or lint script files.
#include <dlfcn.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/module_file.h"
#include "common/paths.h"
#include "common/script_kind.h"
#include "gloam/module.h"

namespace gloam {

using ApiFunction = int32_t (*)(uint32_t, const char*, char*);

constexpr int kMaxPostedName = GLOAM_MAX_SCRIPT_NAME;  // longest name a shared-block slot holds
constexpr int kExitUsage = 2;        // bad command line or no module

struct KindName {
  const char* word;
  int kind;  // GLOAM_KIND_*
};

// The words of the command line for each kind ("wave" as before "waveform").
static const KindName kKindNames[] = {
    {"move", GLOAM_KIND_MOVE},         {"color", GLOAM_KIND_COLOR},
    {"colour", GLOAM_KIND_COLOR},      {"waveform", GLOAM_KIND_WAVEFORM},
    {"wave", GLOAM_KIND_WAVEFORM},     {"particle", GLOAM_KIND_PARTICLE},
};
constexpr char kKindList[] = "move, color, colour, waveform, particle";  // as the usage names them

// How a kind is named in a sentence, in GLOAM_KIND_* order.
static const char* const kKindNouns[GLOAM_KIND_COUNT] = {"move", "colour", "waveform", "particle"};

static void printUsage(FILE* out) {
  fputs("usage: gloam-ctl [--module PATH] test [KIND] FILE...\n"
        "       gloam-ctl [--module PATH] next KIND FILE\n"
        "       gloam-ctl [--module PATH] watch KIND FILE\n"
        "       gloam-ctl [--module PATH] lint FILE...\n"
        "       gloam-ctl [--module PATH] lock|unlock [KIND|all]\n"
        "       gloam-ctl [--module PATH] previous KIND\n"
        "       gloam-ctl --help | --version\n"
        "KIND: move, color (colour), waveform (wave), particle\n",
        out);
}

// Answers --help or --version wherever it stands before a "--": 1 when it did.
static int answerFlag(int argc, char** argv) {
  for (int i = 0; i < argc && strcmp(argv[i], "--") != 0; i++) {
    if (strcmp(argv[i], "--version") == 0) {
      printf("gloam-ctl %s\n", GLOAM_VERSION);
      return 1;
    }
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      printUsage(stdout);
      fputs("test: compiles each file in the module and prints its verdict.\n"
            "next: checks the file, then posts it as the kind's next script.\n"
            "watch: posts the file now and after every save, whenever it passes.\n"
            "lint: compiles each file and warns of what cannot work (FILE:LINE: ...).\n"
            "lock: keeps the layer's script (all layers without KIND) until unlock;\n"
            "      a posted script still replaces it and stays locked.\n"
            "unlock: lets the layer change its script on its own again.\n"
            "previous: goes back to the script the layer showed before.\n"
            "A file whose extension is another kind's is refused.\n",
            stdout);
      return 1;
    }
  }
  return 0;
}

// The kind a word names (GLOAM_KIND_*), or -1.
static int kindOfWord(const char* word) {
  for (const KindName& k : kKindNames)
    if (strcmp(word, k.word) == 0) return k.kind;
  return -1;
}

// 0 when the file may be taken as a script of the kind: its extension is
// that kind's or no kind's; otherwise 1 after saying whose it is.
static int refuseOtherKind(const char* file, int kind, const char* outcome) {
  int own = scriptKindOfPath(file);
  if (own < 0 || own == kind) return 0;
  const char* slash = strrchr(file, '/');
  fprintf(stderr, "gloam-ctl: %s is a %s script, not a %s script; %s\n", slash ? slash + 1 : file,
          kKindNouns[own], kKindNouns[kind], outcome);
  return 1;
}

static void* loadedModule;  // the handle loadModule opened

// Loads the module, the one named or the one beside this build or install:
// its control function, or null after printing why not.
static ApiFunction loadModule(const char* path) {
  char found[kHostPathSize];
  if (!path) {
    char folder[kHostPathSize];
    if (programFolder(folder, sizeof folder) != 0) {
      fputs("gloam-ctl: cannot find its own directory; give --module PATH\n", stderr);
      return nullptr;
    }
    if (defaultModulePath(folder, found, sizeof found) != 0) {
      fputs("gloam-ctl: cannot find the module gloam.so; give --module PATH\n", stderr);
      return nullptr;
    }
    path = found;
  }
  char error[kHostPathSize + 256];
  void* module = openModuleFile(path, error, sizeof error);
  if (!module) {
    fprintf(stderr, "gloam-ctl: %s\n", error);
    return nullptr;
  }
  loadedModule = module;
  void* api = dlsym(module, "GloamAPI");
  if (!api) {
    fprintf(stderr, "gloam-ctl: %s is not a gloam module (no GloamAPI)\n", path);
    return nullptr;
  }
  return reinterpret_cast<ApiFunction>(api);
}

// Prints a reply, ending it with exactly one newline.
static void printReply(FILE* out, const char* prefix, const char* reply) {
  size_t n = strlen(reply);
  while (n > 0 && reply[n - 1] == '\n') n--;
  fprintf(out, "%s%.*s\n", prefix, static_cast<int>(n), reply);
}

// Test-compiles each file: 0 when all passed, 1 otherwise.
static int runTest(ApiFunction api, int count, char** files) {
  int status = 0;
  char reply[GLOAM_REPLY_SIZE];
  for (int i = 0; i < count; i++) {
    reply[0] = '\0';
    int32_t result = api(GLOAM_REQUEST_TEST, files[i], reply);
    fprintf(stdout, "%s: ", files[i]);
    printReply(stdout, "", reply);
    if (result != 0) status = 1;
  }
  return status;
}

using LintFunction = int32_t (*)(const char*, const char*, uint32_t, int32_t, GloamLintCallback, void*);

// Prints one note of the module's linter the way editors and make read it.
static void printLintNote(const GloamLintNote* note, void* context) {
  const char* file = static_cast<const char*>(context);
  const char* severity = note->kind == GLOAM_LINT_ERROR ? "error" : "warning";
  if (note->kind != GLOAM_LINT_ERROR && note->kind != GLOAM_LINT_WARNING) return;
  if (note->line > 0)
    printf("%s:%d: %s: %s\n", file, note->line, severity, note->message);
  else
    printf("%s: %s: %s\n", file, severity, note->message);
}

// Lints each file: 0 when every one compiled without a warning, 1 otherwise.
static int runLint(LintFunction lint, int count, char** files) {
  int status = 0;
  for (int i = 0; i < count; i++) {
    if (lint(files[i], nullptr, 0, 0, printLintNote, files[i]) != 0) status = 1;
  }
  return status;
}

// Splits an absolute path into its directory and its bare name.
static void splitPath(const char* path, char* dir, size_t dirSize, const char** base) {
  const char* slash = strrchr(path, '/');
  size_t n = static_cast<size_t>(slash - path);
  if (n == 0) n = 1;  // a file in the root
  if (n >= dirSize) n = dirSize - 1;
  memcpy(dir, path, n);
  dir[n] = '\0';
  *base = slash + 1;
}

// The absolute form of file, whose directory must exist though the file
// itself may not yet: 0, or -1 after printing why not.
static int scriptPath(const char* file, char* out, size_t size) {
  if (resolvedFilePath(file, out, size) == 0) return 0;
  if (errno == EISDIR)
    fprintf(stderr, "gloam-ctl: %s names a directory, not a script file\n", file);
  else if (errno == ENAMETOOLONG)
    fprintf(stderr, "gloam-ctl: the path of %s is too long\n", file);
  else
    fprintf(stderr, "gloam-ctl: cannot reach the directory of %s: %s\n", file, strerror(errno));
  return -1;
}

// Test-compiles the file at path and posts it when it passes: 0 when
// posted, 1 otherwise. failed prefixes the diagnostics of a failing file.
static int testAndPost(ApiFunction api, uint32_t request, const char* path, const char* failed,
                       const char* posted) {
  char reply[GLOAM_REPLY_SIZE];
  reply[0] = '\0';
  if (api(GLOAM_REQUEST_TEST, path, reply) != 0) {
    printReply(stdout, failed, reply);
    return 1;
  }
  if (api(GLOAM_REQUEST_RUNNING, nullptr, nullptr) != 0) {
    // A post with no visualiser holding the block would go nowhere.
    fprintf(stderr, "gloam-ctl: no Gloam is running; nothing posted\n");
    return 1;
  }
  reply[0] = '\0';
  int32_t result = api(request, path, reply);
  size_t n = strlen(reply);
  while (n > 0 && reply[n - 1] == '\n') n--;
  printf("%s%.*s: %s\n", posted, static_cast<int>(n), reply, path);
  return result == 0 ? 0 : 1;
}

// The absolute path of a file that must exist, checked to fit a slot:
// 0, or 1 after printing why nothing is posted.
static int postablePath(const char* file, char* path, size_t size) {
  if (scriptPath(file, path, size) != 0) return 1;
  struct stat info;
  if (stat(path, &info) != 0) {
    fprintf(stderr, "gloam-ctl: %s: %s; nothing posted\n", file, strerror(errno));
    return 1;
  }
  if (!S_ISREG(info.st_mode)) {
    fprintf(stderr, "gloam-ctl: %s is not a regular file; nothing posted\n", file);
    return 1;
  }
  if (strlen(path) > static_cast<size_t>(kMaxPostedName)) {
    fprintf(stderr, "gloam-ctl: %s is longer than %d characters; nothing posted\n", path,
            kMaxPostedName);
    return 1;
  }
  return 0;
}

// `next`: the file, made absolute, is posted only when it compiles.
static int runNext(ApiFunction api, uint32_t request, const char* file) {
  char path[PATH_MAX];
  if (postablePath(file, path, sizeof path) != 0) return 1;
  return testAndPost(api, request, path, "FAILED, nothing posted:\n", "");
}

static volatile sig_atomic_t stopWatching = 0;

static void onSignal(int) { stopWatching = 1; }

// Test-compiles the watched file and posts it when it passes.
static void checkAndPost(ApiFunction api, uint32_t request, const char* path) {
  testAndPost(api, request, path, "FAILED, nothing posted:\n", "Passed, posted: ");
  fflush(stdout);
}

// True when one inotify record is a save of the watched name.
static bool isSave(const inotify_event* e, const char* base) {
  if (e->len == 0 || strcmp(e->name, base) != 0) return false;
  return (e->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0;
}

// Watches the file's directory until interrupted: 0, or 1 when the watch
// could not be set up.
static int runWatch(ApiFunction api, uint32_t request, const char* file) {
  char path[PATH_MAX];
  if (scriptPath(file, path, sizeof path) != 0) return 1;
  if (strlen(path) > static_cast<size_t>(kMaxPostedName)) {
    fprintf(stderr, "gloam-ctl: %s is longer than %d characters and cannot be posted\n", path,
            kMaxPostedName);
    return 1;
  }
  char dir[PATH_MAX];
  const char* base;
  splitPath(path, dir, sizeof dir, &base);
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, dir, IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    fprintf(stderr, "gloam-ctl: cannot watch %s: %s\n", dir, strerror(errno));
    if (fd >= 0) close(fd);
    return 1;
  }
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  printf("Watching %s\n", path);
  fflush(stdout);
  struct stat info;
  if (stat(path, &info) == 0 && S_ISREG(info.st_mode)) checkAndPost(api, request, path);
  alignas(inotify_event) char events[4096];
  while (!stopWatching) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, -1) <= 0) continue;  // a signal ends the wait
    ssize_t n = read(fd, events, sizeof events);
    if (n <= 0) continue;
    bool saved = false;
    for (char* at = events; at < events + n;) {
      const inotify_event* e = reinterpret_cast<const inotify_event*>(at);
      if (isSave(e, base)) saved = true;
      at += sizeof(inotify_event) + e->len;
    }
    if (saved) checkAndPost(api, request, path);
  }
  close(fd);
  return 0;
}

// The looks verbs, each a request a kind from its first.
struct LookVerb {
  const char* word;
  uint32_t firstRequest;  // the request of GLOAM_KIND_MOVE
  bool allowsAll;         // takes "all" or no kind for every layer
};
static const LookVerb kLookVerbs[] = {
    {"lock", GLOAM_REQUEST_LOCK_MOVE, true},
    {"unlock", GLOAM_REQUEST_UNLOCK_MOVE, true},
    {"previous", GLOAM_REQUEST_PREVIOUS_MOVE, false},
};

static const LookVerb* lookVerbOf(const char* word) {
  for (const LookVerb& v : kLookVerbs)
    if (strcmp(word, v.word) == 0) return &v;
  return nullptr;
}

// Sends the verb's request for each kind of kinds (bits by GLOAM_KIND_*) to
// the running visualiser, a line each: 0, or 1 when none runs.
static int runLookVerb(ApiFunction api, const LookVerb* verb, unsigned kinds) {
  if (api(GLOAM_REQUEST_RUNNING, nullptr, nullptr) != 0) {
    fprintf(stderr, "gloam-ctl: no Gloam is running; nothing sent\n");
    return 1;
  }
  int status = 0;
  for (int kind = 0; kind < GLOAM_KIND_COUNT; kind++) {
    if (!(kinds & (1u << kind))) continue;
    char reply[GLOAM_REPLY_SIZE];
    reply[0] = '\0';
    if (api(verb->firstRequest + static_cast<uint32_t>(kind), nullptr, reply) != 0) status = 1;
    printf("%s: %s\n", reply, kKindNouns[kind]);
  }
  return status;
}

// Runs one command line (after the program name): the exit status.
static int runCommand(int argc, char** argv) {
  const char* modulePath = nullptr;
  int at = 0;
  if (answerFlag(argc, argv)) return 0;
  if (at < argc && strcmp(argv[at], "--module") == 0) {
    if (at + 1 >= argc) {
      printUsage(stderr);
      return kExitUsage;
    }
    modulePath = argv[at + 1];
    at += 2;
  }
  if (at >= argc) {
    printUsage(stderr);
    return kExitUsage;
  }
  const char* command = argv[at++];
  int kind = -1;
  bool isTest = strcmp(command, "test") == 0;
  bool isLint = strcmp(command, "lint") == 0;
  if (isTest || isLint) {
    // test takes a kind before its files, to refuse files of another kind.
    if (isTest && at < argc && (kind = kindOfWord(argv[at])) >= 0) at++;
    if (at >= argc) {
      printUsage(stderr);
      return kExitUsage;
    }
    for (int i = at; kind >= 0 && i < argc; i++)
      if (refuseOtherKind(argv[i], kind, "nothing tested") != 0) return 1;
  } else if (const LookVerb* verb = lookVerbOf(command)) {
    unsigned kinds = (1u << GLOAM_KIND_COUNT) - 1;
    bool every = at == argc || strcmp(argv[at], "all") == 0;
    if (argc - at > 1 || (every && !verb->allowsAll)) {
      printUsage(stderr);
      return kExitUsage;
    }
    if (!every) {
      if ((kind = kindOfWord(argv[at])) < 0) {
        fprintf(stderr, "gloam-ctl: unknown kind '%s' (%s%s)\n", argv[at], kKindList,
                verb->allowsAll ? ", all" : "");
        return kExitUsage;
      }
      kinds = 1u << kind;
    }
    ApiFunction api = loadModule(modulePath);
    if (!api) return kExitUsage;
    return runLookVerb(api, verb, kinds);
  } else if (strcmp(command, "next") == 0 || strcmp(command, "watch") == 0) {
    if (argc - at != 2) {
      printUsage(stderr);
      return kExitUsage;
    }
    if ((kind = kindOfWord(argv[at])) < 0) {
      fprintf(stderr, "gloam-ctl: unknown kind '%s' (%s)\n", argv[at], kKindList);
      return kExitUsage;
    }
    if (refuseOtherKind(argv[at + 1], kind, "nothing posted") != 0) return 1;
  } else {
    fprintf(stderr, "gloam-ctl: unknown command %s\n", command);
    printUsage(stderr);
    return kExitUsage;
  }
  ApiFunction api = loadModule(modulePath);
  if (!api) return kExitUsage;
  if (isTest) return runTest(api, argc - at, argv + at);
  if (isLint) {
    auto lint = reinterpret_cast<LintFunction>(dlsym(loadedModule, "GloamLint"));
    if (!lint) {
      fputs("gloam-ctl: the module has no linter (GloamLint); it is older than this tool\n", stderr);
      return kExitUsage;
    }
    return runLint(lint, argc - at, argv + at);
  }
  uint32_t request = kGloamKinds[kind].nextRequest;
  if (strcmp(command, "next") == 0) return runNext(api, request, argv[at + 1]);
  return runWatch(api, request, argv[at + 1]);
}

}  // namespace gloam

int main(int argc, char** argv) { return gloam::runCommand(argc - 1, argv + 1); }
