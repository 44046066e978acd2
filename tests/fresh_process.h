// Runs a test's scenario in a child process of its own, so it starts from a
// module that has never been called (the module keeps process-wide state).
// The child's failures are printed as they happen; its exit status tells
// the parent.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace gloam::test {

// body: a callable run in the child; it sets the child up and runs the
// scenario, reporting through the usual EXPECT/ASSERT macros.
template <typename Body>
void inChildProcess(Body body) {
  fflush(stdout);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    body();
    fflush(stdout);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  EXPECT_TRUE(passed) << "the scenario failed in its own process (see above); wait status " << status;
}

}  // namespace gloam::test
