// SPDX-License-Identifier: MIT
// The program's one allocation seam.
#include <atomic>
#include <cstdlib>

#include "os2.h"
#include "os2_hooks.h"

namespace denlo::os2 {

namespace {

// Counted and planned process-wide, so that any thread's allocations count;
// atomic, so that threads allocating at once never race on them.
std::atomic<unsigned long> gAllocations{0};
std::atomic<unsigned long> gFailIn{0};  // 0: no failure planned; 1: the next call fails

// True for exactly the call that takes the planned count from 1 to 0.
bool PlannedToFail() {
  unsigned long n = gFailIn.load(std::memory_order_relaxed);
  while (n != 0) {
    if (gFailIn.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return n == 1;
  }
  return false;
}

}  // namespace

void* MemAlloc(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (PlannedToFail()) return nullptr;
  // A request for nothing still gets a block of its own, so that it can be
  // told from a failure.
  return std::malloc(size == 0 ? 1 : size);
}

void MemFree(void* block) { std::free(block); }

void Os2HookFailAllocation(unsigned long n) { gFailIn.store(n, std::memory_order_relaxed); }

unsigned long Os2HookAllocationCount() { return gAllocations.load(std::memory_order_relaxed); }

}  // namespace denlo::os2
