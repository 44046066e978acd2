// A host's other thread (the OBS source's buttons and properties) asking
// where a layer's look stands and locking it while the frame changes the
// layer's script: every name read is one the frame wrote, never a torn
// mix, and the locks asked are the ones in force. Run under ThreadSanitizer
// too, which reports any access of the two threads that is not ordered.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "engine/library.h"
#include "gloam/module.h"
#include "host/control.h"

namespace gloam {
namespace {

TEST(LooksThreads, AnotherThreadReadsWholeNamesAndLocksWhileTheFrameChangesScripts) {
  resetLibraries();
  // Names of different lengths, so a torn copy shows as neither.
  const std::string names[] = {"short.scs", std::string(200, 'x') + ".scs"};
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread host([&] {
    char name[GLOAM_MAX_SCRIPT_NAME + 1];
    for (int i = 0; !done.load() || i < 1000; i++) {
      int32_t locked = layerLook(Color, name, sizeof name);
      if (name[0] && name != names[0] && name != names[1]) torn++;
      if (locked != 0 && locked != 1) torn++;
      reads++;
      applyLookCommand(Color, i % 2 ? LookUnlock : LookLock);
    }
    applyLookCommand(Color, LookLock);
    applyLookCommand(Color, LookPrevious);
  });
  for (int frame = 0; frame < 20000 || reads.load() < 1000; frame++) {
    noteShownScript(Color, names[frame % 2].c_str());
    (void)hasPendingName(Color);  // queues a "previous" asked meanwhile
  }
  done = true;
  host.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(kindLocked(Color)) << "the last lock asked holds";
  // The "previous" asked last is queued by the next frame's look at the slot.
  EXPECT_TRUE(hasPendingName(Color));
  resetLibraries();
}

}  // namespace
}  // namespace gloam
