// The block of shared memory through which companion tools post script names
// to a running visualiser of the same user: four 256-byte slots, one a kind,
// and after them the guard that keeps a post and a take from meeting halfway.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gloam {

constexpr int kControlSlotCount = 4;
constexpr int kControlSlotSize = 256;
constexpr int kControlNameSize = kControlSlotSize - 1;  // the longest name, 254 characters, and its NUL

// One kind's slot, kControlSlotSize bytes from the block's start on.
struct ControlSlot {
  uint8_t pendingCount;                // posts not yet taken; the reader sees a signed byte
  char scriptName[kControlNameSize];  // the latest posted name, NUL-terminated
};

// How posters and the reader of one slot keep out of each other's way.
struct ControlSlotGuard {
  uint32_t sequence;    // odd while a poster writes the name, one further when it is written
  uint32_t posterLock;  // the thread id of the poster writing the slot, 0 when none
};

// The whole block as every process of this version maps it.
struct ControlBlockLayout {
  ControlSlot slots[kControlSlotCount];
  ControlSlotGuard guards[kControlSlotCount];
};

static_assert(sizeof(ControlSlot) == kControlSlotSize, "the slots keep their offsets");
constexpr int kControlBlockSize = static_cast<int>(sizeof(ControlBlockLayout));

// Opens this process's view, creating the block when no process holds it:
// 0 when the block is available, -1 when it is not. A block made by another
// user, readable or writable by others, a link or not a regular file is
// never used, nor one of the wrong size that another process holds (one
// nobody holds is stale, and made anew); the first such refusal is reported
// on standard error. The view is closed again when the process exits.
int openControlBlock();
// Unmaps this process's view; the block goes when no process holds it.
void closeControlBlock();
// This process's view, or null while it has none.
uint8_t* controlBlock();
// 1 when some process (a visualiser) holds the block open, 0 when none
// does; looks without creating or changing anything.
int controlBlockHeld();
// Names the block ("/name" in shared memory); null restores the usual
// place: GLOAM_CONTROL_BLOCK when it is set (a "/name" of at most 63
// characters, and no block at all when it is anything else), else the file
// "gloam-control" in the user's private folder (platform/user_folder.h).
// Closes this process's view first. Tests use either to keep to a block of
// their own.
void setControlBlockName(const char* name);

// The mailbox of a slot. A post writes the name under the slot's poster lock
// and between two steps of its sequence, and only then adds to the count; a
// take copies the name and keeps it only when the sequence did not move
// meanwhile, so a name is never taken half-written.

// Writes name (at most kControlNameSize - 1 characters) into the slot and
// counts it pending: 0, or -1 without a view or for a name too long. A poster
// that died holding the slot is waited out for a bounded time.
int postControlName(int slot, const char* name);
// True when the slot has a post that is not being written.
bool controlNamePending(int slot);
// Copies the slot's pending name into buffer (size bytes, cut to fit and
// always terminated) and counts it taken: 0, or -1 when none is pending or
// the name would not hold still.
int takeControlName(int slot, char* buffer, size_t size);
// Copies the pending name as takeControlName does but leaves it pending.
int peekControlName(int slot, char* buffer, size_t size);

}  // namespace gloam
