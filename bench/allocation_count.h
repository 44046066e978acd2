// Counts the allocations of a benchmark program while counting is on:
// malloc, calloc and realloc are replaced by ones that note each call and
// hand it to the C library. Included by one source file of a program (it
// defines the replacements), so a benchmark can show a frame allocates nothing.
#pragma once

#include <atomic>
#include <cstddef>

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);

namespace {
std::atomic<bool> countingAllocations{false};
std::atomic<long> allocationCount{0};

void noteAllocation() {
  if (countingAllocations.load(std::memory_order_relaxed))
    allocationCount.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" void* malloc(size_t size) {
  noteAllocation();
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  noteAllocation();
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size) {
  noteAllocation();
  return __libc_realloc(block, size);
}
