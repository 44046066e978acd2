// Fuzzes the shared block's mailbox: any bytes another process may have left
// in it (slots, sequences, poster locks), then every kind's pending check
// and take, which must stay inside their slot and always give a terminated
// name, and a post and take after it, which must give the posted name.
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
  auto* layout = reinterpret_cast<gloam::ControlBlockLayout*>(block);
  char name[gloam::kPendingNameSize + 1];
  for (int kind = 0; kind < gloam::ScriptKindCount; kind++) {
    gloam::ScriptKind k = static_cast<gloam::ScriptKind>(kind);
    uint8_t* slot = block + kind * gloam::kControlSlotSize;
    // A name is pending when counted and not being written (an even sequence).
    bool pending = gloam::hasPendingName(k);
    bool whole = (layout->guards[kind].sequence & 1) == 0;
    if (pending != (static_cast<int8_t>(slot[0]) > 0 && whole)) abort();
    name[gloam::kPendingNameSize] = 'g';  // a guard byte just past the documented buffer
    uint8_t before = slot[0];
    bool taken = gloam::takePendingName(k, name);
    if (taken != pending || name[gloam::kPendingNameSize] != 'g') abort();
    if (taken && (strlen(name) >= gloam::kPendingNameSize || slot[0] != static_cast<uint8_t>(before - 1)))
      abort();
    // A post over whatever was left: a lock left held would be waited out,
    // which a fuzzing run cannot afford, so it is let go first.
    layout->guards[kind].posterLock = 0;
    char posted[32];
    snprintf(posted, sizeof posted, "posted-%d.%02x", kind, before);
    slot[0] = 0;
    if (gloam::postControlName(kind, posted) != 0 || !gloam::takePendingName(k, name) || strcmp(name, posted) != 0)
      abort();
    if ((layout->guards[kind].sequence & 1) != 0 || layout->guards[kind].posterLock != 0) abort();
  }
  return 0;
}
