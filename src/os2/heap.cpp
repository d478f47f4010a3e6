// SPDX-License-Identifier: MIT
// The program's one allocation seam.
#include <cstdlib>

#include "os2.h"
#include "os2test.h"

namespace denlo::os2 {

namespace {

unsigned long gAllocations = 0;
unsigned long gFailIn = 0;  // 0: no failure planned; 1: the next call fails

}  // namespace

void* MemAlloc(size_t size) {
  ++gAllocations;
  if (gFailIn != 0 && --gFailIn == 0) return nullptr;
  // A request for nothing still gets a block of its own, so that it can be
  // told from a failure.
  return std::malloc(size == 0 ? 1 : size);
}

void MemFree(void* block) { std::free(block); }

void Os2TestFailAllocation(unsigned long n) { gFailIn = n; }

unsigned long Os2TestAllocationCount() { return gAllocations; }

}  // namespace denlo::os2
