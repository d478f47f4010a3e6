// SPDX-License-Identifier: MIT
// The layer's heap: large blocks on huge pages where they are at hand,
// released like any other.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os2.h"
#include "os2test.h"
#include "os2_internal.h"

using namespace denlo::os2;

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

TEST(LayerHeap, BlocksFrom2MiBOnAreAlignedToHugePagesAndFreeOrMemFreeReleasesThem) {
  for (size_t size : {kHugePage, kHugePage + 1, 40 * kHugePage + 12345}) {
    for (bool byFree : {false, true}) {
      char* block = static_cast<char*>(MemAlloc(size));
      ASSERT_NE(block, nullptr) << size;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kHugePage, 0u) << size;
      std::memset(block, 0x5A, size);
      EXPECT_EQ(block[size - 1], 0x5A);
      if (byFree) {
        std::free(block);
      } else {
        MemFree(block);
      }
    }
  }
}

// Huge pages only where no fault can wait for memory to be compacted or
// given back by a hypervisor: all of them where the kernel never compacts
// for a fault and reports no free memory, else no more than half of those
// at hand.
TEST(LayerHeap, HugePagesAreAdvisedOnlyAsFarAsTheyAreAtHand) {
  const struct {
    const char* enabled;
    const char* defrag;
    size_t freePages;
    bool reporting;
    size_t advised;  // of 300 wanted
    bool refused;
  } cases[] = {
      {"never", "never", 1000, false, 0, false},
      {"madvise", "never", 0, false, 300, false},
      {"madvise", "defer", 0, false, 300, false},
      {"madvise", "defer", 100, true, 50, false},
      {"madvise", "never", 0, true, 0, false},
      {"madvise", "madvise", 1000, false, 300, false},
      {"madvise", "madvise", 400, false, 200, false},
      {"madvise", "defer+madvise", 1, false, 0, false},
      {"always", "madvise", 0, false, 0, false},
      {"always", "always", 100, false, 50, true},
      {"madvise", "always", 100, false, 50, false},
  };
  for (const auto& c : cases) {
    const HugePageAdvice a = Os2AdviseHugePages(c.enabled, c.defrag, c.freePages, 300, c.reporting);
    const std::string what = std::string(c.enabled) + " " + c.defrag + " " +
                             std::to_string(c.freePages) + (c.reporting ? " reporting" : "");
    EXPECT_EQ(a.hugePages, c.advised) << what;
    EXPECT_EQ(a.refuseRest, c.refused) << what;
  }
}

// A zeroed block is zero however its memory was used before, and its
// allocations are counted and failed as any other.
TEST(LayerHeap, ZeroedBlocksAreZeroAndFailAsAnyOther) {
  for (size_t size : {size_t(0), size_t(100), size_t(200000), kHugePage + 1}) {
    for (int round = 0; round < 2; ++round) {
      unsigned char* used = static_cast<unsigned char*>(MemAlloc(size + 1));
      ASSERT_NE(used, nullptr);
      std::memset(used, 0xA5, size + 1);
      MemFree(used);
      const unsigned char* block = static_cast<const unsigned char*>(MemAllocZeroed(size));
      ASSERT_NE(block, nullptr) << size;
      size_t nonzero = 0;
      for (size_t i = 0; i < size; ++i) nonzero += block[i] != 0 ? 1 : 0;
      EXPECT_EQ(nonzero, 0u) << size;
      MemFree(const_cast<unsigned char*>(block));
    }
  }
  const unsigned long before = Os2TestAllocationCount();
  Os2TestFailAllocation(1);
  EXPECT_EQ(MemAllocZeroed(64), nullptr);
  EXPECT_EQ(Os2TestAllocationCount(), before + 1);
  void* block = MemAllocZeroed(64);
  EXPECT_NE(block, nullptr);
  MemFree(block);
}

}  // namespace
