// Fuzzes the reading side of the shared block: any 1024 bytes another
// process may have left in it, then every kind's pending check and take,
// which must stay inside their slot and always give a terminated name.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/library.h"
#include "platform/shared_block.h"

static void closeFuzzBlock() { gloam::closeControlBlock(); }

// A private block for this fuzzing process; null when none can be had.
static uint8_t* fuzzBlock() {
  static bool opened = false;
  if (!opened) {
    char name[64];
    snprintf(name, sizeof name, "/gloamFuzz.%d", static_cast<int>(getpid()));
    gloam::setControlBlockName(name);
    if (gloam::openControlBlock() != 0) abort();
    atexit(closeFuzzBlock);
    opened = true;
  }
  return gloam::controlBlock();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t* block = fuzzBlock();
  // Short inputs repeat to fill the block, so every slot gets bytes.
  for (int i = 0; i < gloam::kControlBlockSize; i++) block[i] = size ? data[i % size] : 0;
  char name[gloam::kPendingNameSize + 1];
  for (int kind = 0; kind < gloam::ScriptKindCount; kind++) {
    gloam::ScriptKind k = static_cast<gloam::ScriptKind>(kind);
    uint8_t* slot = block + kind * gloam::kControlSlotSize;
    bool pending = gloam::hasPendingName(k);
    if (pending != (static_cast<int8_t>(slot[0]) > 0)) abort();
    name[gloam::kPendingNameSize] = 'g';  // a guard byte just past the documented buffer
    uint8_t before = slot[0];
    bool taken = gloam::takePendingName(k, name);
    if (taken != pending || name[gloam::kPendingNameSize] != 'g') abort();
    if (taken && (strlen(name) >= gloam::kPendingNameSize || slot[0] != static_cast<uint8_t>(before - 1)))
      abort();
  }
  return 0;
}
