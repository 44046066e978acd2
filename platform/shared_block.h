// The named block of shared memory through which companion tools post script
// names to a running visualiser of the same user: 1024 bytes, four 256-byte
// slots.
#pragma once

#include <cstdint>

namespace gloam {

constexpr int kControlBlockSize = 1024;
constexpr int kControlSlotSize = 256;

// Opens this process's view, creating the block when no process holds it:
// 0 when the block is available, -1 when it is not. A block made by another
// user, readable or writable by others, of the wrong size, or not a regular
// file is never used. The view is closed again when the process exits.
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
// "gloam-control" in $XDG_RUNTIME_DIR when that is a folder of the user's
// own, else the shared memory "/gloamMemory-UID" with the user's id. Closes
// this process's view first. Tests use either to keep to a block of their own.
void setControlBlockName(const char* name);

}  // namespace gloam
