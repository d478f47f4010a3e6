// SPDX-License-Identifier: MIT
// The layer's heap: large blocks on huge pages, released like any other.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "os2.h"
#include "os2test.h"

using namespace denlo::os2;

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

// Whether the kernel would back the mapping that holds `block` with huge
// pages; -1 when it does not tell (no THPeligible line, or huge pages off).
int HugePageEligible(const void* block) {
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(mode, modes);
  if (modes.find("[never]") != std::string::npos || modes.empty()) return -1;
  std::ifstream maps("/proc/self/smaps");
  const uintptr_t at = reinterpret_cast<uintptr_t>(block);
  bool inside = false;
  for (std::string line; std::getline(maps, line);) {
    uintptr_t start = 0;
    uintptr_t end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2) {
      inside = start <= at && at < end;
    } else if (inside && line.rfind("THPeligible:", 0) == 0) {
      return std::atoi(line.c_str() + 12);
    }
  }
  return -1;
}

TEST(LayerHeap, BlocksFrom2MiBOnLieOnHugePagesAndFreeOrMemFreeReleasesThem) {
  for (size_t size : {kHugePage, kHugePage + 1, 40 * kHugePage + 12345}) {
    for (bool byFree : {false, true}) {
      char* block = static_cast<char*>(MemAlloc(size));
      ASSERT_NE(block, nullptr) << size;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kHugePage, 0u) << size;
      std::memset(block, 0x5A, size);
      EXPECT_EQ(block[size - 1], 0x5A);
      const int eligible = HugePageEligible(block);
      if (eligible >= 0) {
        EXPECT_EQ(eligible, 1) << size;
      }
      if (byFree) {
        std::free(block);
      } else {
        MemFree(block);
      }
    }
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
