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
#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

static int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

int main(int argc, char** argv) {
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
  int result = RUN_ALL_TESTS();
  shm_unlink(name);
  nftw(runtime, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  return result;
}
