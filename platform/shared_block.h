// The named block of shared memory through which companion tools post script
// names to a running visualiser: 1024 bytes, four 256-byte slots.
#pragma once

#include <cstdint>

namespace gloam {

constexpr int kControlBlockSize = 1024;
constexpr int kControlSlotSize = 256;

// Opens this process's view, creating the block when no process holds it:
// 0 when the block is available, -1 when it is not.
int openControlBlock();
// Unmaps this process's view; the block goes when no process holds it.
void closeControlBlock();
// This process's view, or null while it has none.
uint8_t* controlBlock();
// Names the block ("/name"); null restores the usual name, which is
// "/gloamMemory" unless GLOAM_CONTROL_BLOCK is set: then that "/name" of at
// most 63 characters, and no block at all when it is anything else. Closes
// this process's view first. Tests use either to keep to a block of their own.
void setControlBlockName(const char* name);

}  // namespace gloam
