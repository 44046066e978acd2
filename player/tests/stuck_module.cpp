// A module that never returns from a frame, for the player's stop tests: the
// stopping signal finds the loop stuck inside renderFrame, and only the
// watchdog, or a second signal, can end the player.
#include <time.h>
#include <unistd.h>

#include "gloam/module.h"

namespace {

void init() {}

int32_t renderForever(uint32_t*, int32_t, int32_t, int32_t, const SoundFrame*) {
  // Tells the test that the player is inside the frame now.
  static const char kInside[] = "stuck inside a frame\n";
  if (write(2, kInside, sizeof kInside - 1) < 0) return 1;
  for (;;) {
    timespec second = {1, 0};
    nanosleep(&second, nullptr);  // a signal's handler returns here, and the frame goes on
  }
}

int32_t accept(const char*) { return 1; }
int32_t done() { return 1; }
int32_t query(QueryInterface*) { return 0; }

ModuleInfo stuckInfo = {2, "stuck", 3, init, renderForever, accept, accept, done, done, query};

}  // namespace

extern "C" __attribute__((visibility("default"))) ModuleInfo* QueryModule(void) { return &stuckInfo; }
