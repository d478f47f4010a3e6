// SPDX-License-Identifier: MIT
// The program's one allocation seam.
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>

#include "os2.h"
#include "os2test.h"
#include "os2_internal.h"

namespace denlo::os2 {

namespace {

// Blocks of this size and more are laid out on huge pages where the system
// offers them, so that a block of hundreds of megabytes takes hundreds of
// page faults instead of hundreds of thousands. Such a block is rounded up
// to whole huge pages, so that its last page is huge too; the part beyond
// the request is never touched.
constexpr size_t kHugePageSize = size_t(2) << 20;

// Allocations are counted and failures planned for the whole process, so
// that every thread's allocations count. The counters are atomic, so that
// threads allocating at once never race on them.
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

// Aligned by posix_memalign, so that free() releases it like any other block.
void* AllocateHuge(size_t size) {
  const size_t whole = (size + kHugePageSize - 1) & ~(kHugePageSize - 1);
  if (whole < size) return nullptr;
  void* block = nullptr;
  if (posix_memalign(&block, kHugePageSize, whole) != 0) return nullptr;
  // Only advice: without huge pages the block serves as well.
  (void)madvise(block, whole, MADV_HUGEPAGE);
  return block;
}

}  // namespace

void* MemAlloc(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (PlannedToFail()) return nullptr;
  if (size >= kHugePageSize) return AllocateHuge(size);
  // A request for nothing still gets a block of its own, so that it can be
  // told from a failure.
  return std::malloc(size == 0 ? 1 : size);
}

void* MemAllocZeroed(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (PlannedToFail()) return nullptr;
  return std::calloc(size == 0 ? 1 : size, 1);
}

void MemFree(void* block) { std::free(block); }

bool Os2AllocationFailurePlanned() { return gFailIn.load(std::memory_order_relaxed) != 0; }

void Os2TestFailAllocation(unsigned long n) { gFailIn.store(n, std::memory_order_relaxed); }

unsigned long Os2TestAllocationCount() { return gAllocations.load(std::memory_order_relaxed); }

}  // namespace denlo::os2
